#include "engine/batch/write_batch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "util/coding.h"

namespace corvane::engine {

namespace {

constexpr uint8_t kWireGlobalFlag = 0x80;

[[noreturn]] void die_too_long(const char* what, size_t n) {
  std::fprintf(stderr, "WriteBatch: %s of %zu bytes does not fit a u32 length\n", what, n);
  std::abort();
}

uint32_t len32(const char* what, size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) die_too_long(what, n);
  return static_cast<uint32_t>(n);
}

// A native entry located in a byte range. key and value view the range; the condition's
// encoded bytes start at cond_off (relative to the range) and span cond_len bytes.
struct RawEntry {
  BatchOp op;
  uint32_t cf_id;
  uint64_t expire_at;
  std::string_view key;
  std::string_view value;
  std::optional<WriteCondition> condition;
  size_t end;  // offset just past the entry
};

// Reads a u32 length and that many bytes at *pos. False when they do not fit.
bool read_slice(std::string_view in, size_t* pos, std::string_view* out) {
  if (in.size() - *pos < 4) return false;
  const uint32_t n = decode_fixed32(in.data() + *pos);
  *pos += 4;
  if (in.size() - *pos < n) return false;
  *out = in.substr(*pos, n);
  *pos += n;
  return true;
}

// Parses the body of an entry of op `op` whose op/tag byte is at `pos` (the byte itself is not
// read). Every field must lie inside `in`.
bool parse_entry(std::string_view in, size_t pos, uint8_t op, RawEntry* e) {
  if (pos > in.size() || in.size() - pos < 5) return false;
  if (op < 1 || op > 5) return false;
  e->op = static_cast<BatchOp>(op);
  e->cf_id = decode_fixed32(in.data() + pos + 1);
  e->expire_at = 0;
  e->value = {};
  e->condition.reset();
  size_t p = pos + 5;
  const bool has_expire =
      e->op == BatchOp::PUT || e->op == BatchOp::MERGE || e->op == BatchOp::COND_PUT;
  if (has_expire) {
    if (in.size() - p < 8) return false;
    e->expire_at = decode_fixed64(in.data() + p);
    p += 8;
  }
  if (e->op == BatchOp::COND_PUT || e->op == BatchOp::COND_DELETE) {
    auto cond = WriteCondition::decode(in.substr(p));
    if (!cond) return false;
    e->condition = std::move(cond->first);
    p += cond->second;
  }
  if (!read_slice(in, &p, &e->key)) return false;
  if (e->op != BatchOp::DELETE && e->op != BatchOp::COND_DELETE) {
    if (!read_slice(in, &p, &e->value)) return false;
  }
  e->end = p;
  return true;
}

// The op as validation messages print it for the generic cases (ops are 1..5 there).
std::string_view op_digits(uint8_t op) {
  static constexpr std::string_view kDigits[] = {"0", "1", "2", "3", "4", "5"};
  return kDigits[op];
}

}  // namespace

void BatchIterator::advance() {
  if (pos_ >= rep_.size()) {
    done_ = true;
    return;
  }
  RawEntry e;
  if (!parse_entry(rep_, pos_, static_cast<uint8_t>(rep_[pos_]), &e)) {
    done_ = true;
    pos_ = rep_.size();
    return;
  }
  entry_.op = e.op;
  entry_.cf_id = e.cf_id;
  entry_.key = e.key;
  entry_.value = e.value;
  entry_.expire_at = e.expire_at;
  entry_.condition = std::move(e.condition);
  pos_ = e.end;
  done_ = false;
}

WriteBatch WriteBatch::with_capacity(size_t n) {
  WriteBatch b;
  b.rep_.reserve(n * 128);
  return b;
}

void WriteBatch::note_cf(uint32_t cf) {
  if (std::find(cf_ids_.begin(), cf_ids_.end(), cf) == cf_ids_.end()) cf_ids_.push_back(cf);
}

// PUT and MERGE share one layout: op, cf, expire_at, key_len, key, val_len, value.
void WriteBatch::add_keyed_value(BatchOp op, uint32_t cf, std::string_view key, std::string_view value,
                                 uint64_t expire_at) {
  note_cf(cf);
  char h[17];
  h[0] = static_cast<char>(op);
  encode_fixed32(h + 1, cf);
  encode_fixed64(h + 5, expire_at);
  encode_fixed32(h + 13, len32("key", key.size()));
  rep_.append(h, sizeof h);
  rep_.append(key);
  put_fixed32(&rep_, len32(op == BatchOp::PUT ? "value" : "operand", value.size()));
  rep_.append(value);
  ++count_;
  approximate_size_ += key.size() + value.size() + 13;
}

uint64_t WriteBatch::put(uint32_t cf, std::string_view key, std::string_view value,
                         uint64_t expire_at) {
  add_keyed_value(BatchOp::PUT, cf, key, value, expire_at);
  return approximate_size_;
}

uint64_t WriteBatch::del(uint32_t cf, std::string_view key) {
  note_cf(cf);
  char h[9];
  h[0] = static_cast<char>(BatchOp::DELETE);
  encode_fixed32(h + 1, cf);
  encode_fixed32(h + 5, len32("key", key.size()));
  rep_.append(h, sizeof h);
  rep_.append(key);
  ++count_;
  approximate_size_ += key.size() + 5;
  puts_only_ = false;
  return approximate_size_;
}

uint64_t WriteBatch::merge(uint32_t cf, std::string_view key, std::string_view operand,
                           uint64_t expire_at) {
  add_keyed_value(BatchOp::MERGE, cf, key, operand, expire_at);
  puts_only_ = false;
  return approximate_size_;
}

uint64_t WriteBatch::cond_put(uint32_t cf, std::string_view key, std::string_view value,
                              uint64_t expire_at, const WriteCondition& condition) {
  note_cf(cf);
  char h[13];
  h[0] = static_cast<char>(BatchOp::COND_PUT);
  encode_fixed32(h + 1, cf);
  encode_fixed64(h + 5, expire_at);
  rep_.append(h, sizeof h);
  len32("condition", condition.payload_len());
  condition.encode(&rep_);
  put_fixed32(&rep_, len32("key", key.size()));
  rep_.append(key);
  put_fixed32(&rep_, len32("value", value.size()));
  rep_.append(value);
  ++count_;
  approximate_size_ += key.size() + value.size() + condition.payload_len() + 18;
  puts_only_ = false;
  has_conditional_ = true;
  return approximate_size_;
}

uint64_t WriteBatch::cond_delete(uint32_t cf, std::string_view key,
                                 const WriteCondition& condition) {
  note_cf(cf);
  char h[5];
  h[0] = static_cast<char>(BatchOp::COND_DELETE);
  encode_fixed32(h + 1, cf);
  rep_.append(h, sizeof h);
  len32("condition", condition.payload_len());
  condition.encode(&rep_);
  put_fixed32(&rep_, len32("key", key.size()));
  rep_.append(key);
  ++count_;
  approximate_size_ += key.size() + condition.payload_len() + 10;
  puts_only_ = false;
  has_conditional_ = true;
  return approximate_size_;
}

void WriteBatch::add(const BatchEntry& e, uint32_t cf) {
  switch (e.op) {
    case BatchOp::PUT:
      put(cf, e.key, e.value, e.expire_at);
      break;
    case BatchOp::DELETE:
      del(cf, e.key);
      break;
    case BatchOp::MERGE:
      merge(cf, e.key, e.value, e.expire_at);
      break;
    case BatchOp::COND_PUT:
      cond_put(cf, e.key, e.value, e.expire_at, *e.condition);
      break;
    case BatchOp::COND_DELETE:
      cond_delete(cf, e.key, *e.condition);
      break;
  }
}

WriteBatch WriteBatch::from_unchecked(std::string rep, uint32_t count) {
  WriteBatch b;
  b.rep_ = std::move(rep);
  b.count_ = count;
  return b;
}

DbStatus WriteBatch::validate_for_apply() const {
  const std::string_view rep = rep_;
  const size_t len = rep.size();
  auto fail = [](std::string text) -> DbStatus {
    return DbError::corruption(fmt::format("WriteBatch::validate_for_apply: {}", text));
  };
  // Checks a u32 length and its bytes at *p; label is the op as it appears in the messages.
  auto check_slice = [&](size_t* p, uint32_t cf, std::string_view label, const char* field,
                         const char* limit_name, uint32_t limit) -> DbStatus {
    if (len - *p < 4) {
      return fail(fmt::format("cf={} op={}: truncated {} at offset {}", cf, label, field, *p));
    }
    const uint32_t n = decode_fixed32(rep.data() + *p);
    if (n > limit) {
      return fail(fmt::format("cf={} op={}: {} {} exceeds {} {} (corrupt record)", cf, label,
                              field, n, limit_name, limit));
    }
    const size_t start = *p + 4;
    if (len - start < n) {
      return fail(fmt::format("cf={} op={}: {} {} overruns buffer (offset {}, remaining {})", cf,
                              label, field, n, start, len - start));
    }
    *p = start + n;
    return DbStatus();
  };
  auto check_key = [&](size_t* p, uint32_t cf, std::string_view label) {
    return check_slice(p, cf, label, "key_len", "MAX_KEY_LEN", MAX_KEY_LEN);
  };
  auto check_value = [&](size_t* p, uint32_t cf, std::string_view label) {
    return check_slice(p, cf, label, "val_len", "MAX_VALUE_LEN", MAX_VALUE_LEN);
  };

  size_t o = 0;
  uint64_t walked = 0;
  while (o < len) {
    if (len - o < 5) {
      return fail(fmt::format("truncated entry header at offset {} (need op+cf=5 bytes, have {})",
                              o, len - o));
    }
    const uint8_t op = static_cast<uint8_t>(rep[o]);
    const uint32_t cf = decode_fixed32(rep.data() + o + 1);
    size_t p = o + 5;
    switch (op) {
      case 1:
      case 3: {
        const std::string_view label = op_digits(op);
        if (len - p < 8) {
          return fail(fmt::format("cf={} op={}: truncated expire_at at offset {}", cf, op, p));
        }
        p += 8;
        CORVANE_DB_RETURN_IF_ERROR(check_key(&p, cf, label));
        CORVANE_DB_RETURN_IF_ERROR(check_value(&p, cf, label));
        break;
      }
      case 2:
        CORVANE_DB_RETURN_IF_ERROR(check_key(&p, cf, "DELETE"));
        break;
      case 4:
      case 5: {
        const std::string_view label = op_digits(op);
        if (op == 4) {
          if (len - p < 8) {
            return fail(
                fmt::format("cf={} op=COND_PUT: truncated expire_at at offset {}", cf, p));
          }
          p += 8;
        }
        auto cond = WriteCondition::decode(rep.substr(p));
        if (!cond) {
          return fail(
              fmt::format("cf={} op={}: malformed write condition at offset {}", cf, op, p));
        }
        p += cond->second;
        CORVANE_DB_RETURN_IF_ERROR(check_key(&p, cf, label));
        if (op == 4) CORVANE_DB_RETURN_IF_ERROR(check_value(&p, cf, "COND_PUT"));
        break;
      }
      default:
        return fail(
            fmt::format("cf={}: invalid op tag {} at offset {} (corrupt record)", cf, op, o));
    }
    ++walked;
    o = p;
  }
  if (walked != count_) {
    return fail(fmt::format(
        "count mismatch \u2014 header says {} entries, buffer holds {} (corrupt record)", count_,
        walked));
  }
  return DbStatus();
}

std::string WriteBatch::encode_wire() const {
  std::string out;
  out.reserve(rep_.size() + 4);
  put_fixed32(&out, count_);
  const uint8_t flag = global_cf_ids_ ? kWireGlobalFlag : 0;
  const std::string_view rep = rep_;
  size_t pos = 0;
  RawEntry e;
  while (pos < rep.size() && parse_entry(rep, pos, static_cast<uint8_t>(rep[pos]), &e)) {
    // Apart from the tag (and the value field of a delete) a wire entry has the native layout;
    // native conditions are always in their canonical encoding, so the bytes carry over as is.
    out.push_back(static_cast<char>((static_cast<uint8_t>(e.op) - 1) | flag));
    out.append(rep.data() + pos + 1, e.end - pos - 1);
    if (e.op == BatchOp::DELETE) put_fixed32(&out, 0);
    pos = e.end;
  }
  return out;
}

std::optional<WriteBatch> WriteBatch::decode_wire(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const uint32_t c = decode_fixed32(bytes.data());
  WriteBatch b;
  b.rep_.reserve(bytes.size() - 4);
  size_t pos = 4;
  bool global = false;
  BatchEntry be;
  RawEntry e;
  for (uint32_t i = 0; i < c; ++i) {
    if (pos >= bytes.size() || bytes.size() - pos < 5) return std::nullopt;
    const uint8_t tag = static_cast<uint8_t>(bytes[pos]);
    if (tag & kWireGlobalFlag) global = true;
    const uint8_t kind = tag & 0x7f;
    if (kind > 4) return std::nullopt;
    if (!parse_entry(bytes, pos, static_cast<uint8_t>(kind + 1), &e)) return std::nullopt;
    size_t end = e.end;
    if (e.op == BatchOp::DELETE) {
      std::string_view ignored;
      if (!read_slice(bytes, &end, &ignored)) return std::nullopt;
    }
    be.op = e.op;
    be.key = e.key;
    be.value = e.value;
    be.expire_at = e.expire_at;
    be.condition = std::move(e.condition);
    b.add(be, e.cf_id);
    pos = end;
  }
  if (pos != bytes.size()) return std::nullopt;
  b.global_cf_ids_ = global;
  return b;
}

std::optional<WriteBatch> WriteBatch::from_rep(std::string_view bytes) {
  WriteBatch b;
  b.rep_.reserve(bytes.size());
  size_t pos = 0;
  BatchEntry be;
  RawEntry e;
  while (pos < bytes.size()) {
    if (!parse_entry(bytes, pos, static_cast<uint8_t>(bytes[pos]), &e)) return std::nullopt;
    be.op = e.op;
    be.key = e.key;
    be.value = e.value;
    be.expire_at = e.expire_at;
    be.condition = std::move(e.condition);
    b.add(be, e.cf_id);
    pos = e.end;
  }
  return b;
}

std::optional<WriteBatch> WriteBatch::translate_cf_ids(const CfTranslator& translate) const {
  WriteBatch out;
  out.rep_.reserve(rep_.size());
  for (const BatchEntry& e : iter()) {
    std::optional<uint32_t> cf = translate(e.cf_id);
    if (!cf) return std::nullopt;
    out.add(e, *cf);
  }
  return out;
}

}  // namespace corvane::engine
