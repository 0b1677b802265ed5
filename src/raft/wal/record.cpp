#include "raft/wal/record.h"

#include <algorithm>

#include "util/coding.h"

namespace corvane::raft::wal {
namespace {

void put_header(std::string* out, uint8_t tag, uint64_t shard_id) {
  out->push_back(static_cast<char>(tag));
  put_fixed64(out, shard_id);
}

template <typename E>
std::string encode_entries(uint8_t tag, uint64_t shard_id, std::span<const E> entries) {
  size_t len = kRecordHeader + 4;
  for (const auto& e : entries) len += kEntryHeader + e.payload.size();
  std::string out;
  out.reserve(len);
  put_header(&out, tag, shard_id);
  put_fixed32(&out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put_fixed64(&out, e.term);
    put_fixed64(&out, e.index);
    put_fixed32(&out, static_cast<uint32_t>(e.payload.size()));
    out.append(e.payload.data(), e.payload.size());
  }
  return out;
}

}  // namespace

HardState merge_hard_state(const HardState& held, const HardState& incoming) {
  if (incoming.term < held.term) return held;
  if (incoming.term == held.term && !incoming.vote && held.vote) return held;
  return incoming;
}

uint8_t entry_kind(std::string_view payload) {
  if (payload.empty()) return 2;
  return (payload[0] == 1 || payload[0] == 2) ? 1 : 0;
}

std::string encode_hard_state_record(uint64_t shard_id, const HardState& hs) {
  std::string out;
  out.reserve(hs.vote ? 26 : 18);
  put_header(&out, kTagHardState, shard_id);
  put_fixed64(&out, hs.term);
  out.push_back(hs.vote ? 1 : 0);
  if (hs.vote) put_fixed64(&out, *hs.vote);
  return out;
}

std::string encode_truncate_record(uint64_t shard_id, uint64_t index, uint64_t term) {
  std::string out;
  out.reserve(kTruncateRecordSize);
  put_header(&out, kTagTruncate, shard_id);
  put_fixed64(&out, index);
  put_fixed64(&out, term);
  return out;
}

std::string encode_commit_record(uint64_t shard_id, uint64_t commit_index) {
  std::string out;
  out.reserve(kCommitRecordSize);
  put_header(&out, kTagCommit, shard_id);
  put_fixed64(&out, commit_index);
  return out;
}

std::string encode_entries_record(uint8_t tag, uint64_t shard_id, std::span<const EntryView> entries) {
  return encode_entries(tag, shard_id, entries);
}

std::string encode_entries_record(uint8_t tag, uint64_t shard_id, std::span<const LogEntry> entries) {
  return encode_entries(tag, shard_id, entries);
}

std::vector<std::string> encode_entry_runs(uint64_t shard_id, std::span<const EntryView> entries) {
  std::vector<std::string> records;
  size_t start = 0;
  while (start < entries.size()) {
    uint8_t kind = entry_kind(entries[start].payload);
    size_t end = start + 1;
    while (end < entries.size() && entry_kind(entries[end].payload) == kind) ++end;
    records.push_back(encode_entries_record(kind == 1 ? kTagEntriesKind : kTagEntries, shard_id,
                                            entries.subspan(start, end - start)));
    start = end;
  }
  return records;
}

DbResult<HardState> decode_hard_state_record(std::string_view body) {
  if (body.size() < 9) return DbError::corruption("hard state too short");
  HardState hs;
  hs.term = decode_fixed64(body.data());
  if (body[8] == 0) return hs;
  if (body.size() < 17) return DbError::corruption("hard state voted_for truncated");
  hs.vote = decode_fixed64(body.data() + 9);
  return hs;
}

DbResult<std::vector<LogEntry>> decode_entries_record(std::string_view body) {
  const size_t n = body.size();
  if (n < 4) return DbError::corruption("entries record too short");
  uint32_t count = decode_fixed32(body.data());
  std::vector<LogEntry> out;
  out.reserve(std::min<size_t>(count, (n - 4) / kEntryHeader));
  size_t p = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (p + kEntryHeader > n) return DbError::corruption("entry header truncated");
    LogEntry e;
    e.term = decode_fixed64(body.data() + p);
    e.index = decode_fixed64(body.data() + p + 8);
    uint64_t len = decode_fixed32(body.data() + p + 16);
    if (p + kEntryHeader + len > n) return DbError::corruption("entry data truncated");
    e.payload.assign(body.data() + p + kEntryHeader, len);
    p += kEntryHeader + len;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace corvane::raft::wal
