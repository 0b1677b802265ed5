#include "engine/compaction/accumulator.h"

#include <algorithm>

#include "engine/sst/table_builder.h"
#include "engine/sst/value_meta.h"
#include "util/logging.h"

namespace corvane::engine::compaction {

namespace {
const std::shared_ptr<spdlog::logger>& log() {
  static const auto l = util::logger("corvane::engine::compaction::accumulator");
  return l;
}

std::string with_expiry(uint64_t expire_at, std::string_view payload) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((expire_at >> (8 * i)) & 0xff);
  out.append(payload);
  return out;
}

// Highest expiry of the operands, or 0 (none) when any of them never expires.
uint64_t folded_expiry(const std::vector<Operand>& ops) {
  uint64_t e = 0;
  for (const auto& o : ops) {
    if (o.expire_at == 0) return 0;
    e = std::max(e, o.expire_at);
  }
  return e;
}

std::optional<std::string> partial_fold(std::string_view key, const std::vector<Operand>& ops,
                                        const MergeOperator& merge) {
  std::string acc = ops[0].payload;
  for (size_t i = 1; i < ops.size(); ++i) {
    auto r = merge.partial_merge(key, acc, ops[i].payload);
    if (!r) return std::nullopt;
    acc = std::move(*r);
  }
  return acc;
}

std::vector<std::string_view> views(const std::vector<Operand>& ops) {
  std::vector<std::string_view> v;
  v.reserve(ops.size());
  for (const auto& o : ops) v.emplace_back(o.payload);
  return v;
}
}  // namespace

std::string_view value_type_name(ValueType t) {
  switch (t) {
    case ValueType::Put: return "Put";
    case ValueType::Delete: return "Delete";
    case ValueType::Merge: return "Merge";
    case ValueType::PutWithTTL: return "PutWithTTL";
  }
  return "Unknown";
}

std::string printable_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(key[k]); };
  while (i < key.size()) {
    unsigned char c = b(i);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len != 0 && i + len <= key.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (b(i + k) & 0xc0) == 0x80;
    if (ok && len == 2) ok = c >= 0xc2;
    if (ok && len == 3) {
      unsigned cp = ((c & 0x0fu) << 12) | ((b(i + 1) & 0x3fu) << 6) | (b(i + 2) & 0x3fu);
      ok = cp >= 0x800 && (cp < 0xd800 || cp > 0xdfff);
    }
    if (ok && len == 4) {
      unsigned cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3fu) << 12) | ((b(i + 2) & 0x3fu) << 6) | (b(i + 3) & 0x3fu);
      ok = cp >= 0x10000 && cp <= 0x10ffff;
    }
    if (ok) {
      out.append(key.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

CompactionAccumulator::CompactionAccumulator(std::string user_key, std::vector<uint64_t> snapshots)
    : user_key_(std::move(user_key)),
      snapshots_(std::move(snapshots)),
      stop_seq_(snapshots_.empty() ? kNoSnapshot : snapshots_.front()) {}

size_t CompactionAccumulator::stripe_of(uint64_t sequence) const {
  return static_cast<size_t>(std::lower_bound(snapshots_.begin(), snapshots_.end(), sequence) - snapshots_.begin());
}

uint64_t CompactionAccumulator::now() const { return now_for_testing_ != 0 ? now_for_testing_ : sst::now_millis(); }

bool CompactionAccumulator::absorb(uint64_t sequence, ValueType type, std::string_view value, bool base_level) {
  size_t idx = stripe_of(sequence);
  if (stripes_.empty() || stripes_.back().index != idx) {
    Stripe s;
    s.index = idx;
    stripes_.push_back(std::move(s));
  }
  Stripe& st = stripes_.back();
  if (st.settler) {
    log()->debug(
        "[Compaction] absorb drop: user_key={} seq={} type={} base_level={} stop_seq={} has_base={} seen_delete={}",
        printable_key(user_key_), sequence, value_type_name(type), base_level, stop_seq_, st.settler->is_put,
        !st.settler->is_put);
    return true;
  }
  auto raise = [&] { st.top_sequence = std::max(st.top_sequence, sequence); };
  switch (type) {
    case ValueType::Put:
      raise();
      st.settler = Settler{true, std::string(value), 0, sequence};
      return true;
    case ValueType::PutWithTTL: {
      raise();
      auto [e, payload] = sst::split_value_meta(type, value);
      if (sst::is_expired(e, now())) {
        log()->debug("[Compaction] expired PutWithTTL: user_key={} seq={} expire_at={}", printable_key(user_key_),
                     sequence, e);
        st.settler = Settler{false, {}, 0, sequence};
      } else {
        st.settler = Settler{true, std::string(payload), e, sequence};
      }
      return true;
    }
    case ValueType::Delete:
      raise();
      st.settler = Settler{false, {}, 0, sequence};
      return true;
    case ValueType::Merge: {
      auto [e, payload] = sst::split_value_meta(type, value);
      if (sst::is_expired(e, now())) {
        log()->debug("[Compaction] expired Merge: user_key={} seq={} expire_at={}", printable_key(user_key_), sequence,
                     e);
        return false;
      }
      raise();
      st.operands.push_back(Operand{std::string(payload), e, sequence});
      return false;
    }
  }
  return false;
}

bool CompactionAccumulator::done() const {
  return !stripes_.empty() && stripes_.back().index == 0 && stripes_.back().settler.has_value();
}

AccumulatedValue resolve_stripe(std::string_view key, const std::vector<Operand>& ops,
                                const std::optional<Settler>& settler, const MergeOperator* merge, bool droppable) {
  using namespace accumulated;
  if (settler && settler->is_put) {
    if (ops.empty()) return Value{settler->value, settler->expire_at};
    if (merge != nullptr) {
      if (auto r = merge->full_merge(key, std::string_view(settler->value), views(ops)))
        return Value{std::move(*r), settler->expire_at};
    }
    return BaseWithOperands{ops, settler->value, settler->sequence, settler->expire_at};
  }
  if (settler) {  // a deletion or an expired put
    if (ops.empty()) return droppable ? AccumulatedValue(Noop{}) : AccumulatedValue(Tombstone{});
    if (merge != nullptr) {
      if (auto r = merge->full_merge(key, std::nullopt, views(ops))) return Value{std::move(*r), 0};
    }
    if (droppable) return Operands{ops};
    return OperandsOverTombstone{ops, settler->sequence};
  }
  if (ops.empty()) return Noop{};
  if (ops.size() == 1) return MergedOperands{ops[0].payload};
  if (merge == nullptr) return Operands{ops};
  if (auto r = partial_fold(key, ops, *merge)) return MergedOperands{std::move(*r)};
  return Operands{ops};
}

AccumulatedValue CompactionAccumulator::finish(const MergeOperator* merge, bool base_level) const {
  std::vector<Operand> ops;
  for (const auto& st : stripes_) {
    ops.insert(ops.end(), st.operands.begin(), st.operands.end());
    if (st.settler) {
      bool droppable = base_level && st.settler->sequence <= stop_seq_;
      return resolve_stripe(user_key_, ops, st.settler, merge, droppable);
    }
  }
  return resolve_stripe(user_key_, ops, std::nullopt, merge, false);
}

std::vector<CompactionAccumulator::OutEntry> CompactionAccumulator::output(const MergeOperator* merge, bool zero_seq,
                                                                           bool base_level) const {
  using namespace accumulated;
  std::vector<OutEntry> out;
  auto put_operands = [&](const std::vector<Operand>& ops) {
    for (const auto& o : ops) out.push_back({o.sequence, ValueType::Merge, with_expiry(o.expire_at, o.payload)});
  };
  auto put_value = [&](uint64_t seq, const std::string& v, uint64_t expire_at, bool may_zero) {
    if (expire_at != 0)
      out.push_back({seq, ValueType::PutWithTTL, with_expiry(expire_at, v)});
    else
      out.push_back({may_zero && zero_seq ? 0 : seq, ValueType::Put, v});
  };
  for (const auto& st : stripes_) {
    // Stripe 0 holds only entries at or below the oldest snapshot: nothing but the output's own
    // older levels can lie beneath it.
    bool droppable = base_level && st.index == 0;
    AccumulatedValue r = resolve_stripe(user_key_, st.operands, st.settler, merge, droppable);
    bool single = stripes_.size() == 1;
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Value>) {
            put_value(st.top_sequence, v.value, v.expire_at, single);
          } else if constexpr (std::is_same_v<T, MergedOperands>) {
            out.push_back({st.top_sequence, ValueType::Merge, with_expiry(folded_expiry(st.operands), v.value)});
          } else if constexpr (std::is_same_v<T, Operands>) {
            put_operands(v.operands);
          } else if constexpr (std::is_same_v<T, BaseWithOperands>) {
            put_operands(v.operands);
            put_value(v.base_sequence, v.base, v.base_expire_at, false);
          } else if constexpr (std::is_same_v<T, OperandsOverTombstone>) {
            put_operands(v.operands);
            out.push_back({v.delete_sequence, ValueType::Delete, {}});
          } else if constexpr (std::is_same_v<T, Tombstone>) {
            out.push_back({st.top_sequence, ValueType::Delete, {}});
          } else {
            log()->debug("[Compaction] flush Noop: user_key={} (no data after filtering)", printable_key(user_key_));
          }
        },
        r);
  }
  return out;
}

DbResult<uint64_t> CompactionAccumulator::flush(const MergeOperator* merge, sst::TableBuilder& out, bool zero_seq,
                                                bool base_level) {
  uint64_t bytes = 0;
  std::string key;
  for (const auto& e : output(merge, zero_seq, base_level)) {
    key.clear();
    append_internal_key(&key, user_key_, e.sequence, e.type);
    if (auto st = out.add(key, e.value); !st.ok()) return std::move(st).error();
    bytes += key.size() + e.value.size();
  }
  reset();
  return bytes;
}

void CompactionAccumulator::reset() { stripes_.clear(); }

}  // namespace corvane::engine::compaction
