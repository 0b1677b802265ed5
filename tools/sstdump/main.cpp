// sstdump: builds a table file from key/value lines and prints the pieces of a table file.
//
//   sstdump build <out.sst> [--compression none|snappy|zlib|bz2|lz4|zstd] [--block-size N]
//                 [--restart-interval N] [--no-filter] < lines
//       Each input line is "<key><TAB><value>" (a line without a TAB is a key with an empty
//       value). Keys are sorted; a key given twice keeps both versions, the later line newer.
//   sstdump dump <file.sst> [--no-blocks] [--max-entries N]
//       Prints the footer, the file-hash record, the metaindex, the properties, the index and
//       (unless --no-blocks) every data block with its entries.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/log/file.h"
#include "engine/mem/internal_key.h"
#include "engine/sst/block/block.h"
#include "engine/sst/block/filter.h"
#include "engine/sst/format.h"
#include "engine/sst/table.h"
#include "engine/sst/table_builder.h"
#include "util/coding.h"

using namespace corvane;
using namespace corvane::engine;
using namespace corvane::engine::sst;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage:\n"
               "  sstdump build <out.sst> [--compression none|snappy|zlib|bz2|lz4|zstd] [--block-size N]\n"
               "                [--restart-interval N] [--no-filter] < key<TAB>value lines\n"
               "  sstdump dump <file.sst> [--no-blocks] [--max-entries N]\n");
  return 2;
}

std::string printable(std::string_view s, size_t max = 64) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (s.size() > max) out += fmt::format("...({} bytes)", s.size());
  return out;
}

std::string hex_bytes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out.push_back(i % 16 == 0 ? '\n' : ' ');
    out += fmt::format("{:02x}", static_cast<unsigned char>(s[i]));
  }
  return out;
}

std::string describe_key(std::string_view key) {
  auto p = parse_internal_key(key);
  if (!p.ok()) return fmt::format("'{}' (not an internal key)", printable(key));
  static const char* kTypes[] = {"Put", "Delete", "Merge", "PutWithTTL"};
  return fmt::format("'{}' seq={} type={}", printable(p->user_key), p->sequence,
                     kTypes[static_cast<int>(p->type)]);
}

int build(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string out = argv[2];
  CompressionType compression = CompressionType::Lz4Compression;
  uint32_t block_size = kDefaultBlockSize, restart = kDefaultRestartInterval;
  bool filter = true;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--compression" && i + 1 < argc) {
      if (!parse_compression(argv[++i], &compression)) return usage();
    } else if (a == "--block-size" && i + 1 < argc) {
      block_size = static_cast<uint32_t>(std::stoul(argv[++i]));
    } else if (a == "--restart-interval" && i + 1 < argc) {
      restart = static_cast<uint32_t>(std::stoul(argv[++i]));
    } else if (a == "--no-filter") {
      filter = false;
    } else {
      return usage();
    }
  }
  std::vector<std::pair<std::string, std::string>> entries;
  std::string line;
  uint64_t seq = 0;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto tab = line.find('\t');
    std::string key = line.substr(0, tab), value = tab == std::string::npos ? "" : line.substr(tab + 1);
    if (++seq > kMaxSequence) break;
    entries.emplace_back(make_internal_key(key, seq, ValueType::Put), std::move(value));
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return compare_internal_keys(a.first, b.first) < 0; });
  std::string tmp = out + ".tmp";
  auto w = open_writable_file(tmp, kTableWriteBuffer);
  if (!w.ok()) {
    std::fprintf(stderr, "sstdump: %s\n", std::string(w.status().message()).c_str());
    return 1;
  }
  std::unique_ptr<FilterBlockBuilder> fb;
  if (filter) fb = std::make_unique<FilterBlockBuilder>(default_filter_policy());
  TableBuilder b(1, std::move(*w), block_size, restart, std::move(fb), compression);
  for (const auto& [k, v] : entries) {
    auto st = b.add(k, v);
    if (!st.ok()) {
      std::fprintf(stderr, "sstdump: %s\n", st.error().to_string().c_str());
      return 1;
    }
  }
  auto r = std::move(b).finish();
  if (!r.ok()) {
    std::fprintf(stderr, "sstdump: %s\n", r.error().to_string().c_str());
    std::remove(tmp.c_str());
    return 1;
  }
  auto& [meta, writer] = *r;
  if (!writer->flush().ok()) return 1;
  auto st = atomic_write::commit(*writer, tmp, out);
  if (!st.ok()) {
    std::fprintf(stderr, "sstdump: %s\n", st.error().to_string().c_str());
    return 1;
  }
  std::printf("wrote %s: %llu entries, %llu bytes, compression %s\n", out.c_str(),
              static_cast<unsigned long long>(meta.num_entries), static_cast<unsigned long long>(meta.file_size),
              std::string(compression_name(compression)).c_str());
  return 0;
}

int fail(const DbError& e) {
  std::fprintf(stderr, "sstdump: %s\n", e.to_string().c_str());
  return 1;
}

int dump(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string path = argv[2];
  bool blocks = true;
  size_t max_entries = SIZE_MAX;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-blocks") {
      blocks = false;
    } else if (a == "--max-entries" && i + 1 < argc) {
      max_entries = std::stoul(argv[++i]);
    } else {
      return usage();
    }
  }
  auto file = RandomAccessFile::open(path);
  if (!file.ok()) return fail(file.error());
  auto len = (*file)->size();
  if (!len.ok()) return fail(len.error());
  std::printf("file %s: %llu bytes\n", path.c_str(), static_cast<unsigned long long>(*len));
  if (*len >= 64) {
    auto tail = (*file)->read(*len - 64, 64);
    if (tail.ok()) std::printf("last 64 bytes:\n%s\n", hex_bytes(*tail).c_str());
  }
  auto footer = read_footer(**file, *len);
  if (!footer.ok()) return fail(footer.error());
  std::printf("\n[footer]\n  metaindex offset=%llu size=%llu\n  index     offset=%llu size=%llu\n  magic 0x%016llx\n",
              static_cast<unsigned long long>(footer->metaindex.offset),
              static_cast<unsigned long long>(footer->metaindex.size),
              static_cast<unsigned long long>(footer->index.offset), static_cast<unsigned long long>(footer->index.size),
              static_cast<unsigned long long>(kTableMagic));
  auto hash = verify_sst_file_hash(**file, *len);
  if (*len >= 64) {
    auto rec = (*file)->read(*len - 64, 16);
    if (rec.ok()) {
      std::printf("\n[file-hash record]\n  tag '%s' digest 0x%016llx: %s\n", printable(std::string_view(*rec).substr(8)).c_str(),
                  static_cast<unsigned long long>(decode_fixed64(rec->data())),
                  !hash.ok() ? hash.error().to_string().c_str()
                  : *hash == FileHashOutcome::Ok ? "matches"
                  : *hash == FileHashOutcome::Legacy ? "no record (legacy)"
                                                       : "DOES NOT MATCH (corrupt)");
    }
  }

  auto meta_contents = read_block_contents(**file, footer->metaindex);
  if (!meta_contents.ok()) return fail(meta_contents.error());
  auto meta = Block::make(std::move(*meta_contents));
  if (!meta.ok()) return fail(meta.error());
  std::printf("\n[metaindex]\n");
  DataBlockIter mi(*meta);
  for (mi.seek_to_first(); mi.valid(); mi.next()) {
    auto h = BlockHandle::decode_from(mi.value());
    std::printf("  %s -> offset=%llu size=%llu\n", printable(mi.key()).c_str(),
                h.ok() ? static_cast<unsigned long long>(h->offset) : 0ull,
                h.ok() ? static_cast<unsigned long long>(h->size) : 0ull);
    if (h.ok() && mi.key() == kPropertiesKey) {
      auto props = read_block_contents(**file, *h);
      if (props.ok() && props->size() >= 5) {
        std::string_view in = std::string_view(*props).substr(4);
        auto entries = get_varint64(&in);
        std::printf("  [properties] entries=%llu raw: %s\n", static_cast<unsigned long long>(entries.value_or(0)),
                    hex_bytes(*props).c_str());
      }
    }
  }

  auto index_contents = read_block_contents(**file, footer->index);
  if (!index_contents.ok()) return fail(index_contents.error());
  auto index = Block::make(std::move(*index_contents));
  if (!index.ok()) return fail(index.error());
  std::printf("\n[index]\n");
  std::vector<BlockHandle> handles;
  DataBlockIter ii(*index);
  for (ii.seek_to_first(); ii.valid(); ii.next()) {
    auto h = BlockHandle::decode_from(ii.value());
    if (!h.ok()) return fail(h.error());
    handles.push_back(*h);
    std::printf("  %s -> offset=%llu size=%llu\n", describe_key(ii.key()).c_str(),
                static_cast<unsigned long long>(h->offset), static_cast<unsigned long long>(h->size));
  }
  if (!blocks) return 0;
  int rc = 0;
  for (size_t bi = 0; bi < handles.size(); ++bi) {
    const auto& h = handles[bi];
    auto raw = (*file)->read(h.offset, h.size + kBlockTrailerSize);
    uint8_t type = raw.ok() ? static_cast<uint8_t>((*raw)[h.size]) : 0;
    std::printf("\n[data block %zu] offset=%llu stored=%llu type=%u\n", bi, static_cast<unsigned long long>(h.offset),
                static_cast<unsigned long long>(h.size), type);
    auto contents = read_block_contents(**file, h);
    if (!contents.ok()) {
      std::printf("  ERROR %s\n", contents.error().to_string().c_str());
      rc = 1;
      continue;
    }
    auto block = Block::make(std::move(*contents));
    if (!block.ok()) {
      std::printf("  ERROR %s\n", block.error().to_string().c_str());
      rc = 1;
      continue;
    }
    std::printf("  contents=%zu bytes restarts=%u\n", (*block)->size(), (*block)->restart_count());
    DataBlockIter it(*block);
    size_t n = 0;
    for (it.seek_to_first(); it.valid() && n < max_entries; it.next(), ++n) {
      std::printf("  %s => '%s'\n", describe_key(it.key()).c_str(), printable(it.value()).c_str());
    }
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "build") return build(argc, argv);
  if (cmd == "dump") return dump(argc, argv);
  return usage();
}
