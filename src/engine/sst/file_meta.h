#pragma once
// The record that describes one table file of a column family.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::engine::sst {

enum class FileType : uint8_t { Sst = 0, GraphSst = 1 };

inline constexpr int32_t kDefaultAllowedSeeks = 1073741824;

class Table;

// The open reader of a table file, kept by the file's record once a read has pinned it, so that
// reads of a live file skip the table cache. Set at most once; it goes with the record, and a
// copy of the record starts without one.
class PinnedTable {
 public:
  // Owns what keeps the reader open; the table cache supplies the concrete holder.
  struct Holder {
    virtual ~Holder() = default;
    // A reference of its own, for a reader that may outlive the record (an iterator).
    virtual std::shared_ptr<Table> share() const = 0;
    const Table* table = nullptr;
  };

  PinnedTable() = default;
  PinnedTable(const PinnedTable&) noexcept {}
  // The record now describes what the other one does: a reader pinned for what it described
  // before goes.
  PinnedTable& operator=(const PinnedTable& other) noexcept {
    if (this != &other) delete holder_.exchange(nullptr, std::memory_order_acq_rel);
    return *this;
  }
  ~PinnedTable() { delete holder_.load(std::memory_order_acquire); }

  const Table* get() const {
    const Holder* h = holder_.load(std::memory_order_acquire);
    return h != nullptr ? h->table : nullptr;
  }
  std::shared_ptr<Table> shared() const {
    const Holder* h = holder_.load(std::memory_order_acquire);
    return h != nullptr ? h->share() : nullptr;
  }
  // Takes ownership of h when no reader is pinned yet; false (h untouched) otherwise.
  bool set(Holder* h) const {
    Holder* expected = nullptr;
    return holder_.compare_exchange_strong(expected, h, std::memory_order_acq_rel, std::memory_order_acquire);
  }

 private:
  mutable std::atomic<Holder*> holder_{nullptr};
};

struct FileMetaData {
  uint64_t file_number = 0;
  uint64_t file_size = 0;
  uint64_t num_entries = 0;
  std::string smallest_key;  // internal keys
  std::string largest_key;
  int32_t allowed_seeks = kDefaultAllowedSeeks;
  // Shared by every record built from the same edit entry.
  std::shared_ptr<std::atomic<bool>> being_compacted = std::make_shared<std::atomic<bool>>(false);
  FileType file_type = FileType::Sst;
  uint64_t covered_raft_index = 0;
  std::optional<uint32_t> graph_sub;
  PinnedTable pinned_table;

  static FileMetaData make(uint64_t number, uint64_t size, uint64_t entries, std::string smallest,
                           std::string largest, int32_t allowed_seeks = kDefaultAllowedSeeks) {
    FileMetaData f;
    f.file_number = number;
    f.file_size = size;
    f.num_entries = entries;
    f.smallest_key = std::move(smallest);
    f.largest_key = std::move(largest);
    f.allowed_seeks = allowed_seeks;
    return f;
  }
};

}  // namespace corvane::engine::sst
