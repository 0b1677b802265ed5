#include "engine/batch/written_keys.h"

#include <algorithm>

#include "engine/batch/write_batch.h"

namespace corvane::engine {

struct NoticeSubscriber::Shared {
  explicit Shared(size_t cap) : capacity(std::max<size_t>(cap, 1)) {}

  const size_t capacity;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<NoticeList> ring;  // lists at positions [head, head + ring.size())
  uint64_t head = 0;
  size_t subscribers = 0;
  bool closed = false;

  uint64_t tail() const { return head + ring.size(); }
};

NoticeSubscriber::NoticeSubscriber(std::shared_ptr<Shared> shared, uint64_t next)
    : shared_(std::move(shared)), next_(next) {}

NoticeSubscriber::~NoticeSubscriber() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  --shared_->subscribers;
}

NoticeRecv NoticeSubscriber::take_locked() {
  Shared& s = *shared_;
  NoticeRecv r;
  if (next_ < s.head) {
    r.kind = NoticeRecv::Kind::kLagged;
    r.missed = s.head - next_;
    next_ = s.head;
    return r;
  }
  if (next_ < s.tail()) {
    r.kind = NoticeRecv::Kind::kList;
    r.list = s.ring[next_ - s.head];
    ++next_;
    return r;
  }
  r.kind = s.closed ? NoticeRecv::Kind::kClosed : NoticeRecv::Kind::kEmpty;
  return r;
}

NoticeRecv NoticeSubscriber::try_recv() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return take_locked();
}

NoticeRecv NoticeSubscriber::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  shared_->cv.wait_for(lock, timeout,
                       [&] { return shared_->closed || next_ != shared_->tail(); });
  return take_locked();
}

WriteNotifier::WriteNotifier(size_t capacity)
    : shared_(std::make_shared<NoticeSubscriber::Shared>(capacity)) {}

WriteNotifier::~WriteNotifier() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->closed = true;
  }
  shared_->cv.notify_all();
}

size_t WriteNotifier::send(NoticeList list) {
  size_t reached;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    reached = shared_->subscribers;
    if (reached == 0) return 0;
    shared_->ring.push_back(std::move(list));
    if (shared_->ring.size() > shared_->capacity) {
      shared_->ring.pop_front();
      ++shared_->head;
    }
  }
  shared_->cv.notify_all();
  return reached;
}

std::unique_ptr<NoticeSubscriber> WriteNotifier::subscribe() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  ++shared_->subscribers;
  return std::unique_ptr<NoticeSubscriber>(new NoticeSubscriber(shared_, shared_->tail()));
}

size_t WriteNotifier::subscriber_count() const {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->subscribers;
}

std::vector<WrittenKeyNotice> written_key_notices(std::string_view batch_rep) {
  std::vector<WrittenKeyNotice> out;
  for (const BatchEntry& e : BatchEntries(batch_rep)) {
    out.push_back(WrittenKeyNotice{std::string(e.key), e.cf_id, e.is_delete()});
  }
  return out;
}

void publish_written_keys(WriteNotifier& notifier, std::string_view batch_rep) {
  // Nobody listens: nothing to build. A subscriber that joins in between could not have been
  // waiting for this batch.
  if (notifier.subscriber_count() == 0) return;
  std::vector<WrittenKeyNotice> notices = written_key_notices(batch_rep);
  if (notices.empty()) return;
  notifier.send(std::make_shared<const std::vector<WrittenKeyNotice>>(std::move(notices)));
}

}  // namespace corvane::engine
