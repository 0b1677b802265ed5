#include "raft/sim/mem_file_system.h"

#include <algorithm>
#include <cstring>

#include "fmt/format.h"

namespace corvane::raft::sim {

namespace {

std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string strip_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

Status not_found(const char* op, const std::string& path) {
  return absl::NotFoundError(fmt::format("{} {}: No such file or directory (os error 2)", op, path));
}

class MemFile final : public io::File {
 public:
  MemFile(std::shared_ptr<MemFileSystem::Node> node, std::string path, io::OpenMode mode)
      : node_(std::move(node)), path_(std::move(path)), mode_(mode) {}

  Status write(std::string_view data) override {
    if (mode_ == io::OpenMode::kRead) return absl::PermissionDeniedError(fmt::format("write {}: read only", path_));
    node_->data.append(data.data(), data.size());
    pos_ = node_->data.size();
    return absl::OkStatus();
  }
  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ >= node_->data.size()) return size_t{0};
    size_t k = std::min(n, node_->data.size() - pos_);
    std::memcpy(buf, node_->data.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Status sync() override {
    node_->durable = node_->data;
    return absl::OkStatus();
  }
  Status truncate(uint64_t length) override {
    node_->data.resize(std::min<uint64_t>(length, node_->data.size()), '\0');
    if (length > node_->data.size()) node_->data.resize(length, '\0');
    // A cut reaches the disk with the next sync; until then a crash may bring back the old
    // bytes, which is no better for the reader than the cut itself: take the shorter one.
    if (node_->durable.size() > length) node_->durable.resize(length);
    return absl::OkStatus();
  }
  Result<uint64_t> size() override { return static_cast<uint64_t>(node_->data.size()); }
  Status close() override { return absl::OkStatus(); }
  const std::string& path() const override { return path_; }

 private:
  std::shared_ptr<MemFileSystem::Node> node_;
  std::string path_;
  io::OpenMode mode_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<io::File>> MemFileSystem::open(const std::string& path, io::OpenMode mode) {
  auto it = live_.find(path);
  const bool create = mode == io::OpenMode::kAppend || mode == io::OpenMode::kReadAppend ||
                      mode == io::OpenMode::kWriteTruncate;
  if (it == live_.end()) {
    if (!create) return not_found("open", path);
    if (!dirs_.count(parent_of(path))) return not_found("open", path);
    it = live_.emplace(path, std::make_shared<Node>()).first;
  }
  if (mode == io::OpenMode::kWriteTruncate) it->second->data.clear();
  return std::unique_ptr<io::File>(std::make_unique<MemFile>(it->second, path, mode));
}

Status MemFileSystem::create_dirs(const std::string& path) {
  std::string p = strip_slash(path);
  while (!p.empty() && p != "/") {
    if (live_.count(p)) return absl::FailedPreconditionError(fmt::format("create_dirs {}: Not a directory", p));
    dirs_.insert(p);
    p = parent_of(p);
  }
  dirs_.insert("/");
  return absl::OkStatus();
}

Result<std::vector<std::string>> MemFileSystem::list_dir(const std::string& path) {
  std::string dir = strip_slash(path);
  if (!dirs_.count(dir)) return not_found("list_dir", path);
  std::vector<std::string> out;
  for (const auto& [p, node] : live_)
    if (parent_of(p) == dir) out.push_back(p.substr(dir == "/" ? 1 : dir.size() + 1));
  for (const auto& d : dirs_)
    if (d != dir && parent_of(d) == dir) out.push_back(d.substr(dir == "/" ? 1 : dir.size() + 1));
  return out;
}

Result<io::FileInfo> MemFileSystem::stat(const std::string& path) {
  std::string p = strip_slash(path);
  if (dirs_.count(p)) return io::FileInfo{true, 0};
  auto it = live_.find(p);
  if (it == live_.end()) return not_found("stat", path);
  return io::FileInfo{false, it->second->data.size()};
}

Status MemFileSystem::rename(const std::string& from, const std::string& to) {
  auto it = live_.find(from);
  if (it == live_.end()) return not_found("rename", from);
  auto node = it->second;
  live_.erase(it);
  live_[to] = std::move(node);
  return absl::OkStatus();
}

Status MemFileSystem::remove(const std::string& path) {
  if (live_.erase(path) == 0) return not_found("remove", path);
  return absl::OkStatus();
}

Status MemFileSystem::sync_dir(const std::string& path) {
  std::string dir = strip_slash(path);
  if (!dirs_.count(dir)) return not_found("open directory", path);
  for (auto it = durable_names_.begin(); it != durable_names_.end();) {
    if (parent_of(it->first) == dir) {
      it = durable_names_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [p, node] : live_)
    if (parent_of(p) == dir) durable_names_[p] = node;
  return absl::OkStatus();
}

void MemFileSystem::crash(std::mt19937_64& rng) {
  live_ = durable_names_;
  for (auto& [p, node] : live_) {
    std::string& d = node->data;
    const std::string& kept = node->durable;
    size_t extra = 0;
    if (d.size() > kept.size() && d.compare(0, kept.size(), kept) == 0) extra = rng() % (d.size() - kept.size() + 1);
    d = kept + d.substr(std::min(kept.size(), d.size()), extra);
    if (d.size() > kept.size() + extra) d.resize(kept.size() + extra);
  }
}

uint64_t MemFileSystem::unsynced_bytes() const {
  uint64_t n = 0;
  for (const auto& [p, node] : live_)
    if (node->data.size() > node->durable.size()) n += node->data.size() - node->durable.size();
  return n;
}

}  // namespace corvane::raft::sim
