#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/log/file.h"
#include "engine/log/log_format.h"
#include "util/status.h"

namespace corvane::engine {

// How reading ended, as far as the reader knows after its last call.
enum class ReaderEnd : uint8_t {
  kReading,    // the last call returned a record
  kEndOfFile,  // clean end of the data at a record boundary; a later call reads on
  kTornTail,   // stopped at a bad or cut-off fragment with nothing intact behind it
  kDamaged,    // stopped at a bad fragment although an intact fragment lies further on
};

const char* reader_end_name(ReaderEnd e);

// Reads the records of a block log back, one logical record per call, and stops for good at the
// first torn or damaged fragment: everything from there on is treated as an unwritten tail.
class WalReader {
 public:
  explicit WalReader(std::unique_ptr<SequentialFile> file);
  WalReader(const WalReader&) = delete;
  WalReader& operator=(const WalReader&) = delete;

  // The next record; none at the end of the readable data. An error only when the file cannot
  // be read ("read error").
  Result<std::optional<std::string>> read_record();

  // File offset just past the last fragment of the last record returned (0 before any).
  uint64_t last_record_end() const { return last_record_end_; }
  // Set when reading stopped and an intact fragment exists somewhere after the stopping point:
  // damage in the middle rather than a torn tail.
  bool intact_after_stop() const { return intact_after_stop_; }
  bool finished() const { return finished_; }
  // After a torn tail or damage: whether the end of the file cut the record short (its
  // remaining bytes were never written), rather than a record whose bytes are all there but
  // do not check out. And the file offset where reading stopped.
  bool cut_by_end_of_file() const { return cut_by_eof_; }
  uint64_t stop_offset() const { return stop_offset_; }
  ReaderEnd end_state() const { return end_; }

 private:
  // Reads more of the current block (up to the block size or the end of the file). Returns
  // whether any byte came in.
  Result<bool> top_up();
  void next_block();
  std::optional<std::string> stop(bool cut_by_eof = false);
  std::optional<std::string> end_of_file();
  Result<bool> intact_record_follows();
  bool fragment_at(size_t off) const;

  std::unique_ptr<SequentialFile> file_;
  std::vector<char> block_;
  size_t fill_ = 0;
  size_t pos_ = 0;
  uint64_t block_start_ = 0;
  std::string fragment_;
  bool in_fragment_ = false;
  bool finished_ = false;
  uint64_t last_record_end_ = 0;
  bool intact_after_stop_ = false;
  bool cut_by_eof_ = false;
  uint64_t stop_offset_ = 0;
  ReaderEnd end_ = ReaderEnd::kReading;
};

}  // namespace corvane::engine
