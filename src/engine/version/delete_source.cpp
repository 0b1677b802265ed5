#include "engine/version/delete_source.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <zlib.h>

#include "engine/sst/atomic_write.h"
#include "util/coding.h"

namespace corvane::engine::version {

namespace {
bool less(uint32_t sa, uint64_t ia, uint32_t sb, uint64_t ib) { return sa != sb ? sa < sb : ia < ib; }

uint32_t crc32_ieee(std::string_view data) {
  uLong c = crc32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}
}  // namespace

void DeleteSource::insert(std::optional<uint32_t> sub_index, uint64_t id) {
  uint32_t sub = sub_index ? *sub_index + 1 : 0;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), 0, [&](const DeleteSourceEntry& e, int) {
    return less(e.sub, e.id, sub, id);
  });
  if (it != entries_.end() && it->sub == sub && it->id == id) return;
  entries_.insert(it, DeleteSourceEntry(id, sub, 0));
}

size_t DeleteSource::prune() {
  size_t before = entries_.size();
  std::erase_if(entries_, [&](const DeleteSourceEntry& e) {
    uint8_t f = e.flags.load(std::memory_order_acquire);
    return graph_cf_ ? (f & 3) == 3 : (f & 2) != 0;
  });
  return before - entries_.size();
}

std::string DeleteSource::encode() const {
  bool v2 = std::any_of(entries_.begin(), entries_.end(), [](const DeleteSourceEntry& e) { return e.sub != 0; });
  std::string out;
  out.reserve(16 + entries_.size() * (v2 ? 13 : 9));
  put_fixed32(&out, kDeleteSourceMagic);
  put_fixed32(&out, v2 ? 2 : 1);
  put_fixed32(&out, static_cast<uint32_t>(entries_.size()));
  for (const auto& e : entries_) {
    if (v2) put_fixed32(&out, e.sub);
    put_fixed64(&out, e.id);
    out.push_back(static_cast<char>(e.flags.load(std::memory_order_acquire)));
  }
  put_fixed32(&out, crc32_ieee(out));
  return out;
}

DbResult<DeleteSource> DeleteSource::decode(std::string_view b) {
  size_t len = b.size();
  if (len < 16) return DbError::corruption(fmt::format("delete source too short: {} bytes", len));
  if (decode_fixed32(b.data()) != kDeleteSourceMagic) return DbError::corruption("delete source bad magic");
  uint32_t version = decode_fixed32(b.data() + 4);
  if (version != 1 && version != 2)
    return DbError::corruption(fmt::format("delete source unsupported version {}", version));
  uint32_t count = decode_fixed32(b.data() + 8);
  uint64_t esize = version == 2 ? 13 : 9;
  if (uint64_t{len} != 16 + uint64_t{count} * esize)
    return DbError::corruption(fmt::format("delete source length mismatch: count={} buf={}", count, len));
  if (decode_fixed32(b.data() + len - 4) != crc32_ieee(b.substr(0, len - 4)))
    return DbError::corruption("delete source crc mismatch");
  DeleteSource ds;
  ds.entries_.reserve(count);
  const char* p = b.data() + 12;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t sub = 0;
    if (version == 2) {
      sub = decode_fixed32(p);
      p += 4;
    }
    uint64_t id = decode_fixed64(p);
    uint8_t flags = static_cast<uint8_t>(p[8]);
    p += 9;
    if (!ds.entries_.empty() && !less(ds.entries_.back().sub, ds.entries_.back().id, sub, id))
      return DbError::corruption("delete source ids not strictly ascending");
    ds.entries_.emplace_back(id, sub, flags);
  }
  return ds;
}

std::vector<uint64_t> DeleteSource::ids_of_sub(uint32_t sub_code) const {
  std::vector<uint64_t> out;
  for (const auto& e : entries_)
    if (e.sub == sub_code) out.push_back(e.id);
  return out;
}

bool DeleteSource::mark(uint32_t sub_code, uint64_t id, uint8_t bits) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), 0, [&](const DeleteSourceEntry& e, int) {
    return less(e.sub, e.id, sub_code, id);
  });
  if (it == entries_.end() || it->sub != sub_code || it->id != id) return false;
  it->flags.fetch_or(bits, std::memory_order_acq_rel);
  return true;
}

std::string delete_source_file_name(uint64_t generation) { return fmt::format("{:06}.del", generation); }

std::string delete_source_path(const std::string& sst_dir, uint64_t generation,
                               const std::optional<std::string>& cf_dir) {
  std::filesystem::path p(sst_dir);
  if (cf_dir) p /= *cf_dir;
  return (p / delete_source_file_name(generation)).string();
}

std::string locate_delete_source_file(const std::string& sst_dir, uint64_t generation,
                                      const std::optional<std::string>& cf_dir) {
  std::string in_cf = delete_source_path(sst_dir, generation, cf_dir);
  if (!cf_dir) return in_cf;
  std::error_code ec;
  if (std::filesystem::exists(in_cf, ec)) return in_cf;
  std::string flat = delete_source_path(sst_dir, generation, std::nullopt);
  if (std::filesystem::exists(flat, ec)) return flat;
  return in_cf;
}

DbStatus write_delete_source(const std::string& sst_dir, uint64_t generation, const std::optional<std::string>& cf_dir,
                             const DeleteSource& set) {
  std::string path = delete_source_path(sst_dir, generation, cf_dir);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return DbError::io(ec, fmt::format("create directory for {}", path));
  return sst::atomic_write::write_file(path, set.encode());
}

}  // namespace corvane::engine::version
