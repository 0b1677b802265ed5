#include "metadata/snapshot_store.h"
#include "io/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "metadata/snapshot_codec.h"
#include "util/coding.h"
#include "util/env.h"
#include "util/logging.h"

namespace corvane::metadata {

namespace {
spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> l = util::logger("corvane::metadata::store");
  return *l;
}
}  // namespace

namespace fs = std::filesystem;

namespace {

uint32_t crc32_of(std::string_view s) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes uInt lengths; feed large buffers in pieces.
  size_t off = 0;
  while (off < s.size()) {
    size_t n = std::min<size_t>(s.size() - off, 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(s.data() + off), static_cast<uInt>(n));
    off += n;
  }
  return static_cast<uint32_t>(c);
}

Status errno_status(const std::string& what) { return absl::InternalError(fmt::format("{}: {}", what, std::strerror(errno))); }

Result<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return absl::InternalError(fmt::format("open failed: {}", std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return absl::InternalError("read failed");
  return data;
}

Status write_all_and_sync(const fs::path& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_status(fmt::format("create {}", p.string()));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      Status st = errno_status(fmt::format("write {}", p.string()));
      ::close(fd);
      return st;
    }
    off += static_cast<size_t>(w);
  }
  if (Status st = io::sync_all(fd, p.string()); !st.ok()) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return errno_status(fmt::format("close {}", p.string()));
  return absl::OkStatus();
}

Status sync_dir(const fs::path& dir) {
  return io::sync_dir(dir.string());
}

}  // namespace

std::string metadata_snapshot_file_name(uint64_t index) { return fmt::format("snapshot_{:020}.bin", index); }

std::optional<uint64_t> parse_metadata_snapshot_file_name(std::string_view name) {
  constexpr std::string_view pre = "snapshot_", suf = ".bin";
  if (name.size() < pre.size() + suf.size() || name.substr(0, pre.size()) != pre ||
      name.substr(name.size() - suf.size()) != suf)
    return std::nullopt;
  return util::parse_u64(name.substr(pre.size(), name.size() - pre.size() - suf.size()));
}

std::string frame_metadata_snapshot(uint32_t version, uint64_t index, uint64_t term, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 36);
  out += "MQSN";
  put_fixed32(&out, version);
  put_fixed64(&out, index);
  put_fixed64(&out, term);
  put_fixed64(&out, payload.size());
  out.append(payload);
  put_fixed32(&out, crc32_of(out));
  return out;
}

Result<ParsedMetadataSnapshot> parse_metadata_snapshot(std::string_view image) {
  if (image.size() < 36) return absl::DataLossError(fmt::format("snapshot too small: {} bytes", image.size()));
  if (image.substr(0, 4) != "MQSN") return absl::DataLossError("bad snapshot magic");
  uint32_t version = decode_fixed32(image.data() + 4);
  if (version != 1 && version != 2) return absl::DataLossError(fmt::format("unsupported snapshot version: {}", version));
  uint64_t len = decode_fixed64(image.data() + 24);
  if (len > UINT64_MAX - 36 || len + 36 != image.size())
    return absl::DataLossError(
        fmt::format("snapshot size mismatch: expected {}, got {}", len + 36, image.size()));
  uint32_t stored = decode_fixed32(image.data() + 32 + len);
  uint32_t computed = crc32_of(image.substr(0, 32 + len));
  if (stored != computed)
    return absl::DataLossError(fmt::format("snapshot CRC mismatch: stored={:#x}, computed={:#x}", stored, computed));
  ParsedMetadataSnapshot p;
  p.index = decode_fixed64(image.data() + 8);
  p.term = decode_fixed64(image.data() + 16);
  p.version = version;
  p.payload = image.substr(32, len);
  return p;
}

void normalize_loaded_state(MetadataState& st) {
  if (!st.namespaces.count("system")) {
    NamespaceMeta ns;
    ns.name = "system";
    st.namespaces.emplace("system", ns);
  }
  if (!st.databases.count(DbKey{"system", "default"})) {
    DatabaseMeta db;
    db.namespace_ = "system";
    db.name = "default";
    st.databases.emplace(DbKey{"system", "default"}, db);
  }
  for (auto& [name, cf] : st.column_families) {
    if (cf.namespace_.empty()) {
      auto [ns, db] = cf_scope_from_name(name);
      cf.namespace_ = ns;
      cf.database = db;
    }
    if (cf.cf_type != 2) cf.cf_type = cf.namespace_ == "system" ? 0 : 1;
  }
  // Counters lie above every id in use, so fresh ids never collide with loaded records.
  st.next_cf_id = next_free_cf_id(st);
  uint64_t nb = std::max<uint64_t>(st.next_branch_id, 1);
  for (const auto& [id, b] : st.branches)
    if (id != UINT64_MAX) nb = std::max(nb, id + 1);
  st.next_branch_id = nb;
  uint64_t nw = std::max<uint64_t>(st.next_watch_id, 1);
  for (const auto& [id, w] : st.watches)
    if (id != UINT64_MAX) nw = std::max(nw, id + 1);
  st.next_watch_id = nw;
}

Result<std::shared_ptr<FileMetadataSnapshotStore>> open_metadata_snapshot_store(const fs::path& data_dir) {
  fs::path dir = data_dir / "metadata";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return absl::InternalError(fmt::format("create {}: {}", dir.string(), ec.message()));
  return std::make_shared<FileMetadataSnapshotStore>(dir);
}

Result<std::vector<std::pair<uint64_t, fs::path>>> FileMetadataSnapshotStore::list_metadata_snapshots() const {
  std::vector<std::pair<uint64_t, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return absl::InternalError(fmt::format("list {}: {}", dir_.string(), ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto idx = parse_metadata_snapshot_file_name(it->path().filename().string());
    if (idx) out.emplace_back(*idx, it->path());
  }
  if (ec) return absl::InternalError(fmt::format("list {}: {}", dir_.string(), ec.message()));
  // Two names with the same number keep directory order.
  std::vector<size_t> order(out.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return out[a].first != out[b].first ? out[a].first < out[b].first : a < b;
  });
  std::vector<std::pair<uint64_t, fs::path>> sorted;
  sorted.reserve(out.size());
  for (size_t k : order) sorted.push_back(std::move(out[k]));
  return sorted;
}

Status FileMetadataSnapshotStore::save_metadata_snapshot(uint64_t index, uint64_t term, const MetadataState& state) {
  std::string payload = encode_metadata_state_msgpack(state);
  std::string frame = frame_metadata_snapshot(2, index, term, payload);
  fs::path final_path = dir_ / metadata_snapshot_file_name(index);
  fs::path tmp_path = final_path;
  tmp_path.replace_extension(".tmp");
  CORVANE_RETURN_IF_ERROR(write_all_and_sync(tmp_path, frame));
  std::error_code ec;
  fs::rename(tmp_path, final_path, ec);
  if (ec) return absl::InternalError(fmt::format("rename {}: {}", tmp_path.string(), ec.message()));
  CORVANE_RETURN_IF_ERROR(sync_dir(dir_));
  log().info("[metadata store] saved snapshot at index={}, term={}, size={}", index, term, frame.size());
  auto listed = list_metadata_snapshots();
  if (listed.ok() && listed->size() > 2) {
    for (size_t k = 0; k + 2 < listed->size(); ++k) fs::remove((*listed)[k].second, ec);
  }
  return absl::OkStatus();
}

Result<std::optional<LoadedMetadataSnapshot>> FileMetadataSnapshotStore::load_metadata_snapshot() {
  CORVANE_ASSIGN_OR_RETURN(auto files, list_metadata_snapshots());
  if (files.empty()) return std::optional<LoadedMetadataSnapshot>();
  std::string last_error = "unknown";
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const std::string path = it->second.string();
    auto image = read_file(it->second);
    if (!image.ok()) {
      log().warn("[metadata store] failed to read {}: {}", path, std::string(image.status().message()));
      last_error = fmt::format("{} (read): {}", path, std::string(image.status().message()));
      continue;
    }
    auto parsed = parse_metadata_snapshot(*image);
    if (!parsed.ok()) {
      log().warn("[metadata store] corrupt snapshot {}: {}", path, std::string(parsed.status().message()));
      last_error = fmt::format("{} (decode): {}", path, std::string(parsed.status().message()));
      continue;
    }
    Result<MetadataState> st = absl::InternalError("unreachable");
    if (parsed->version == 2) {
      st = decode_metadata_state_msgpack(parsed->payload);
      if (!st.ok()) st = absl::DataLossError(fmt::format("snapshot msgpack deserialize failed: {}", std::string(st.status().message())));
    } else {
      st = decode_metadata_state_legacy(parsed->payload);
      if (!st.ok()) st = absl::DataLossError(fmt::format("snapshot legacy deserialize failed: {}", std::string(st.status().message())));
    }
    if (!st.ok()) {
      log().warn("[metadata store] failed to deserialize {}: {}", path, std::string(st.status().message()));
      last_error = fmt::format("{} (deserialize): {}", path, std::string(st.status().message()));
      continue;
    }
    st->rebuild_range_index();
    normalize_loaded_state(*st);
    log().info("[metadata store] loaded snapshot: index={}, term={}, {} shards, {} nodes, {} CFs", parsed->index,
                 parsed->term, st->shards.size(), st->nodes.size(), st->column_families.size());
    return std::optional<LoadedMetadataSnapshot>(LoadedMetadataSnapshot{parsed->index, parsed->term, std::move(*st)});
  }
  return absl::DataLossError(fmt::format(
      "all {} persisted metadata snapshot(s) failed to load (highest covered index={}); refusing to boot an empty "
      "metadata state. last error: {}",
      files.size(), files.back().first, last_error));
}

Result<std::optional<RawMetadataSnapshot>> FileMetadataSnapshotStore::read_latest_metadata_snapshot() {
  CORVANE_ASSIGN_OR_RETURN(auto files, list_metadata_snapshots());
  if (files.empty()) return std::optional<RawMetadataSnapshot>();
  CORVANE_ASSIGN_OR_RETURN(std::string image, read_file(files.back().second));
  CORVANE_ASSIGN_OR_RETURN(auto parsed, parse_metadata_snapshot(image));
  return std::optional<RawMetadataSnapshot>(
      RawMetadataSnapshot{parsed.index, parsed.term, parsed.version, std::string(parsed.payload)});
}

Status FileMetadataSnapshotStore::purge_metadata_snapshots_below(uint64_t index) {
  CORVANE_ASSIGN_OR_RETURN(auto files, list_metadata_snapshots());
  for (const auto& [idx, path] : files) {
    if (idx >= index) continue;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return absl::InternalError(fmt::format("remove {}: {}", path.string(), ec.message()));
    log().info("[metadata store] purged snapshot at index={}", idx);
  }
  return absl::OkStatus();
}

}  // namespace corvane::metadata
