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

Status LogWriter::add_record(std::string_view payload) { return add_record(std::string_view(), payload); }

Status LogWriter::add_record(std::string_view head, std::string_view body) {
  std::lock_guard lock(mu_);
  if (!failed_.ok()) return failed_;
  if (head.empty() && body.empty()) return Status();
  static constexpr char kZeros[kHeaderSize] = {};
  size_t left = head.size() + body.size();
  bool first = true;
  // The next n bytes of head, then body, as two pieces.
  auto take = [&](size_t n) {
    std::string_view a = head.substr(0, std::min(n, head.size()));
    head.remove_prefix(a.size());
    std::string_view b = body.substr(0, n - a.size());
    body.remove_prefix(b.size());
    return std::make_pair(a, b);
  };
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
    auto [a, b] = take(n);
    Status st = emit_fragment(type, a, b);
    if (!st.ok()) return failed_ = st;
    left -= n;
    first = false;
    if (!more) return Status();
  }
}

Status LogWriter::emit_fragment(RecordType type, std::string_view a, std::string_view b) {
  char header[kHeaderSize];
  const char t = static_cast<char>(type);
  uint32_t crc = crc32c::extend(crc32c::extend(crc32c::value(&t, 1), a.data(), a.size()), b.data(), b.size());
  const size_t n = a.size() + b.size();
  encode_fixed32(header, crc);
  header[4] = static_cast<char>(n & 0xff);
  header[5] = static_cast<char>(n >> 8);
  header[6] = t;
  CORVANE_RETURN_IF_ERROR(file_->append(std::string_view(header, kHeaderSize)));
  if (!a.empty()) CORVANE_RETURN_IF_ERROR(file_->append(a));
  if (!b.empty()) CORVANE_RETURN_IF_ERROR(file_->append(b));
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
