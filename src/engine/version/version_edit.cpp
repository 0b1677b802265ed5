#include "engine/version/version_edit.h"

#include <fmt/format.h>

#include "util/coding.h"
#include "util/env.h"

namespace corvane::engine::version {

std::string_view cf_type_name(CfType t) {
  switch (t) {
    case CfType::System: return "System";
    case CfType::User: return "User";
    case CfType::Graph: return "Graph";
  }
  return "Unknown";
}

namespace {

void put_bytes(std::string* dst, std::string_view s) {
  put_fixed32(dst, static_cast<uint32_t>(s.size()));
  dst->append(s);
}

class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }

  DbResult<uint8_t> u8() {
    if (in_.size() - pos_ < 1) return eof();
    return static_cast<uint8_t>(in_[pos_++]);
  }
  DbResult<uint32_t> u32() {
    if (in_.size() - pos_ < 4) return eof();
    uint32_t v = decode_fixed32(in_.data() + pos_);
    pos_ += 4;
    return v;
  }
  DbResult<uint64_t> u64() {
    if (in_.size() - pos_ < 8) return eof();
    uint64_t v = decode_fixed64(in_.data() + pos_);
    pos_ += 8;
    return v;
  }
  DbResult<std::string> bytes() {
    auto len = u32();
    if (!len.ok()) return std::move(len).error();
    if (in_.size() - pos_ < *len) return eof();
    std::string s(in_.substr(pos_, *len));
    pos_ += *len;
    return s;
  }
  DbResult<std::string> text() {
    auto s = bytes();
    if (!s.ok()) return s;
    if (!util::valid_utf8(*s)) return DbError::corruption("invalid UTF-8 in string field");
    return s;
  }

 private:
  static DbError eof() { return DbError::corruption("unexpected eof"); }
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

std::string VersionEdit::encode() const {
  std::string out;
  uint8_t header = is_cf_add ? tag::kAddCf : (is_cf_drop ? tag::kDropCf : tag::kSelectCf);
  out.push_back(static_cast<char>(header));
  put_fixed32(&out, cf_id);
  out.push_back(static_cast<char>(cf_type));
  if (is_cf_add) {
    put_bytes(&out, cf_name.value_or(""));
    if (cf_dir) {
      out.push_back(static_cast<char>(tag::kCfDir));
      put_bytes(&out, *cf_dir);
    }
  }
  for (const auto& [level, f] : add_files) {
    out.push_back(static_cast<char>(tag::kNewFile));
    out.push_back(static_cast<char>(level));
    put_fixed64(&out, f.file_number);
    put_fixed64(&out, f.file_size);
    put_fixed64(&out, f.num_entries);
    put_bytes(&out, f.smallest_key);
    put_bytes(&out, f.largest_key);
    if (f.file_type != FileType::Sst) {
      out.push_back(static_cast<char>(tag::kFileType));
      out.push_back(static_cast<char>(f.file_type));
    }
    if (f.covered_raft_index != 0) {
      out.push_back(static_cast<char>(tag::kCoveredRaftIndex));
      put_fixed64(&out, f.covered_raft_index);
    }
    if (f.graph_sub) {
      out.push_back(static_cast<char>(tag::kGraphSub));
      put_fixed32(&out, *f.graph_sub);
    }
  }
  for (const auto& [level, number] : del_files) {
    out.push_back(static_cast<char>(tag::kDeletedFile));
    out.push_back(static_cast<char>(level));
    put_fixed64(&out, number);
  }
  auto counter = [&](uint8_t t, const std::optional<uint64_t>& v) {
    if (!v) return;
    out.push_back(static_cast<char>(t));
    put_fixed64(&out, *v);
  };
  counter(tag::kNextFileNumber, next_file_number);
  counter(tag::kLastSequence, last_sequence);
  counter(tag::kMinLogNumber, min_log_number);
  counter(tag::kDeleteSourceGen, delete_source_gen);
  counter(tag::kFlushedSequence, flushed_sequence);
  for (const auto& [shard, index] : flush_evidence) {
    out.push_back(static_cast<char>(tag::kFlushEvidence));
    put_fixed64(&out, shard);
    put_fixed64(&out, index);
  }
  if (op_digest_checkpoint) {
    out.push_back(static_cast<char>(tag::kOpDigestCheckpoint));
    put_fixed64(&out, op_digest_checkpoint->shard_id);
    put_fixed64(&out, op_digest_checkpoint->anchor);
    put_fixed64(&out, op_digest_checkpoint->covers);
    out.append(reinterpret_cast<const char*>(op_digest_checkpoint->digest.data()), 16);
  }
  return out;
}

#define EDIT_READ(lhs, expr) CORVANE_DB_ASSIGN_OR_RETURN(lhs, expr)

DbResult<VersionEdit> VersionEdit::decode(std::string_view payload) {
  VersionEdit e;
  Cursor c(payload);
  while (!c.done()) {
    EDIT_READ(uint8_t t, c.u8());
    switch (t) {
      case tag::kSelectCf:
      case tag::kAddCf:
      case tag::kDropCf: {
        EDIT_READ(e.cf_id, c.u32());
        EDIT_READ(uint8_t type, c.u8());
        std::optional<std::string> name;
        if (t == tag::kAddCf) {
          EDIT_READ(std::string n, c.text());
          name = std::move(n);
        }
        if (type > 2) return DbError::invalid_column_family(fmt::format("Invalid column family type {}", type));
        e.cf_type = static_cast<CfType>(type);
        if (t == tag::kAddCf) {
          e.cf_name = std::move(name);
          e.is_cf_add = true;
        } else if (t == tag::kDropCf) {
          e.is_cf_drop = true;
        }
        break;
      }
      case tag::kNewFile: {
        FileMetaData f;
        EDIT_READ(uint8_t level, c.u8());
        EDIT_READ(f.file_number, c.u64());
        EDIT_READ(f.file_size, c.u64());
        EDIT_READ(f.num_entries, c.u64());
        EDIT_READ(f.smallest_key, c.bytes());
        EDIT_READ(f.largest_key, c.bytes());
        e.add_files.emplace_back(level, std::move(f));
        break;
      }
      case tag::kFileType: {
        EDIT_READ(uint8_t b, c.u8());
        if (!e.add_files.empty()) e.add_files.back().second.file_type = b == 1 ? FileType::GraphSst : FileType::Sst;
        break;
      }
      case tag::kCoveredRaftIndex: {
        EDIT_READ(uint64_t v, c.u64());
        if (!e.add_files.empty()) e.add_files.back().second.covered_raft_index = v;
        break;
      }
      case tag::kGraphSub: {
        EDIT_READ(uint32_t v, c.u32());
        if (!e.add_files.empty()) e.add_files.back().second.graph_sub = v;
        break;
      }
      case tag::kDeletedFile: {
        EDIT_READ(uint8_t level, c.u8());
        EDIT_READ(uint64_t number, c.u64());
        e.del_files.emplace_back(level, number);
        break;
      }
      case tag::kNextFileNumber: { EDIT_READ(e.next_file_number, c.u64()); break; }
      case tag::kLastSequence: { EDIT_READ(e.last_sequence, c.u64()); break; }
      case tag::kMinLogNumber: { EDIT_READ(e.min_log_number, c.u64()); break; }
      case tag::kDeleteSourceGen: { EDIT_READ(e.delete_source_gen, c.u64()); break; }
      case tag::kFlushedSequence: { EDIT_READ(e.flushed_sequence, c.u64()); break; }
      case tag::kCfDir: { EDIT_READ(e.cf_dir, c.text()); break; }
      case tag::kFlushEvidence: {
        EDIT_READ(uint64_t shard, c.u64());
        EDIT_READ(uint64_t index, c.u64());
        e.flush_evidence.emplace_back(shard, index);
        break;
      }
      case tag::kOpDigestCheckpoint: {
        OpDigestCheckpoint cp;
        EDIT_READ(cp.shard_id, c.u64());
        EDIT_READ(cp.anchor, c.u64());
        EDIT_READ(cp.covers, c.u64());
        EDIT_READ(uint64_t lo, c.u64());
        EDIT_READ(uint64_t hi, c.u64());
        encode_fixed64(reinterpret_cast<char*>(cp.digest.data()), lo);
        encode_fixed64(reinterpret_cast<char*>(cp.digest.data()) + 8, hi);
        e.op_digest_checkpoint = cp;
        break;
      }
      default:
        return DbError::corruption(fmt::format("unknown VersionEdit tag {}", t));
    }
  }
  return e;
}

}  // namespace corvane::engine::version
