#include "engine/log/log_reader.h"

#include <algorithm>

#include "engine/common/db_error.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace corvane::engine {
namespace {

// The underlying error is dropped: callers only learn that the log could not be read.
Status read_error() { return DbError::corruption("read error").to_status(); }

}  // namespace

const char* reader_end_name(ReaderEnd e) {
  switch (e) {
    case ReaderEnd::kReading: return "reading";
    case ReaderEnd::kEndOfFile: return "end of file";
    case ReaderEnd::kTornTail: return "torn tail";
    case ReaderEnd::kDamaged: return "damaged";
  }
  return "?";
}

WalReader::WalReader(std::unique_ptr<SequentialFile> file)
    : file_(std::move(file)), block_(kBlockSize) {}

Result<bool> WalReader::top_up() {
  bool any = false;
  while (fill_ < kBlockSize) {
    auto n = file_->read(block_.data() + fill_, kBlockSize - fill_);
    if (!n.ok()) return read_error();
    if (*n == 0) break;
    fill_ += *n;
    any = true;
  }
  return any;
}

void WalReader::next_block() {
  block_start_ += kBlockSize;
  fill_ = 0;
  pos_ = 0;
}

std::optional<std::string> WalReader::end_of_file() {
  if (in_fragment_) {
    // The file ends inside a record: its beginning was written, its end never was.
    cut_by_eof_ = true;
    stop_offset_ = block_start_ + pos_;
    fragment_.clear();
    in_fragment_ = false;
    finished_ = true;
    end_ = ReaderEnd::kTornTail;
  } else {
    end_ = ReaderEnd::kEndOfFile;
  }
  return std::nullopt;
}

std::optional<std::string> WalReader::stop(bool cut_by_eof) {
  cut_by_eof_ = cut_by_eof;
  stop_offset_ = block_start_ + pos_;
  finished_ = true;
  fragment_.clear();
  in_fragment_ = false;
  auto follows = intact_record_follows();
  // A file that cannot be read past the stop gives no evidence of later records.
  intact_after_stop_ = follows.ok() && *follows;
  end_ = intact_after_stop_ ? ReaderEnd::kDamaged : ReaderEnd::kTornTail;
  return std::nullopt;
}

bool WalReader::fragment_at(size_t off) const {
  if (kBlockSize - off < kHeaderSize || fill_ - off < kHeaderSize) return false;
  const char* h = block_.data() + off;
  uint8_t type = static_cast<uint8_t>(h[6]);
  if (type == 0 || type > kMaxRecordType) return false;
  size_t len = decode_fixed16(h + 4);
  if (off + kHeaderSize + len > fill_) return false;
  uint32_t crc = crc32c::extend(crc32c::value(h + 6, 1), h + kHeaderSize, len);
  return crc == decode_fixed32(h);
}

Result<bool> WalReader::intact_record_follows() {
  // Every byte offset from the stopping point on is a candidate header. The reader is finished,
  // so it may consume the rest of the file. A block that is not full ends where the end of the
  // file was seen when it was read: what a writer appends after that is no evidence about this
  // stop (it may be the very fragment that was cut short, written in full since).
  size_t off = pos_;
  while (true) {
    for (; off + kHeaderSize <= fill_ && kBlockSize - off >= kHeaderSize; ++off) {
      if (fragment_at(off)) return true;
    }
    if (fill_ < kBlockSize) return false;  // end of file
    next_block();
    off = 0;
    auto more = top_up();
    if (!more.ok()) return more.status();
  }
}

Result<std::optional<std::string>> WalReader::read_record() {
  while (true) {
    if (finished_) return std::optional<std::string>();
    if (kBlockSize - pos_ < kHeaderSize) {
      // Filler at the end of a block: consume the whole block so the next starts aligned.
      if (fill_ < kBlockSize) {
        CORVANE_ASSIGN_OR_RETURN(bool any, top_up());
        (void)any;
        if (fill_ < kBlockSize) return end_of_file();
      }
      next_block();
      continue;
    }
    if (fill_ - pos_ < kHeaderSize) {
      CORVANE_ASSIGN_OR_RETURN(bool any, top_up());
      (void)any;
      // A header cut off by the end of the file: nothing more is readable yet.
      if (fill_ - pos_ < kHeaderSize) return end_of_file();
    }
    const char* h = block_.data() + pos_;
    uint32_t stored_crc = decode_fixed32(h);
    size_t len = decode_fixed16(h + 4);
    uint8_t type = static_cast<uint8_t>(h[6]);
    if (stored_crc == 0 && len == 0 && type == 0) {
      // Zero padding runs to the end of the block; inside a record it means the rest of the
      // record was never written (cut by the end of the file when only zeros follow up to it).
      if (in_fragment_) {
        const bool zeros_to_end =
            fill_ < kBlockSize && std::all_of(block_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                              block_.begin() + static_cast<std::ptrdiff_t>(fill_),
                                              [](char c) { return c == 0; });
        return stop(zeros_to_end);
      }
      // The writer never writes a zero header, and its filler is zero to the end of the block.
      // Anything but zeros behind it means the header was wiped: damage, not filler, or the
      // records behind it would be skipped without a word. (A block that is not full holds
      // the file up to where its end was seen.)
      if (std::any_of(block_.begin() + static_cast<std::ptrdiff_t>(pos_),
                      block_.begin() + static_cast<std::ptrdiff_t>(fill_), [](char c) { return c != 0; })) {
        return stop();
      }
      pos_ = kBlockSize;
      continue;
    }
    if (type == 0 || type > kMaxRecordType) return stop();
    if (pos_ + kHeaderSize + len > fill_) {
      if (pos_ + kHeaderSize + len <= kBlockSize && fill_ < kBlockSize) {
        CORVANE_ASSIGN_OR_RETURN(bool any, top_up());
        (void)any;
      }
      // Cut short by the end of the file when the fragment would still fit its block.
      if (pos_ + kHeaderSize + len > fill_) return stop(fill_ < kBlockSize && pos_ + kHeaderSize + len <= kBlockSize);
    }
    const char* payload = h + kHeaderSize;
    uint32_t crc = crc32c::extend(crc32c::value(h + 6, 1), payload, len);
    if (crc != stored_crc) return stop();
    pos_ += kHeaderSize + len;
    switch (static_cast<RecordType>(type)) {
      case RecordType::kFull:
        fragment_.clear();
        in_fragment_ = false;
        last_record_end_ = block_start_ + pos_;
        end_ = ReaderEnd::kReading;
        return std::optional<std::string>(std::string(payload, len));
      case RecordType::kFirst:
        fragment_.assign(payload, len);
        in_fragment_ = true;
        break;
      case RecordType::kMiddle:
        if (!in_fragment_) return stop();
        fragment_.append(payload, len);
        break;
      case RecordType::kLast: {
        if (!in_fragment_) return stop();
        fragment_.append(payload, len);
        in_fragment_ = false;
        last_record_end_ = block_start_ + pos_;
        end_ = ReaderEnd::kReading;
        std::string out;
        out.swap(fragment_);
        return std::optional<std::string>(std::move(out));
      }
      default:
        return stop();
    }
  }
}

}  // namespace corvane::engine
