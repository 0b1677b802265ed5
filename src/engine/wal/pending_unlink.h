#pragma once
// Table files made obsolete by compaction or a dropped column family are unlinked as soon as
// nothing else holds their file record: no version and no reader can reach the file any more,
// and a reader that opened it earlier keeps its open descriptor. A file queued without a record
// may still be opened by number, so it waits out a grace period instead.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::engine {

enum class FileKind : uint8_t { Sst = 0, GraphSst = 1 };
const char* file_kind_name(FileKind k);

inline constexpr std::chrono::seconds PENDING_UNLINK_GRACE{30};

class PendingUnlink {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit PendingUnlink(std::chrono::nanoseconds grace = PENDING_UNLINK_GRACE, Now now = &Clock::now)
      : grace_(grace), now_(std::move(now)) {}

  // holder: a shared handle on the file's record; while anyone else shares it the file is in
  // use. Without one the file is kept for the grace period.
  void enqueue(std::shared_ptr<const void> holder, uint64_t file_number, std::string path, FileKind kind);
  // Unlinks every file whose record nobody else holds, and every file queued without a record
  // that has waited out the grace period; returns how many.
  uint64_t sweep();
  // Unlinks every queued file now, whatever its age or holders; returns how many.
  uint64_t force_drain();
  size_t size() const;

 private:
  struct PendingFile {
    std::string path;
    Clock::time_point enqueued;
    std::shared_ptr<const void> holder;
    uint64_t file_number;
    FileKind kind;
  };

  const std::chrono::nanoseconds grace_;
  const Now now_;
  mutable std::mutex mu_;
  std::vector<PendingFile> queue_;
};

}  // namespace corvane::engine
