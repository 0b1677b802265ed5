#include "engine/sst/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <xxhash.h>

#include "engine/sst/block/index_block.h"
#include "engine/sst/iterator/two_level_iterator.h"
#include "engine/sst/table_builder.h"
#include "engine/sst/table_cache.h"
#include "metrics/families.h"
#include "sst_test_util.h"
#include "util/coding.h"

#include <fmt/format.h>

namespace corvane::engine::sst {
namespace {

using testing::BuildOptions;
using testing::Entries;
using testing::ScratchDir;
using testing::user_key;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::shared_ptr<Table> must_open(const std::string& path, uint64_t id = 1,
                                 std::shared_ptr<const FilterPolicy> policy = default_filter_policy(),
                                 std::shared_ptr<BlockCache> cache = std::make_shared<BlockCache>(8 << 20, 16)) {
  auto t = Table::open(id, path, std::move(cache), std::move(policy));
  EXPECT_TRUE(t.ok()) << t.error().to_string();
  return t.ok() ? *t : nullptr;
}

Entries sequential_entries(uint64_t n, size_t value_len = 100, uint64_t step = 1) {
  Entries e;
  e.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::string v(value_len, static_cast<char>('a' + i % 26));
    std::memcpy(v.data(), &i, std::min<size_t>(8, value_len));
    e.emplace_back(make_internal_key(user_key(i * step), 1000 + i, ValueType::Put), std::move(v));
  }
  return e;
}

// Every piece of a small table where the layout puts it.
TEST(TableLayout, PiecesAndHashRecord) {
  ScratchDir dir;
  std::string path = dir.file("000001.sst");
  auto meta = testing::build_table(path, 1, sequential_entries(3, 10));
  std::string bytes = read_all(path);
  ASSERT_EQ(meta.file_size, bytes.size());
  EXPECT_EQ(meta.num_entries, 3u);
  EXPECT_EQ(meta.smallest_key, make_internal_key(user_key(0), 1000, ValueType::Put));
  EXPECT_EQ(meta.largest_key, make_internal_key(user_key(2), 1002, ValueType::Put));
  EXPECT_EQ(meta.allowed_seeks, 1073741824);
  EXPECT_EQ(meta.file_type, FileType::Sst);

  std::string_view tail = std::string_view(bytes).substr(bytes.size() - 64);
  EXPECT_EQ(tail.substr(8, 8), "CRVNFH01");
  EXPECT_EQ(decode_fixed64(tail.data()), XXH3_64bits(bytes.data(), bytes.size() - 64));
  auto footer = Footer::decode(tail.substr(16));
  ASSERT_TRUE(footer.ok());
  // The index block's trailer ends right where the hash record starts.
  EXPECT_EQ(footer->index.offset + footer->index.size + 5, bytes.size() - 64);
  EXPECT_EQ(footer->metaindex.offset + footer->metaindex.size + 5, footer->index.offset);

  auto meta_block = Block::make(std::string(bytes.substr(footer->metaindex.offset, footer->metaindex.size)));
  ASSERT_TRUE(meta_block.ok());
  DataBlockIter it(*meta_block);
  std::vector<std::string> names;
  for (it.seek_to_first(); it.valid(); it.next()) names.emplace_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"filter.custom.BloomFilter", "properties"}));
  auto props = BlockHandle::decode_from(*(*meta_block)->get_exact("properties"));
  EXPECT_EQ(testing::hex(bytes.substr(props->offset, props->size)), "00 00 00 00 03 00 00 00 00 00 00");

  // Hash changes with any byte before the record, not with the record's tag or the footer.
  auto file = RandomAccessFile::open(path);
  EXPECT_EQ(*verify_sst_file_hash(**file, bytes.size()), FileHashOutcome::Ok);
  std::string tag_changed = bytes;
  tag_changed[bytes.size() - 60] ^= 1;  // inside the digest bytes: mismatch
  write_all(dir.file("x.sst"), tag_changed);
  EXPECT_EQ(*verify_sst_file_hash(**RandomAccessFile::open(dir.file("x.sst")), bytes.size()),
            FileHashOutcome::Corrupt);
  std::string footer_changed = bytes;
  footer_changed[bytes.size() - 10] ^= 1;
  write_all(dir.file("y.sst"), footer_changed);
  EXPECT_EQ(*verify_sst_file_hash(**RandomAccessFile::open(dir.file("y.sst")), bytes.size()), FileHashOutcome::Ok);
}

TEST(TableLayout, NoFilterPolicyMeansPropertiesOnly) {
  ScratchDir dir;
  BuildOptions opt;
  opt.filter = nullptr;
  std::string path = dir.file("000002.sst");
  testing::build_table(path, 2, sequential_entries(5, 10), opt);
  std::string bytes = read_all(path);
  auto footer = Footer::decode(std::string_view(bytes).substr(bytes.size() - 48));
  auto meta_block = Block::make(std::string(bytes.substr(footer->metaindex.offset, footer->metaindex.size)));
  DataBlockIter it(*meta_block);
  it.seek_to_first();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "properties");
  it.next();
  EXPECT_FALSE(it.valid());
  auto t = must_open(path);
  EXPECT_FALSE(t->has_filter());
  auto r = t->get(user_key(3));
  ASSERT_TRUE(r.ok() && r->has_value());
}

TEST(TableLayout, BzTwoSettingWritesUncompressedBlocks) {
  ScratchDir dir;
  BuildOptions opt;
  opt.compression = CompressionType::Bz2Compression;
  std::string path = dir.file("000003.sst");
  testing::build_table(path, 3, sequential_entries(500), opt);
  std::string bytes = read_all(path);
  auto footer = Footer::decode(std::string_view(bytes).substr(bytes.size() - 48));
  auto index = Block::make(std::string(bytes.substr(footer->index.offset, footer->index.size)));
  DataBlockIter it(*index);
  int blocks = 0;
  for (it.seek_to_first(); it.valid(); it.next(), ++blocks) {
    auto h = BlockHandle::decode_from(it.value());
    EXPECT_EQ(bytes[h->offset + h->size], 0);
  }
  EXPECT_GT(blocks, 1);
}

// Every data block carries the byte of the configured codec, also when the codec cannot shrink
// it (random values) and its output is longer than the contents; the entries read back.
TEST(TableLayout, DataBlocksKeepTheCodecByteWhenCompressionDoesNotShrink) {
  struct Case {
    CompressionType setting;
    uint8_t byte;
  } cases[] = {{CompressionType::SnappyCompression, 1},
               {CompressionType::ZlibCompression, 2},
               {CompressionType::Lz4Compression, 4},
               {CompressionType::ZstdCompression, 7}};
  uint64_t rng = 0x9e3779b97f4a7c15ull;
  Entries entries;
  for (uint64_t i = 0; i < 400; ++i) {
    std::string v(200, '\0');
    for (auto& c : v) {
      rng ^= rng << 13, rng ^= rng >> 7, rng ^= rng << 17;
      c = static_cast<char>(rng);
    }
    entries.emplace_back(make_internal_key(user_key(i), 10 + i, ValueType::Put), std::move(v));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    ScratchDir dir;
    BuildOptions opt;
    opt.compression = c.setting;
    std::string path = dir.file("000004.sst");
    testing::build_table(path, 4, entries, opt);
    std::string bytes = read_all(path);
    auto footer = Footer::decode(std::string_view(bytes).substr(bytes.size() - 48));
    ASSERT_TRUE(footer.ok());
    auto index = Block::make(std::string(bytes.substr(footer->index.offset, footer->index.size)));
    ASSERT_TRUE(index.ok());
    DataBlockIter it(*index);
    int blocks = 0;
    for (it.seek_to_first(); it.valid(); it.next(), ++blocks) {
      auto h = BlockHandle::decode_from(it.value());
      ASSERT_TRUE(h.ok());
      EXPECT_EQ(static_cast<uint8_t>(bytes[h->offset + h->size]), c.byte) << "block " << blocks;
    }
    EXPECT_GT(blocks, 1);
    auto t = must_open(path, 4);
    for (uint64_t i = 0; i < entries.size(); i += 37) {
      auto r = t->get(user_key(i));
      ASSERT_TRUE(r.ok() && r->has_value()) << i;
      EXPECT_EQ((*r)->second, entries[i].second);
    }
  }
}

TEST(TableBuilder, DuplicatesOrderAndEmpty) {
  ScratchDir dir;
  auto open_builder = [&](const std::string& name) {
    auto w = open_writable_file(dir.file(name), kTableWriteBuffer);
    return std::make_unique<TableBuilder>(9, std::move(*w), 4096, 16, nullptr, CompressionType::NoCompression);
  };
  auto b = open_builder("a.sst");
  std::string k5 = make_internal_key("k", 5, ValueType::Put), k4 = make_internal_key("k", 4, ValueType::Put);
  ASSERT_TRUE(b->add(k5, "v").ok());
  ASSERT_TRUE(b->add(k5, "v").ok());  // exact duplicate: dropped
  ASSERT_TRUE(b->add(k4, "old").ok());
  auto bad = b->add(k5, "v");  // same block, out of order
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), DbErrorKind::kInvalidKeyOrder);
  EXPECT_EQ(bad.error().to_string(), "Invalid key order: Keys must be added in order");
  auto r = std::move(*b).finish();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first.num_entries, 2u);

  auto e = open_builder("b.sst");
  auto empty = std::move(*e).finish();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), DbErrorKind::kEmptyTable);
  EXPECT_EQ(empty.error().detail(), "smallest key is none");
}

TEST(TableBuilder, OutOfOrderAcrossBlocks) {
  ScratchDir dir;
  auto w = open_writable_file(dir.file("c.sst"), kTableWriteBuffer);
  TableBuilder b(1, std::move(*w), 64, 16, nullptr, CompressionType::NoCompression);
  ASSERT_TRUE(b.add(make_internal_key("b", 1, ValueType::Put), std::string(100, 'x')).ok());  // closes the block
  auto bad = b.add(make_internal_key("a", 1, ValueType::Put), "y");
  EXPECT_EQ(bad.error().kind(), DbErrorKind::kInvalidKeyOrder);
}

TEST(TableBuilder, BlocksCloseAtTheSizeThreshold) {
  ScratchDir dir;
  BuildOptions opt;
  opt.block_size = 4096;
  opt.compression = CompressionType::NoCompression;
  std::string path = dir.file("000004.sst");
  auto entries = sequential_entries(400);
  testing::build_table(path, 4, entries, opt);
  auto t = must_open(path);
  DataBlockIter idx(t->index_block());
  size_t blocks = 0;
  for (idx.seek_to_first(); idx.valid(); idx.next()) {
    auto h = BlockHandle::decode_from(idx.value());
    if (blocks == 0) {
      // The first entry that brings the estimate to 4096 closes the block: at most one entry over.
      EXPECT_GE(h->size, 4096u);
      EXPECT_LT(h->size, 4096u + 150);
    }
    ++blocks;
  }
  EXPECT_GT(blocks, 5u);
}

class RoundTrip : public ::testing::TestWithParam<CompressionType> {};

TEST_P(RoundTrip, EveryEntryReadsBack) {
  const uint64_t n = testing::long_run() ? 1000000 : 20000;
  ScratchDir dir;
  BuildOptions opt;
  opt.compression = GetParam();
  std::string path = dir.file("000010.sst");
  auto entries = sequential_entries(n);
  auto meta = testing::build_table(path, 10, entries, opt);
  EXPECT_EQ(meta.num_entries, n);
  auto t = must_open(path, 10);

  TwoLevelIterator it(t);
  uint64_t i = 0;
  for (it.seek_to_first(); it.valid(); it.next(), ++i) {
    ASSERT_LT(i, n);
    ASSERT_EQ(it.key(), entries[i].first);
    ASSERT_EQ(it.value(), entries[i].second);
  }
  EXPECT_EQ(i, n);

  const uint64_t step = std::max<uint64_t>(1, n / 5000);
  for (uint64_t j = 0; j < n; j += step) {
    auto r = t->get(user_key(j));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_TRUE(r->has_value()) << j;
    EXPECT_EQ((*r)->first, ValueType::Put);
    ASSERT_EQ((*r)->second, entries[j].second);
  }
  std::vector<std::string> keys = {user_key(n - 1), user_key(0), "zzz", user_key(n / 2), ""};
  std::vector<std::string_view> views(keys.begin(), keys.end());
  auto multi = t->multi_get(views);
  ASSERT_TRUE(multi.ok());
  EXPECT_EQ((*multi)[0]->second, entries[n - 1].second);
  EXPECT_EQ((*multi)[1]->second, entries[0].second);
  EXPECT_FALSE((*multi)[2].has_value());
  EXPECT_EQ((*multi)[3]->second, entries[n / 2].second);
  EXPECT_FALSE((*multi)[4].has_value());
}

INSTANTIATE_TEST_SUITE_P(Compressions, RoundTrip,
                         ::testing::Values(CompressionType::NoCompression, CompressionType::SnappyCompression,
                                           CompressionType::ZlibCompression, CompressionType::Bz2Compression,
                                           CompressionType::Lz4Compression, CompressionType::ZstdCompression),
                         [](const auto& info) { return std::string(compression_name(info.param)); });

TEST(TableReader, FlippedDataByteFailsGetAndVerification) {
  ScratchDir dir;
  std::string path = dir.file("000011.sst");
  testing::build_table(path, 11, sequential_entries(1000));
  std::string bytes = read_all(path);
  auto t0 = must_open(path);
  auto h = IndexBlock::find_block(*t0->index_block(), user_key(500));
  ASSERT_TRUE(h.ok() && h->has_value());
  bytes[(*h)->offset + (*h)->size / 2] ^= 0x20;
  write_all(path, bytes);

  auto t = must_open(path, 12);
  auto r = t->get(user_key(500));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), DbErrorKind::kCorruption);
  EXPECT_EQ(r.error().detail().rfind(fmt::format("block CRC mismatch at offset {}: expected 0x", (*h)->offset), 0), 0u)
      << r.error().detail();
  EXPECT_TRUE(t->get(user_key(0)).ok());  // other blocks still read
  auto file = RandomAccessFile::open(path);
  EXPECT_EQ(*verify_sst_file_hash(**file, bytes.size()), FileHashOutcome::Corrupt);
}

TEST(TableReader, OpenFailures) {
  ScratchDir dir;
  std::string good_path = dir.file("good.sst");
  testing::build_table(good_path, 1, sequential_entries(10));
  std::string good = read_all(good_path);
  auto footer = *Footer::decode(std::string_view(good).substr(good.size() - 48));

  auto with_footer = [&](BlockHandle index) {
    std::string b = good.substr(0, good.size() - 48) + Footer::encode(footer.metaindex, index);
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"47 bytes", std::string(47, 'x'), "file too short to be an sstable"},
      {"48 zero bytes", std::string(48, '\0'), "bad sstable magic number"},
      {"index offset beyond file", with_footer({good.size() + 10, 5}),
       fmt::format("index block offset out of bounds: {} (file_len={})", good.size() + 10, good.size())},
      {"index end beyond file", with_footer({good.size() - 10, 50}),
       fmt::format("index block end out of bounds: offset={}, size=50, file_len={}", good.size() - 10, good.size())},
  };
  for (const auto& c : cases) {
    std::string p = dir.file("bad.sst");
    write_all(p, c.bytes);
    auto t = Table::open(1, p, nullptr, default_filter_policy());
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.error().kind(), DbErrorKind::kCorruption) << c.name;
    EXPECT_EQ(t.error().detail(), c.error) << c.name;
  }
  auto missing = Table::open(1, dir.file("absent.sst"), nullptr, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), DbErrorKind::kIo);
}

TEST(TableReader, FileWithoutHashRecordReadsNormally) {
  ScratchDir dir;
  std::string path = dir.file("000015.sst");
  auto entries = sequential_entries(50);
  testing::build_table(path, 15, entries);
  std::string bytes = read_all(path);
  // Drop the 16-byte record: the footer follows the index block's trailer directly.
  std::string legacy = bytes.substr(0, bytes.size() - 64) + bytes.substr(bytes.size() - 48);
  write_all(path, legacy);
  auto t = must_open(path, 15);
  auto r = t->get(user_key(7));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->second, entries[7].second);
  EXPECT_EQ(*verify_sst_file_hash(**RandomAccessFile::open(path), legacy.size()), FileHashOutcome::Legacy);
  write_all(path, std::string(40, 'x'));
  EXPECT_EQ(*verify_sst_file_hash(**RandomAccessFile::open(path), 40), FileHashOutcome::Legacy);
}

TEST(TableReader, UnknownCompressionByteWithValidCrc) {
  ScratchDir dir;
  std::string path = dir.file("000013.sst");
  BuildOptions opt;
  opt.compression = CompressionType::NoCompression;
  testing::build_table(path, 13, sequential_entries(10), opt);
  std::string bytes = read_all(path);
  auto t0 = must_open(path);
  auto h = **IndexBlock::find_block(*t0->index_block(), user_key(0));
  std::string trailer = block_trailer(bytes.substr(h.offset, h.size), 3);
  bytes.replace(h.offset + h.size, 5, trailer);
  write_all(path, bytes);
  auto r = must_open(path, 14)->get(user_key(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().detail(), "unknown compression type byte: 0x03");
}

// A filter policy under another name, to test filter lookup by name.
class NamedPolicy final : public FilterPolicy {
 public:
  explicit NamedPolicy(std::string name) : name_(std::move(name)) {}
  std::string debug_string() const override { return "NamedPolicy"; }
  std::string_view name() const override { return name_; }
  std::string create_filter(const std::vector<std::string_view>& keys) const override {
    return inner_.create_filter(keys);
  }
  bool key_may_match(std::string_view key, std::string_view filter) const override {
    return inner_.key_may_match(key, filter);
  }

 private:
  std::string name_;
  BloomFilterPolicy inner_{10};
};

TEST(TableReader, FilterFoundByNameOrLegacyName) {
  ScratchDir dir;
  struct Case {
    std::string written_as;
    bool want_filter;
  } cases[] = {{"custom.BloomFilter", true}, {"bloomfilter", true}, {"other.Policy", false}};
  for (const auto& c : cases) {
    BuildOptions opt;
    opt.filter = std::make_shared<NamedPolicy>(c.written_as);
    std::string path = dir.file("f.sst");
    testing::build_table(path, 1, sequential_entries(100, 10, 2), opt);
    auto t = must_open(path, 1, default_filter_policy());
    EXPECT_EQ(t->has_filter(), c.want_filter) << c.written_as;
    EXPECT_FALSE(must_open(path, 1, nullptr)->has_filter());
  }
}

TEST(TableReader, BloomFilterKeepsAbsentKeysAwayFromDataBlocks) {
  const uint64_t n = 100000;
  ScratchDir dir;
  std::string path = dir.file("000020.sst");
  testing::build_table(path, 20, sequential_entries(n, 20, 2));  // even user keys only
  auto t = must_open(path, 20, default_filter_policy(), nullptr);
  uint64_t present_reads_before = t->data_block_reads();
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(t->get(user_key(i * 2))->has_value());
  EXPECT_EQ(t->data_block_reads() - present_reads_before, 1000u);

  uint64_t before = t->data_block_reads();
  uint64_t found = 0;
  for (uint64_t i = 0; i < n; ++i) {
    auto r = t->get(user_key(i * 2 + 1));  // odd keys: absent, yet inside the table's range
    ASSERT_TRUE(r.ok());
    found += r->has_value();
  }
  EXPECT_EQ(found, 0u);
  const double fp_rate = static_cast<double>(t->data_block_reads() - before) / static_cast<double>(n);
  RecordProperty("bloom_false_positive_rate", std::to_string(fp_rate));
  EXPECT_LE(fp_rate, 0.015);

  // Beyond the last key: no data block at all.
  before = t->data_block_reads();
  EXPECT_FALSE(t->get("zzzz")->has_value());
  EXPECT_EQ(t->data_block_reads(), before);
}

TEST(TableReader, BlockCacheServesRepeatedReads) {
  ScratchDir dir;
  std::string path = dir.file("000021.sst");
  testing::build_table(path, 21, sequential_entries(100));
  auto cache = std::make_shared<BlockCache>(1 << 20, 4);
  auto t = must_open(path, 21, default_filter_policy(), cache);
  ASSERT_TRUE(t->get(user_key(5))->has_value());
  uint64_t reads = t->data_block_reads();
  ASSERT_TRUE(t->get(user_key(6))->has_value());
  EXPECT_EQ(t->data_block_reads(), reads);
  EXPECT_GT(cache->total_usage(), 0u);
}

TEST(TableReader, ConcurrentReadersShareTablesAndASmallCache) {
  ScratchDir dir;
  for (uint64_t n = 1; n <= 3; ++n) testing::build_table(dir.file(table_file_name(n, false)), n, sequential_entries(3000));
  // A cache far smaller than the data keeps evicting while readers hold blocks.
  TableCache tables(dir.path().string(), std::make_shared<BlockCache>(64 << 10, 4), default_filter_policy(), 2);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        uint64_t number = 1 + (i + t) % 3;
        auto table = tables.find_table_by_number(number);
        if (!table.ok()) {
          ++failures;
          continue;
        }
        uint64_t k = (i * 7919 + t) % 3000;
        auto r = (*table)->get(user_key(k));
        if (!r.ok() || !r->has_value() || (*r)->second.compare(0, 8, std::string(reinterpret_cast<char*>(&k), 8)) != 0) {
          ++failures;
        }
        if (i % 50 == 0) {
          TwoLevelIterator it(*table);
          int n = 0;
          for (it.seek_to_first(); it.valid() && n < 500; it.next()) ++n;
          if (n != 500) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(tables.size(), 2u);
}

TEST(TableReader, ReadaheadWindowsGrowAndCountWaste) {
  ScratchDir dir;
  std::string path = dir.file("000022.sst");
  BuildOptions opt;
  opt.compression = CompressionType::NoCompression;
  opt.block_size = 1024;
  opt.restart_interval = 1;  // whole keys everywhere: equal-sized blocks
  testing::build_table(path, 22, sequential_entries(2000), opt);
  auto t = must_open(path, 22, nullptr, nullptr);
  std::vector<BlockHandle> handles;
  DataBlockIter idx(t->index_block());
  for (idx.seek_to_first(); idx.valid(); idx.next()) handles.push_back(*BlockHandle::decode_from(idx.value()));
  ASSERT_GT(handles.size(), 14u);
  ASSERT_EQ(handles[0].size, handles[11].size);  // equal-sized blocks
  auto& windows = metrics::sst_readahead_window_reads_total().get();
  auto& served = metrics::sst_readahead_blocks_served_total().get();
  auto& wasted = metrics::sst_readahead_bytes_wasted_total().get();
  double w0 = windows.value(), s0 = served.value(), x0 = wasted.value();

  ReadaheadState st(1 << 30);
  const uint64_t L = handles[0].size + 5;
  struct Step {
    size_t block;
    double windows, served;
  } steps[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 2, 1}, {4, 2, 2}, {10, 2, 8}};
  size_t next_block = 0;
  for (const auto& s : steps) {
    for (; next_block <= s.block; ++next_block) ASSERT_TRUE(t->read_block_readahead(handles[next_block], st).ok());
    EXPECT_EQ(windows.value() - w0, s.windows) << "after block " << s.block;
    EXPECT_EQ(served.value() - s0, s.served) << "after block " << s.block;
  }
  EXPECT_EQ(st.window_len, 8 * L);
  EXPECT_EQ(st.unserved, 0u);
  // Block 11 needs a new window (2^11 blocks, cut at the end of the file); a jump back wastes
  // the rest of it.
  ASSERT_TRUE(t->read_block_readahead(handles[11], st).ok());
  ASSERT_TRUE(t->read_block_readahead(handles[0], st).ok());
  EXPECT_EQ(wasted.value() - x0, static_cast<double>(t->file_len() - handles[11].offset - L));
  EXPECT_EQ(st.run, 0);
}

}  // namespace
}  // namespace corvane::engine::sst
