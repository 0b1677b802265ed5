// Fuzzes the Raft WAL record decoders and replay. The input is cut into records (a length byte
// before each), framed into a segment with the block log writer, and replayed: replay must not
// crash, and what it returns must keep its invariants (entries contiguous above the floor, one
// kind byte per entry, the commit index between the floor and the last entry). Every body is
// also decoded directly; a decoded entries body re-encodes to the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/log/file.h"
#include "engine/log/log_writer.h"
#include "raft/wal/raft_wal.h"

namespace wal = corvane::raft::wal;

namespace {

std::string g_dir;

const std::string& scratch_dir() {
  if (g_dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "raftwal-fuzz-XXXXXX").string();
    g_dir = ::mkdtemp(tmpl.data());
    wal::wal_log()->set_level(spdlog::level::off);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_dir, ec);
    });
  }
  return g_dir;
}

void check_decoders(std::string_view body) {
  (void)wal::decode_hard_state_record(body);
  auto entries = wal::decode_entries_record(body);
  if (!entries.ok()) return;
  std::string again = wal::encode_entries_record(4, 0, std::span<const wal::LogEntry>(*entries));
  if (body.substr(0, again.size() - wal::kRecordHeader) != std::string_view(again).substr(wal::kRecordHeader)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string segment;
  {
    auto sink = std::make_shared<std::string>();
    corvane::engine::LogWriter writer(std::make_unique<corvane::engine::StringWritableFile>(sink));
    size_t pos = 0;
    while (pos < size) {
      size_t len = data[pos++];
      len = std::min(len, size - pos);
      std::string rec(reinterpret_cast<const char*>(data + pos), len);
      pos += len;
      if (rec.size() > wal::kRecordHeader) check_decoders(std::string_view(rec).substr(wal::kRecordHeader));
      if (!rec.empty()) (void)writer.add_record(rec);
    }
    segment = *sink;
  }
  const std::string dir = scratch_dir() + "/wal";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::FILE* f = std::fopen((dir + "/000001.log").c_str(), "wb");
    std::fwrite(segment.data(), 1, segment.size(), f);
    std::fclose(f);
  }
  auto w = wal::RaftWal::open(dir, true, true);
  if (!w.ok()) return 0;
  auto replay = (*w)->replay();
  if (!replay.ok()) return 0;
  for (const auto& [shard, r] : *replay) {
    if (r.entries.size() != r.entry_kinds.size()) std::abort();
    for (size_t i = 0; i < r.entries.size(); ++i) {
      if (r.entries[i].index != r.floor_index + 1 + i) std::abort();
      if (r.entry_kinds[i] != wal::entry_kind(r.entries[i].payload)) std::abort();
    }
    if (r.commit_index < r.floor_index || r.commit_index > r.floor_index + r.entries.size()) std::abort();
  }
  return 0;
}
