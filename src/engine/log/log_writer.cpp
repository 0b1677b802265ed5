#include "engine/log/log_writer.h"

#include <algorithm>

#include "util/coding.h"
#include "util/crc32c.h"

namespace corvane::engine {

LogWriter::LogWriter(std::unique_ptr<WritableFile> file, uint64_t block_offset)
    : file_(std::move(file)), block_offset_(block_offset % kBlockSize) {}

LogWriter::~LogWriter() = default;

uint64_t LogWriter::block_offset() const {
  std::lock_guard lock(mu_);
  return block_offset_;
}

Status LogWriter::add_record(std::string_view payload) {
  std::lock_guard lock(mu_);
  if (!failed_.ok()) return failed_;
  if (payload.empty()) return Status();
  static constexpr char kZeros[kHeaderSize] = {};
  const char* p = payload.data();
  size_t left = payload.size();
  bool first = true;
  while (true) {
    size_t room = kBlockSize - block_offset_;
    if (room < kHeaderSize) {
      if (room > 0) {
        Status st = file_->append(std::string_view(kZeros, room));
        if (!st.ok()) return failed_ = st;
      }
      block_offset_ = 0;
    }
    size_t avail = kBlockSize - block_offset_ - kHeaderSize;
    size_t n = std::min(left, avail);
    bool more = left > avail;
    RecordType type = first ? (more ? RecordType::kFirst : RecordType::kFull)
                            : (more ? RecordType::kMiddle : RecordType::kLast);
    Status st = emit_fragment(type, p, n);
    if (!st.ok()) return failed_ = st;
    p += n;
    left -= n;
    first = false;
    if (!more) return Status();
  }
}

Status LogWriter::emit_fragment(RecordType type, const char* data, size_t n) {
  char header[kHeaderSize];
  const char t = static_cast<char>(type);
  uint32_t crc = crc32c::extend(crc32c::value(&t, 1), data, n);
  encode_fixed32(header, crc);
  header[4] = static_cast<char>(n & 0xff);
  header[5] = static_cast<char>(n >> 8);
  header[6] = t;
  CORVANE_RETURN_IF_ERROR(file_->append(std::string_view(header, kHeaderSize)));
  if (n > 0) CORVANE_RETURN_IF_ERROR(file_->append(std::string_view(data, n)));
  block_offset_ += kHeaderSize + n;
  return Status();
}

Status LogWriter::flush() {
  std::lock_guard lock(mu_);
  return file_->flush();
}

Status LogWriter::sync() {
  std::lock_guard lock(mu_);
  return file_->sync();
}

Status LogWriter::close() {
  std::lock_guard lock(mu_);
  return file_->close();
}

}  // namespace corvane::engine
