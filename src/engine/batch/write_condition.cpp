#include "engine/batch/write_condition.h"

#include <algorithm>
#include <type_traits>

#include "util/coding.h"

namespace corvane::engine {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

size_t WriteCondition::payload_len() const {
  return std::visit(
      Overloaded{
          [](const IfAbsent&) -> size_t { return 0; },
          [](const IfPresent&) -> size_t { return 0; },
          [](const IfValueEquals& c) -> size_t { return c.expected.size(); },
          [](const IfSeqEquals&) -> size_t { return 8; },
          [](const IfReadSetUnchanged& c) -> size_t {
            size_t n = 4;
            for (const auto& item : c.items) n += 16 + item.key.size();
            return n;
          },
          [](const IfAbsentAndGuardBelow& c) -> size_t { return 16 + c.guard_key.size(); },
      },
      kind_);
}

void WriteCondition::encode(std::string* dst) const {
  dst->push_back(static_cast<char>(tag()));
  put_fixed32(dst, static_cast<uint32_t>(payload_len()));
  std::visit(Overloaded{
                 [](const IfAbsent&) {},
                 [](const IfPresent&) {},
                 [dst](const IfValueEquals& c) { dst->append(c.expected); },
                 [dst](const IfSeqEquals& c) { put_fixed64(dst, c.expected_seq); },
                 [dst](const IfReadSetUnchanged& c) {
                   put_fixed32(dst, static_cast<uint32_t>(c.items.size()));
                   for (const auto& item : c.items) {
                     put_fixed32(dst, item.cf_id);
                     put_fixed64(dst, item.observed_seq);
                     put_fixed32(dst, static_cast<uint32_t>(item.key.size()));
                     dst->append(item.key);
                   }
                 },
                 [dst](const IfAbsentAndGuardBelow& c) {
                   put_fixed32(dst, c.guard_cf_id);
                   put_fixed64(dst, c.limit);
                   put_fixed32(dst, static_cast<uint32_t>(c.guard_key.size()));
                   dst->append(c.guard_key);
                 },
             },
             kind_);
}

std::optional<std::pair<WriteCondition, size_t>> WriteCondition::decode(std::string_view in) {
  if (in.size() < 5) return std::nullopt;
  const uint8_t tag = static_cast<uint8_t>(in[0]);
  const uint64_t n = decode_fixed32(in.data() + 1);
  if (in.size() - 5 < n) return std::nullopt;
  const std::string_view p = in.substr(5, n);
  const size_t total = 5 + n;
  switch (tag) {
    case kTagIfAbsent:
      return std::make_pair(WriteCondition(IfAbsent{}), total);
    case kTagIfPresent:
      return std::make_pair(WriteCondition(IfPresent{}), total);
    case kTagIfValueEquals:
      return std::make_pair(WriteCondition(IfValueEquals{std::string(p)}), total);
    case kTagIfSeqEquals:
      if (n != 8) return std::nullopt;
      return std::make_pair(WriteCondition(IfSeqEquals{decode_fixed64(p.data())}), total);
    case kTagIfReadSetUnchanged: {
      if (n < 4) return std::nullopt;
      const uint32_t count = decode_fixed32(p.data());
      IfReadSetUnchanged c;
      c.items.reserve(std::min<size_t>(count, n / 16));
      size_t pos = 4;
      for (uint32_t i = 0; i < count; ++i) {
        if (n - pos < 16) return std::nullopt;
        ReadSetItem item;
        item.cf_id = decode_fixed32(p.data() + pos);
        item.observed_seq = decode_fixed64(p.data() + pos + 4);
        const uint32_t klen = decode_fixed32(p.data() + pos + 12);
        pos += 16;
        if (n - pos < klen) return std::nullopt;
        item.key.assign(p.data() + pos, klen);
        pos += klen;
        c.items.push_back(std::move(item));
      }
      if (pos != n) return std::nullopt;
      return std::make_pair(WriteCondition(std::move(c)), total);
    }
    case kTagIfAbsentAndGuardBelow: {
      if (n < 16) return std::nullopt;
      const uint32_t klen = decode_fixed32(p.data() + 12);
      if (static_cast<uint64_t>(klen) + 16 != n) return std::nullopt;
      IfAbsentAndGuardBelow c;
      c.guard_cf_id = decode_fixed32(p.data());
      c.limit = decode_fixed64(p.data() + 4);
      c.guard_key.assign(p.data() + 16, klen);
      return std::make_pair(WriteCondition(std::move(c)), total);
    }
    default:
      return std::nullopt;
  }
}

bool WriteCondition::guard_below(const std::optional<std::string>& guard_value, uint64_t limit) {
  if (!guard_value || guard_value->size() < 8) return true;
  return decode_fixed64(guard_value->data()) < limit;
}

Result<bool> WriteCondition::holds(const KeyState& own, const KeyReader& read) const {
  return std::visit(
      Overloaded{
          [&](const IfAbsent&) -> Result<bool> { return !own.value.has_value(); },
          [&](const IfPresent&) -> Result<bool> { return own.value.has_value(); },
          [&](const IfValueEquals& c) -> Result<bool> {
            return own.value.has_value() && *own.value == c.expected;
          },
          [&](const IfSeqEquals& c) -> Result<bool> {
            return own.value.has_value() && own.seq == c.expected_seq;
          },
          [&](const IfReadSetUnchanged& c) -> Result<bool> {
            for (const auto& item : c.items) {
              CORVANE_ASSIGN_OR_RETURN(KeyState st, read(item.cf_id, item.key));
              if (st.seq > item.observed_seq) return false;
            }
            return true;
          },
          [&](const IfAbsentAndGuardBelow& c) -> Result<bool> {
            if (own.value.has_value()) return false;
            CORVANE_ASSIGN_OR_RETURN(KeyState guard, read(c.guard_cf_id, c.guard_key));
            return guard_below(guard.value, c.limit);
          },
      },
      kind_);
}

}  // namespace corvane::engine
