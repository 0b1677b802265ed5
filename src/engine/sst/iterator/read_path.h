#pragma once
// The reads of a column family assembled from its memtables and table files, independent of the
// database object that owns them: iterators, point-read pieces, prefix operations, paged range
// scans and the split-key finder. The database resolves the column family and passes its
// sources here.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/db_error.h"
#include "engine/mem/memtable.h"
#include "engine/mem/memtable_set.h"
#include "engine/sst/file_meta.h"
#include "engine/sst/iterator/db_iterator.h"
#include "engine/sst/iterator/merge_operator.h"
#include "engine/sst/iterator/merging_iterator.h"
#include "engine/sst/table_cache.h"

namespace corvane::engine::sst {

using FileList = std::vector<std::shared_ptr<const FileMetaData>>;

// Everything a read of one column family looks at.
struct ReadSources {
  std::shared_ptr<const CfMemTables> memtables;  // null: the column family has no memtable set
  FileList files;                                // levels 0 to 6, each in its version's order
  std::shared_ptr<TableCache> table_cache;
  std::optional<std::string> cf_dir;
  std::shared_ptr<const MergeOperator> merge_operator;
  uint64_t scan_readahead_bytes = 0;  // 0: no read-ahead for scans
};

// Memtables newest first: active, queued frozen ones newest to oldest, picked ones newest to oldest.
std::vector<std::shared_ptr<MemTable>> memtables_newest_first(const CfMemTables& set);

// The user part of a file bound (the whole bound when shorter than 8 bytes).
std::string_view file_bound_user_key(std::string_view bound);

// ---- Point-read building blocks ----

enum class MemLookupKind { Found, Deleted, MergePending, NotFound };
struct MemLookup {
  MemLookupKind kind = MemLookupKind::NotFound;
  std::string value;
};
MemLookup memtable_get(const MemTableRep& memtable, uint64_t bound, std::string_view user_key, uint64_t now_ms);

enum class MemtableReadKind { Found, Deleted, Unknown };
struct MemtableRead {
  MemtableReadKind kind = MemtableReadKind::Unknown;
  std::string value;
};
// The memtable-only read at `bound` (the database's last sequence).
MemtableRead get_memtable_only(const CfMemTables* set, std::string_view user_key, uint64_t bound, uint64_t now_ms);

// The key's entries over all memtables at the bound, newest first.
std::vector<std::pair<ValueType, std::string>> collect_memtable_entries(const CfMemTables& set,
                                                                        std::string_view user_key, uint64_t bound);

enum class ExpiryReadKind { Found, Deleted, NotFound };
struct ExpiryRead {
  ExpiryReadKind kind = ExpiryReadKind::NotFound;
  std::string payload;
  uint64_t expire_at = 0;
};
ExpiryRead get_from_memtables_with_expiry(const CfMemTables* set, std::string_view user_key, uint64_t bound,
                                          uint64_t now_ms);
std::optional<std::string> get_from_memtables(const CfMemTables* set, std::string_view user_key, uint64_t bound,
                                              uint64_t now_ms);

// Feeds the visible entries of the key in the files whose range holds it, newest first by
// internal-key order (level-0 files by sequence, not file number), to `absorb` until it answers
// true (settled). An entry reachable twice is fed once.
using AbsorbFn = std::function<bool(const ParsedInternalKey& key, std::string_view value)>;
DbStatus lookup_in_tables(const ReadSources& src, std::string_view user_key, uint64_t bound, const AbsorbFn& absorb);

// ---- Iterators ----

// The text of the error when a live table cannot be opened for a scan.
std::string scan_open_error(uint64_t file_number, const DbError& cause);

// The column family's ordered view at `snapshot` (kReadAll for everything). Never fails: a table
// that cannot be opened gives an ErrorIterator.
std::unique_ptr<DbIterator> new_db_iterator(const ReadSources& src, uint64_t snapshot);

// ---- Key and prefix scans ----

// The highest sequence the table files hold for the key; memtables are not consulted.
DbResult<std::optional<uint64_t>> table_max_seq_for_key(const ReadSources& src, std::string_view user_key);
// Keys under the prefix whose newest state at the bound reads as deleted (Delete, expired TTL,
// or merge operands that yield nothing).
DbResult<std::unordered_set<std::string>> deleted_keys_with_prefix(const ReadSources& src, std::string_view prefix,
                                                                   uint64_t bound = kReadAll);
// Visits every live key under the prefix with its value as a read returns it, in key order.
DbStatus for_each_live_with_prefix(const ReadSources& src, std::string_view prefix,
                                   const std::function<void(std::string_view, std::string_view)>& visitor,
                                   uint64_t bound = kReadAll);

// ---- Range scans ----

inline constexpr uint64_t kDefaultScanLimit = 100;
inline constexpr uint64_t kMaxScanLimit = 10000;

struct ScanRequest {
  std::string prefix;
  std::string after;
  uint64_t limit = 0;
  uint64_t bound = kReadAll;
  std::string start;
  std::string end;
};
struct ScanEntry {
  std::string key;
  std::string value;
  uint64_t sequence = 0;
};
struct ScanPage {
  std::vector<ScanEntry> entries;
  std::string continuation;
};
DbResult<ScanPage> scan_with_seq(const ReadSources& src, const ScanRequest& req);

// Deletes every key under a non-empty prefix, a page of at most 10000 keys at a time, through
// `write_deletes` (chunks of at most 1000 keys, one write batch each). `latest_sequence` gives
// the read bound of each page. Returns the number of keys deleted (saturating).
DbResult<uint32_t> delete_by_prefix(const std::function<DbResult<ReadSources>()>& sources,
                                    std::string_view prefix, const std::function<uint64_t()>& latest_sequence,
                                    const std::function<DbStatus(const std::vector<std::string>&)>& write_deletes);

// ---- Split-key finder ----

// A key that splits [start, end) into two halves of similar table bytes, and those bytes.
// `sample_iterator` opens the column family's iterator for the sampling pass.
std::optional<std::pair<std::string, uint64_t>> find_split_key(
    const FileList& files, std::string_view start, std::string_view end,
    const std::function<std::unique_ptr<DbIterator>()>& sample_iterator);

}  // namespace corvane::engine::sst
