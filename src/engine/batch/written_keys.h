#pragma once
// Written-key notices: every committed batch announces the keys it wrote on the database's
// write-notification broadcast, so that key watchers learn of changes without polling.
//
// The broadcast keeps the newest `capacity` lists in a ring. Sending never blocks and never
// waits for subscribers; a subscriber that falls more than `capacity` lists behind loses the
// oldest ones and is told how many it missed.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::engine {

struct WrittenKeyNotice {
  std::string key;
  uint32_t cf_id = 0;
  bool is_delete = false;
  bool operator==(const WrittenKeyNotice&) const = default;
};

using NoticeList = std::shared_ptr<const std::vector<WrittenKeyNotice>>;

// What a subscriber's receive returns.
struct NoticeRecv {
  enum class Kind {
    kList,    // `list` holds the next list
    kEmpty,   // nothing new (try_recv, or a timed wait that ran out)
    kLagged,  // `missed` lists were dropped before this subscriber read them; read on
    kClosed,  // the broadcast is gone and everything sent was read
  };
  Kind kind = Kind::kEmpty;
  NoticeList list;
  uint64_t missed = 0;
};

class WriteNotifier;

class NoticeSubscriber {
 public:
  ~NoticeSubscriber();
  NoticeSubscriber(const NoticeSubscriber&) = delete;
  NoticeSubscriber& operator=(const NoticeSubscriber&) = delete;

  NoticeRecv try_recv();
  // Waits up to `timeout` for a list.
  NoticeRecv recv_for(std::chrono::milliseconds timeout);

 private:
  friend class WriteNotifier;
  struct Shared;
  NoticeSubscriber(std::shared_ptr<Shared> shared, uint64_t next);
  NoticeRecv take_locked();

  std::shared_ptr<Shared> shared_;
  uint64_t next_;  // position of the next list to read
};

class WriteNotifier {
 public:
  static constexpr size_t kDefaultCapacity = 1024;
  explicit WriteNotifier(size_t capacity = kDefaultCapacity);
  ~WriteNotifier();
  WriteNotifier(const WriteNotifier&) = delete;
  WriteNotifier& operator=(const WriteNotifier&) = delete;

  // Sends a list to every current subscriber. Returns how many subscribers it reached; with none
  // the list is dropped.
  size_t send(NoticeList list);
  std::unique_ptr<NoticeSubscriber> subscribe();
  size_t subscriber_count() const;

 private:
  std::shared_ptr<NoticeSubscriber::Shared> shared_;
};

// The notices of a batch in native entry form, one per entry in entry order (deletes and
// conditional deletes are deletes). The walk ends where the batch iterator ends.
std::vector<WrittenKeyNotice> written_key_notices(std::string_view batch_rep);

// Builds the notices of a committed batch and sends them; an empty list is not sent.
void publish_written_keys(WriteNotifier& notifier, std::string_view batch_rep);

}  // namespace corvane::engine
