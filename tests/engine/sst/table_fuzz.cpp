// Fuzzes the decoders of table files: blocks and their iterators, index lookups, filter blocks,
// footers, block contents, and (through a scratch file) whole tables opened and scanned.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/sst/block/block.h"
#include "engine/sst/block/filter.h"
#include "engine/sst/block/index_block.h"
#include "engine/sst/format.h"
#include "engine/sst/iterator/two_level_iterator.h"
#include "engine/log/file.h"
#include "engine/mem/internal_key.h"
#include "engine/sst/table.h"
#include "engine/sst/table_builder.h"

#include <memory>
#include <vector>

using namespace corvane::engine::sst;

namespace {

void exercise_block(std::string contents) {
  auto b = Block::make(std::move(contents));
  if (!b.ok()) return;
  DataBlockIter it(*b);
  size_t n = 0;
  for (it.seek_to_first(); it.valid() && n < 10000; it.next(), ++n) {
    (void)it.key().size();
    (void)it.value().size();
  }
  for (std::string_view target : {std::string_view(""), std::string_view("m"), std::string_view("key\0\0\0\0\0\0\0\0", 11)}) {
    it.seek(target);
    (void)(*b)->get_user_key(target);
    (void)(*b)->get_exact(target);
    (void)IndexBlock::find_block(**b, target);
  }
}

void exercise_table(std::string_view data) {
  static const std::string path = "/tmp/corvane_table_fuzz_" + std::to_string(::getpid()) + ".sst";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  auto t = Table::open(1, path, std::make_shared<BlockCache>(1 << 16, 2), default_filter_policy());
  if (!t.ok()) return;
  (void)(*t)->get("key");
  (void)(*t)->multi_get({"a", "key", "z"});
  TwoLevelIterator it(*t, std::optional<uint64_t>(1 << 16));
  size_t n = 0;
  for (it.seek_to_first(); it.valid() && n < 10000; it.next(), ++n) {
  }
}

// A small valid table (two data blocks, a filter), built once in memory.
const std::string& valid_table() {
  static const std::string bytes = [] {
    auto out = std::make_shared<std::string>();
    TableBuilder b(1, std::make_unique<corvane::engine::StringWritableFile>(out), 256, 4,
                   std::make_unique<FilterBlockBuilder>(default_filter_policy()), CompressionType::NoCompression);
    for (int i = 0; i < 40; ++i) {
      std::string k = "key" + std::to_string(100 + i);
      (void)b.add(corvane::engine::make_internal_key(k, 100 - i, corvane::engine::ValueType::Put), "value" + k);
    }
    (void)std::move(b).finish();
    return *out;
  }();
  return bytes;
}

// Applies (offset, byte) patches from the input to the valid table; with the flag byte set,
// every block trailer is recomputed so that the patched contents get past the checksums.
std::string patched_table(std::string_view in) {
  std::string t = valid_table();
  if (in.empty()) return t;
  const bool fix_crcs = (in[0] & 1) != 0;
  in.remove_prefix(1);
  for (size_t i = 0; i + 3 <= in.size(); i += 3) {
    size_t off = (static_cast<unsigned char>(in[i]) | (static_cast<unsigned char>(in[i + 1]) << 8)) % t.size();
    t[off] = in[i + 2];
  }
  if (fix_crcs) {
    auto footer = Footer::decode(std::string_view(t).substr(t.size() - kFooterSize));
    if (footer.ok()) {
      // Data blocks: walk the original index (patches may have broken the copy in the file).
      const std::string& orig = valid_table();
      auto of = *Footer::decode(std::string_view(orig).substr(orig.size() - kFooterSize));
      auto index = Block::make(orig.substr(of.index.offset, of.index.size));
      std::vector<BlockHandle> handles = {of.metaindex, of.index};
      if (index.ok()) {
        DataBlockIter it(*index);
        for (it.seek_to_first(); it.valid(); it.next()) {
          auto h = BlockHandle::decode_from(it.value());
          if (h.ok()) handles.push_back(*h);
        }
      }
      for (const auto& h : handles) {
        if (h.offset + h.size + kBlockTrailerSize > t.size()) continue;
        std::string trailer = block_trailer(std::string_view(t).substr(h.offset, h.size), static_cast<uint8_t>(t[h.offset + h.size]));
        t.replace(h.offset + h.size, kBlockTrailerSize, trailer);
      }
    }
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      exercise_block(std::string(in));
      break;
    case 1: {
      auto r = FilterBlockReader::make(default_filter_policy(), std::string(in));
      if (r.ok()) {
        for (uint64_t off : {0ull, 2048ull, 4100ull, 1ull << 40}) (void)(*r)->key_may_match(off, "key");
      }
      (void)BloomFilterPolicy().key_may_match("key", in);
      break;
    }
    case 2:
      (void)Footer::decode(in);
      (void)BlockHandle::decode_from(in);
      break;
    case 3:
      if (in.size() >= kBlockTrailerSize) {
        auto c = decode_block_contents(in, in.size() - kBlockTrailerSize, 0);
        if (c.ok()) exercise_block(std::move(*c));
      }
      break;
    case 4:
      exercise_table(in);
      break;
    case 5:
      exercise_table(patched_table(in));
      break;
  }
  return 0;
}
