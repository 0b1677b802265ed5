// Runs the metrics probe as real processes: one serves "/metrics", a second one on the same
// port logs the bind failure and keeps running.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Starts the probe with METRICS_ADDR set and its standard error in `log_path`.
pid_t spawn_probe(const std::string& addr, const std::string& log_path) {
  return corvane::testing::spawn(corvane::testing::sibling_program("metrics_probe"),
                                 {.args = {},
                                  .env = {{"METRICS_ADDR", addr}},
                                  .unset = {"LOG_DIR"},
                                  .stderr_path = log_path,
                                  .stdout_path = ""});
}

using corvane::testing::read_file;

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;
};

bool http_get(const std::string& url, Reply* reply) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply->body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  const bool ok = curl_easy_perform(c) == CURLE_OK;
  if (ok) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply->status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) reply->content_type = ct;
  }
  curl_easy_cleanup(c);
  return ok;
}

template <typename F>
bool wait_for(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(MetricsServerProcess, ServesAndSecondProcessSurvivesBusyPort) {
  const std::string addr = "127.0.0.1:" + std::to_string(free_port());
  const std::string dir = ::testing::TempDir();
  const std::string log_a = dir + "/metrics_probe_a.log", log_b = dir + "/metrics_probe_b.log";
  const std::string url = "http://" + addr + "/metrics";

  const pid_t a = spawn_probe(addr, log_a);
  Reply reply;
  ASSERT_TRUE(wait_for([&] {
    reply = Reply{};
    return http_get(url, &reply);
  })) << read_file(log_a);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
  EXPECT_NE(reply.body.find("corvane_rpc_requests_total{method=\"put\"} 3\n"), std::string::npos);
  EXPECT_NE(reply.body.find("corvane_triple_dict_total{outcome=\"miss\"} 0\n"), std::string::npos);
  EXPECT_NE(reply.body.find("corvane_memtable_flush_total 0\n"), std::string::npos);
  Reply other;
  ASSERT_TRUE(http_get("http://" + addr + "/other", &other));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body.find("corvane_"), std::string::npos);
  EXPECT_NE(read_file(log_a).find("Prometheus metrics server listening on " + url), std::string::npos);

  const pid_t b = spawn_probe(addr, log_b);
  const std::string expected = "[ERROR] corvane::metrics: Failed to bind metrics server on " + addr + ": ";
  EXPECT_TRUE(wait_for([&] { return read_file(log_b).find(expected) != std::string::npos; })) << read_file(log_b);
  EXPECT_NE(read_file(log_b).find("Prometheus /metrics endpoint will not be available. Set METRICS_ADDR to an "
                                  "unused address to fix this."),
            std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(::waitpid(b, nullptr, WNOHANG), 0) << "the second process must keep running";
  Reply again;
  EXPECT_TRUE(http_get(url, &again));  // the first one still serves
  EXPECT_EQ(again.status, 200);
  stop(b);
  stop(a);
}


// Counts the occurrences of `needle` in `text`.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(MetricsServerProcess, KeepsServingAfterRunningOutOfDescriptors) {
  const std::string addr = "127.0.0.1:" + std::to_string(free_port());
  const std::string log_path = ::testing::TempDir() + "/metrics_probe_emfile.log";
  const std::string url = "http://" + addr + "/metrics";
  // The probe runs with 64 descriptors, far fewer than the idle connections it is sent.
  const pid_t pid = corvane::testing::spawn(
      "/bin/sh", {.args = {"-c", "ulimit -n 64 && exec \"$0\"", corvane::testing::sibling_program("metrics_probe")},
                  .env = {{"METRICS_ADDR", addr}},
                  .unset = {"LOG_DIR"},
                  .stderr_path = log_path,
                  .stdout_path = ""});
  Reply first;
  ASSERT_TRUE(wait_for([&] {
    first = Reply{};
    return http_get(url, &first);
  })) << read_file(log_path);
  ASSERT_EQ(first.status, 200);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << i;
    idle.push_back(fd);
  }
  const std::string failed = "Metrics server accept failed: Too many open files";
  EXPECT_TRUE(wait_for([&] { return read_file(log_path).find(failed) != std::string::npos; })) << read_file(log_path);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(count_of(read_file(log_path), failed), 1u) << "one line per burst of failures";
  for (int fd : idle) ::close(fd);

  Reply again;
  EXPECT_TRUE(wait_for([&] {
    again = Reply{};
    return http_get(url, &again) && again.status == 200;
  })) << read_file(log_path);
  EXPECT_NE(again.body.find("corvane_rpc_requests_total{method=\"put\"} 3\n"), std::string::npos);
  EXPECT_NE(read_file(log_path).find("Metrics server accepting again after "), std::string::npos);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);
  stop(pid);
}

}  // namespace
