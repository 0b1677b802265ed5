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
#include "engine/sst/table.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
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
  }
  return 0;
}
