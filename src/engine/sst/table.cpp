#include "engine/sst/table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "engine/sst/block/index_block.h"
#include "metrics/families.h"
#include "util/coding.h"

#include <xxhash.h>

namespace corvane::engine::sst {

DbResult<std::shared_ptr<RandomAccessFile>> RandomAccessFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DbError::io_errno(errno, fmt::format("open {}", path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return DbError::io_errno(err, fmt::format("stat {}", path));
  }
  return std::shared_ptr<RandomAccessFile>(new RandomAccessFile(fd, path, static_cast<uint64_t>(st.st_size)));
}

RandomAccessFile::~RandomAccessFile() { ::close(fd_); }

DbStatus RandomAccessFile::read_into(uint64_t offset, size_t n, std::string* out) const {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, out->data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return DbError::io_errno(errno, fmt::format("read {}", path_));
    }
    if (r == 0) {
      return DbError::io(fmt::format("read {}: short read at offset {}: got {} of {} bytes", path_, offset, done, n));
    }
    done += static_cast<size_t>(r);
  }
  return DbStatus();
}

DbResult<std::string> RandomAccessFile::read(uint64_t offset, size_t n) const {
  std::string out;
  CORVANE_DB_RETURN_IF_ERROR(read_into(offset, n, &out));
  return out;
}

DbResult<uint64_t> RandomAccessFile::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return DbError::io_errno(errno, fmt::format("stat {}", path_));
  return static_cast<uint64_t>(st.st_size);
}

namespace {
// Larger read buffers (a big index block read at open) are released after use.
constexpr size_t kMaxKeptScratch = size_t{1} << 20;
}  // namespace

DbResult<std::string> read_block_contents(const RandomAccessFile& file, const BlockHandle& h) {
  auto total = check_block_bounds(h.offset, h.size, file.size_at_open(), kBlockTrailerSize, "data");
  if (!total.ok()) return std::move(total).error();
  // The stored bytes go to a buffer of the thread that is reused from read to read: only the
  // decoded contents need an allocation of their own.
  thread_local std::string scratch;
  CORVANE_DB_RETURN_IF_ERROR(file.read_into(h.offset, static_cast<size_t>(*total), &scratch));
  auto contents = decode_block_contents(scratch, h.size, h.offset);
  if (scratch.capacity() > kMaxKeptScratch) std::string().swap(scratch);
  return contents;
}

DbResult<Footer> read_footer(const RandomAccessFile& file, uint64_t file_len) {
  if (file_len < kFooterSize) return DbError::corruption("file too short to be an sstable");
  auto bytes = file.read(file_len - kFooterSize, kFooterSize);
  if (!bytes.ok()) return std::move(bytes).error();
  auto f = Footer::decode(*bytes);
  if (!f.ok()) return f;
  auto b = check_block_bounds(f->metaindex.offset, f->metaindex.size, file_len, 0, "metaindex");
  if (!b.ok()) return std::move(b).error();
  b = check_block_bounds(f->index.offset, f->index.size, file_len, 0, "index");
  if (!b.ok()) return std::move(b).error();
  return f;
}

DbResult<std::optional<BlockHandle>> find_filter_handle(const BlockPtr& metaindex, const FilterPolicy& policy) {
  std::string want = std::string(kFilterKeyPrefix) + std::string(policy.name());
  DataBlockIter it(metaindex);
  it.seek(want);
  if (!it.valid() || it.key() != want) return std::optional<BlockHandle>();
  std::string_view v = it.value();
  BlockHandle h;
  const char* p = decode_varint64(v.data(), v.data() + v.size(), &h.offset);
  if (p) p = decode_varint64(p, v.data() + v.size(), &h.size);
  if (p == nullptr) return DbError::corruption("bad filter block handle");
  return std::optional<BlockHandle>(h);
}

DbResult<std::optional<BlockHandle>> find_legacy_filter_handle(const Block& metaindex) {
  auto v = metaindex.get_exact(std::string(kFilterKeyPrefix) + std::string(kLegacyFilterName));
  if (!v) return std::optional<BlockHandle>();
  auto h = BlockHandle::decode_from(*v);
  if (!h.ok()) return std::move(h).error();
  return std::optional<BlockHandle>(*h);
}

DbResult<std::shared_ptr<Table>> Table::open(uint64_t cache_id, const std::string& path,
                                             std::shared_ptr<BlockCache> block_cache,
                                             std::shared_ptr<const FilterPolicy> filter_policy) {
  auto file = RandomAccessFile::open(path);
  if (!file.ok()) return std::move(file).error();
  auto len = (*file)->size();
  if (!len.ok()) return std::move(len).error();
  auto footer = read_footer(**file, *len);
  if (!footer.ok()) return std::move(footer).error();
  auto index_contents = read_block_contents(**file, footer->index);
  if (!index_contents.ok()) return std::move(index_contents).error();
  auto index = Block::make(std::move(*index_contents));
  if (!index.ok()) return std::move(index).error();

  std::shared_ptr<Table> t(new Table());
  if (filter_policy) {
    auto meta_contents = read_block_contents(**file, footer->metaindex);
    if (!meta_contents.ok()) return std::move(meta_contents).error();
    auto meta = Block::make(std::move(*meta_contents));
    if (!meta.ok()) return std::move(meta).error();
    auto fh = find_filter_handle(*meta, *filter_policy);
    if (!fh.ok()) return std::move(fh).error();
    if (!fh->has_value()) {
      fh = find_legacy_filter_handle(**meta);
      if (!fh.ok()) return std::move(fh).error();
    }
    if (fh->has_value()) {
      auto fc = read_block_contents(**file, **fh);
      if (!fc.ok()) return std::move(fc).error();
      auto reader = FilterBlockReader::make(filter_policy, std::move(*fc));
      if (!reader.ok()) return std::move(reader).error();
      t->filter_ = std::move(*reader);
    }
  }
  t->path_ = path;
  t->index_search_ = IndexSearch::build(**index);
  t->index_ = std::move(*index);
  t->file_ = std::move(*file);
  t->cache_ = std::move(block_cache);
  t->cache_id_ = cache_id;
  t->policy_ = std::move(filter_policy);
  t->file_len_ = *len;
  return t;
}

DbResult<BlockPtr> Table::finish_block(uint64_t offset, DbResult<std::string> contents) const {
  if (!contents.ok()) return std::move(contents).error();
  auto block = Block::make(std::move(*contents));
  if (!block.ok()) return block;
  if (cache_) cache_->insert({cache_id_, offset}, *block, (*block)->size());
  return block;
}

DbResult<BlockPtr> Table::read_block(const BlockHandle& h) const {
  if (cache_) {
    if (auto hit = cache_->get({cache_id_, h.offset})) return hit;
  }
  block_reads_.fetch_add(1, std::memory_order_relaxed);
  return finish_block(h.offset, read_block_contents(*file_, h));
}

DbResult<BlockPtr> Table::read_block_readahead(const BlockHandle& h, ReadaheadState& st) const {
  const uint64_t offset = h.offset;
  const uint64_t total = h.size + kBlockTrailerSize;
  auto count_wasted = [&st] {
    if (st.unserved > 0) metrics::sst_readahead_bytes_wasted_total().get().inc(static_cast<double>(st.unserved));
  };
  auto reset_run = [&st] {
    st.run = 0;
    st.window_len = 0;
    st.unserved = 0;
  };
  auto covers = [&st, offset, total](uint64_t w) {
    return w != 0 && st.window_start <= offset && st.window_start + w >= offset + total;
  };
  auto take_unserved = [&st, total] { st.unserved -= std::min(st.unserved, total); };

  if (cache_) {
    if (auto hit = cache_->get({cache_id_, offset})) {
      uint64_t w = 0;
      if (offset == st.next_expected) {
        st.run = static_cast<uint8_t>(std::min<int>(st.run + 1, 255));
        w = st.window_len;
      } else {
        count_wasted();
        reset_run();
      }
      if (covers(w)) take_unserved();
      st.next_expected = offset + total;
      return hit;
    }
  }
  auto bounds = check_block_bounds(offset, h.size, file_len_, kBlockTrailerSize, "data");
  if (!bounds.ok()) return std::move(bounds).error();
  if (offset == st.next_expected) {
    const uint8_t previous = st.run;
    st.run = static_cast<uint8_t>(std::min<int>(st.run + 1, 255));
    st.next_expected = offset + total;
    if (previous != 0) {
      if (covers(st.window_len)) {
        auto contents = decode_block_contents(
            std::string_view(st.window).substr(offset - st.window_start, total), h.size, offset);
        take_unserved();
        metrics::sst_readahead_blocks_served_total().get().inc();
        return finish_block(offset, std::move(contents));
      }
      count_wasted();
      const unsigned shift = std::min<unsigned>(st.run - 1u, 20u);
      uint64_t size = total > (UINT64_MAX >> shift) ? UINT64_MAX : total << shift;
      size = std::min(size, st.max_window);
      size = std::max(size, total);
      size = std::min(size, file_len_ - offset);
      block_reads_.fetch_add(1, std::memory_order_relaxed);
      CORVANE_DB_RETURN_IF_ERROR(file_->read_into(offset, static_cast<size_t>(size), &st.window));
      st.window_start = offset;
      st.window_len = st.unserved = size;
      metrics::sst_readahead_window_reads_total().get().inc();
      auto contents = decode_block_contents(std::string_view(st.window).substr(0, total), h.size, offset);
      take_unserved();
      return finish_block(offset, std::move(contents));
    }
  } else {
    count_wasted();
    reset_run();
    st.next_expected = offset + total;
  }
  block_reads_.fetch_add(1, std::memory_order_relaxed);
  return finish_block(offset, read_block_contents(*file_, h));
}

bool Table::filter_rejects(const BlockHandle& h, std::string_view user_key) const {
  return filter_ && policy_ && !filter_->key_may_match(h.offset, user_key);
}

DbResult<std::optional<BlockHandle>> Table::find_data_block(std::string_view user_key) const {
  if (index_search_) return index_search_->find(user_key);
  return IndexBlock::find_block(*index_, user_key);
}

DbResult<std::optional<TableEntry>> Table::get(std::string_view user_key) const {
  auto h = find_data_block(user_key);
  if (!h.ok()) return std::move(h).error();
  if (!h->has_value() || filter_rejects(**h, user_key)) return std::optional<TableEntry>();
  auto block = read_block(**h);
  if (!block.ok()) return std::move(block).error();
  return (*block)->get_user_key(user_key);
}

DbResult<std::vector<std::optional<TableEntry>>> Table::multi_get(const std::vector<std::string_view>& keys) const {
  std::vector<std::optional<TableEntry>> results(keys.size());
  std::unordered_map<uint64_t, std::pair<BlockHandle, std::vector<size_t>>> by_block;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto h = find_data_block(keys[i]);
    if (!h.ok()) return std::move(h).error();
    if (!h->has_value() || filter_rejects(**h, keys[i])) continue;
    auto& slot = by_block[(*h)->offset];
    slot.first = **h;
    slot.second.push_back(i);
  }
  for (auto& [offset, entry] : by_block) {
    auto block = read_block(entry.first);
    if (!block.ok()) return std::move(block).error();
    for (size_t i : entry.second) results[i] = (*block)->get_user_key(keys[i]);
  }
  return results;
}

DbResult<FileHashOutcome> verify_sst_file_hash(const RandomAccessFile& file, uint64_t length) {
  if (length < kFooterSize + kFileHashRecordSize) return FileHashOutcome::Legacy;
  const uint64_t record_at = length - kFooterSize - kFileHashRecordSize;
  auto record = file.read(record_at, kFileHashRecordSize);
  if (!record.ok()) return std::move(record).error();
  if (std::string_view(*record).substr(8) != kFileHashTag) return FileHashOutcome::Legacy;
  const uint64_t expected = decode_fixed64(record->data());
  XXH3_state_t* state = XXH3_createState();
  XXH3_64bits_reset(state);
  constexpr size_t kChunk = 1048576;
  std::string buf;
  for (uint64_t off = 0; off < record_at;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, record_at - off));
    auto st = file.read_into(off, n, &buf);
    if (!st.ok()) {
      XXH3_freeState(state);
      return std::move(st).error();
    }
    XXH3_64bits_update(state, buf.data(), n);
    off += n;
  }
  const uint64_t got = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return got == expected ? FileHashOutcome::Ok : FileHashOutcome::Corrupt;
}

}  // namespace corvane::engine::sst
