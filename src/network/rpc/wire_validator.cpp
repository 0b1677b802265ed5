#include "network/rpc/wire_validator.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <google/protobuf/descriptor.pb.h>
#include <fmt/format.h>

#include "util/utf8.h"

namespace corvane::rpc {
namespace {

namespace pb = google::protobuf;

enum WireType : uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

constexpr std::string_view kWireTypeNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",   "ThirtyTwoBit"};

enum class Kind : uint8_t { kVarint, kFixed32, kFixed64, kString, kBytes, kMessage, kGroup };

struct MsgInfo;

struct FieldInfo {
  Kind kind = Kind::kVarint;
  uint8_t wire = 0;  // the wire type the field's kind is written with (packed aside)
  bool repeated = false;
  bool known = false;
  const MsgInfo* child = nullptr;
  std::string_view path_name;  // the field, or the oneof a member belongs to
};

struct MsgInfo {
  const pb::Descriptor* descriptor = nullptr;
  std::string_view name;
  bool map_entry = false;  // errors inside a map entry name the map field, not the entry
  std::vector<FieldInfo> dense;
  absl::flat_hash_map<uint32_t, FieldInfo> sparse;

  const FieldInfo* find(uint32_t number) const {
    if (number < dense.size()) {
      const FieldInfo& f = dense[number];
      return f.known ? &f : nullptr;
    }
    auto it = sparse.find(number);
    return it == sparse.end() ? nullptr : &it->second;
  }
};

constexpr uint32_t kDenseLimit = 256;

class Registry {
 public:
  // Lock-free on the hot path: a direct-mapped table of built entries, each of which names its
  // descriptor (entries are immutable and live as long as the process). A miss or a collision
  // takes the lock and the full map.
  const MsgInfo* get(const pb::Descriptor* d) {
    std::atomic<const MsgInfo*>& slot = recent_[(reinterpret_cast<uintptr_t>(d) >> 4) % kSlots];
    const MsgInfo* info = slot.load(std::memory_order_acquire);
    if (info != nullptr && info->descriptor == d) [[likely]] return info;
    {
      std::lock_guard lk(mu_);
      info = build_locked(d);
    }
    slot.store(info, std::memory_order_release);
    return info;
  }

 private:
  MsgInfo* build_locked(const pb::Descriptor* d) {
    auto it = infos_.find(d);
    if (it != infos_.end()) return it->second.get();
    auto owned = std::make_unique<MsgInfo>();
    MsgInfo* info = owned.get();
    infos_.emplace(d, std::move(owned));
    info->descriptor = d;
    info->name = d->name();
    info->map_entry = is_map_entry_type(d);
    uint32_t max_dense = 0;
    for (int i = 0; i < d->field_count(); ++i) {
      auto n = static_cast<uint32_t>(d->field(i)->number());
      if (n < kDenseLimit && n + 1 > max_dense) max_dense = n + 1;
    }
    info->dense.resize(max_dense);
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* fd = d->field(i);
      FieldInfo f;
      f.known = true;
      f.repeated = fd->is_repeated();
      const pb::OneofDescriptor* oneof = fd->real_containing_oneof();
      f.path_name = oneof ? std::string_view(oneof->name()) : std::string_view(fd->name());
      switch (fd->type()) {
        case pb::FieldDescriptor::TYPE_INT32:
        case pb::FieldDescriptor::TYPE_INT64:
        case pb::FieldDescriptor::TYPE_UINT32:
        case pb::FieldDescriptor::TYPE_UINT64:
        case pb::FieldDescriptor::TYPE_SINT32:
        case pb::FieldDescriptor::TYPE_SINT64:
        case pb::FieldDescriptor::TYPE_BOOL:
        case pb::FieldDescriptor::TYPE_ENUM:
          f.kind = Kind::kVarint;
          break;
        case pb::FieldDescriptor::TYPE_FIXED32:
        case pb::FieldDescriptor::TYPE_SFIXED32:
        case pb::FieldDescriptor::TYPE_FLOAT:
          f.kind = Kind::kFixed32;
          break;
        case pb::FieldDescriptor::TYPE_FIXED64:
        case pb::FieldDescriptor::TYPE_SFIXED64:
        case pb::FieldDescriptor::TYPE_DOUBLE:
          f.kind = Kind::kFixed64;
          break;
        case pb::FieldDescriptor::TYPE_STRING:
          f.kind = Kind::kString;
          break;
        case pb::FieldDescriptor::TYPE_BYTES:
          f.kind = Kind::kBytes;
          break;
        case pb::FieldDescriptor::TYPE_MESSAGE:
          f.kind = Kind::kMessage;
          f.child = build_locked(fd->message_type());
          break;
        case pb::FieldDescriptor::TYPE_GROUP:
          f.kind = Kind::kGroup;
          break;
      }
      constexpr uint8_t kWireOf[] = {0, 5, 1, 2, 2, 2, 3};  // indexed by Kind
      f.wire = kWireOf[static_cast<int>(f.kind)];
      // Repeated numbers are written packed; the unpacked form is still read, off the fast path.
      if (f.repeated && f.kind <= Kind::kFixed64) f.wire = kLengthDelimited;
      auto n = static_cast<uint32_t>(fd->number());
      if (n < kDenseLimit) info->dense[n] = f;
      else info->sparse.emplace(n, f);
    }
    return info;
  }

  static constexpr std::size_t kSlots = 1021;
  std::atomic<const MsgInfo*> recent_[kSlots] = {};
  std::mutex mu_;
  absl::flat_hash_map<const pb::Descriptor*, std::unique_ptr<MsgInfo>> infos_;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

struct Ctx {
  const uint8_t* end;
  std::string cause;
  std::vector<std::pair<std::string_view, std::string_view>> path;
  bool unknown = false;

  [[gnu::cold, gnu::noinline]] bool fail(std::string_view why) {
    cause.assign(why);
    return false;
  }
};

[[gnu::noinline]] bool read_varint_slow(const uint8_t*& p, Ctx& c, uint64_t& out) {
  const uint8_t* end = c.end;
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (p >= end) return c.fail("invalid varint");
    uint8_t b = *p++;
    if (i == 9 && b > 1) return c.fail("invalid varint");
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      out = v;
      return true;
    }
  }
  return c.fail("invalid varint");
}

[[gnu::always_inline]] inline bool read_varint(const uint8_t*& p, Ctx& c, uint64_t& out) {
  if (p < c.end && *p < 0x80) [[likely]] {
    out = *p++;
    return true;
  }
  if (c.end - p >= 2 && p[1] < 0x80) {  // lengths up to 16 KiB
    out = (p[0] & 0x7fu) | (static_cast<uint64_t>(p[1]) << 7);
    p += 2;
    return true;
  }
  return read_varint_slow(p, c, out);
}

// Steps over a varint whose value is not needed. With eight bytes in reach, one load finds the
// last byte of any varint of up to eight bytes; longer ones and the input's tail take the
// byte-wise path (which also refuses an over-long tenth byte).
[[gnu::always_inline]] inline bool skip_varint(const uint8_t*& p, Ctx& c) {
  if constexpr (std::endian::native == std::endian::little) {
    if (c.end - p >= 8) [[likely]] {
      uint64_t w;
      std::memcpy(&w, p, 8);
      uint64_t stops = ~w & 0x8080808080808080ULL;
      if (stops != 0) [[likely]] {
        p += (std::countr_zero(stops) >> 3) + 1;
        return true;
      }
    }
  }
  uint64_t v;
  return read_varint_slow(p, c, v);
}

[[gnu::cold, gnu::noinline]] bool fail_key(Ctx& c, uint64_t key) {
  return c.fail(fmt::format("invalid key value: {}", key));
}
[[gnu::cold, gnu::noinline]] bool fail_wire_type_value(Ctx& c, uint32_t wt) {
  return c.fail(fmt::format("invalid wire type value: {}", wt));
}
[[gnu::cold, gnu::noinline]] bool fail_wire_type(Ctx& c, uint32_t expected, uint32_t found) {
  return c.fail(fmt::format("invalid wire type: {} (expected {})", kWireTypeNames[found], kWireTypeNames[expected]));
}

inline bool read_key(const uint8_t*& p, Ctx& c, uint32_t& tag, uint32_t& wt) {
  uint64_t key;
  if (p < c.end && *p < 0x80) {
    key = *p++;
  } else if (!read_varint(p, c, key)) {
    return false;
  }
  if (key > 0xffffffffULL) [[unlikely]] return fail_key(c, key);
  wt = static_cast<uint32_t>(key & 7);
  if (wt > 5) [[unlikely]] return fail_wire_type_value(c, wt);
  tag = static_cast<uint32_t>(key) >> 3;
  if (tag == 0) return c.fail("invalid tag value: 0");
  return true;
}

inline bool check_wire_type(uint32_t expected, uint32_t found, Ctx& c) {
  if (expected == found) [[likely]] return true;
  return fail_wire_type(c, expected, found);
}

// Reads a length prefix; returns the end of the delimited region (which must lie in the input).
inline bool read_length(const uint8_t*& p, Ctx& c, const uint8_t*& region_end) {
  uint64_t len;
  if (!read_varint(p, c, len)) return false;
  if (len > static_cast<uint64_t>(c.end - p)) return c.fail("buffer underflow");
  region_end = p + len;
  return true;
}

bool skip_field(uint32_t wt, uint32_t tag, const uint8_t*& p, int budget, Ctx& c) {
  uint64_t len = 0;
  switch (wt) {
    case kVarint:
      return skip_varint(p, c);
    case kThirtyTwoBit:
      len = 4;
      break;
    case kSixtyFourBit:
      len = 8;
      break;
    case kLengthDelimited:
      if (!read_varint(p, c, len)) return false;
      break;
    case kStartGroup: {
      int inner = budget - 1;
      if (inner <= 0) return c.fail("recursion limit reached");
      for (;;) {
        uint32_t itag, iwt;
        if (!read_key(p, c, itag, iwt)) return false;
        if (iwt == kEndGroup) {
          if (itag != tag) return c.fail("unexpected end group tag");
          break;
        }
        if (!skip_field(iwt, itag, p, inner, c)) return false;
      }
      return true;
    }
    case kEndGroup:
      return c.fail("unexpected end group tag");
  }
  if (len > static_cast<uint64_t>(c.end - p)) return c.fail("buffer underflow");
  p += len;
  return true;
}

bool merge_message(const MsgInfo& m, const uint8_t*& p, const uint8_t* limit, int budget, Ctx& c);

inline bool merge_packed(Kind kind, const uint8_t*& p, Ctx& c) {
  const uint8_t* region_end;
  if (!read_length(p, c, region_end)) return false;
  if (kind != Kind::kVarint) {
    // Fixed-width elements: whole elements end exactly at the region's end; a partial last
    // element reads past it (or past the input).
    std::size_t width = kind == Kind::kFixed32 ? 4 : 8;
    std::size_t rest = static_cast<std::size_t>(region_end - p) % width;
    if (rest == 0) {
      p = region_end;
      return true;
    }
    const uint8_t* last = region_end - rest;
    if (static_cast<std::size_t>(c.end - last) < width) return c.fail("buffer underflow");
    return c.fail("delimited length exceeded");
  }
  while (p < region_end) {
    if (!skip_varint(p, c)) return false;
  }
  if (p != region_end) return c.fail("delimited length exceeded");
  return true;
}

inline bool merge_field(const FieldInfo& f, uint32_t wt, uint32_t tag, const uint8_t*& p, int budget,
                        Ctx& c) {
  switch (f.kind) {
    case Kind::kVarint: {
      if (f.repeated && wt == kLengthDelimited) return merge_packed(f.kind, p, c);
      if (!check_wire_type(kVarint, wt, c)) return false;
      return skip_varint(p, c);
    }
    case Kind::kFixed32:
      if (f.repeated && wt == kLengthDelimited) return merge_packed(f.kind, p, c);
      if (!check_wire_type(kThirtyTwoBit, wt, c)) return false;
      if (c.end - p < 4) return c.fail("buffer underflow");
      p += 4;
      return true;
    case Kind::kFixed64:
      if (f.repeated && wt == kLengthDelimited) return merge_packed(f.kind, p, c);
      if (!check_wire_type(kSixtyFourBit, wt, c)) return false;
      if (c.end - p < 8) return c.fail("buffer underflow");
      p += 8;
      return true;
    case Kind::kString:
    case Kind::kBytes: {
      if (!check_wire_type(kLengthDelimited, wt, c)) return false;
      const uint8_t* region_end;
      if (!read_length(p, c, region_end)) return false;
      if (f.kind == Kind::kString &&
          !util::valid_utf8(std::string_view(reinterpret_cast<const char*>(p), region_end - p))) {
        return c.fail("invalid string value: data is not UTF-8 encoded");
      }
      p = region_end;
      return true;
    }
    case Kind::kMessage: {
      if (!check_wire_type(kLengthDelimited, wt, c)) return false;
      int inner = budget - 1;
      if (inner <= 0) return c.fail("recursion limit reached");
      const uint8_t* region_end;
      if (!read_length(p, c, region_end)) return false;
      if (!merge_message(*f.child, p, region_end, inner, c)) return false;
      if (p != region_end) return c.fail("delimited length exceeded");
      return true;
    }
    case Kind::kGroup:
      if (!check_wire_type(kStartGroup, wt, c)) return false;
      return skip_field(wt, tag, p, budget, c);
  }
  return true;
}

bool merge_message(const MsgInfo& m, const uint8_t*& p, const uint8_t* limit, int budget, Ctx& c) {
  while (p < limit) {
    uint32_t tag, wt;
    if (!read_key(p, c, tag, wt)) return false;
    const FieldInfo* f = m.find(tag);
    if (f == nullptr) {
      c.unknown = true;
      if (!skip_field(wt, tag, p, budget, c)) return false;
      continue;
    }
    // The common cases, tested in order of frequency with plain branches: a varint, a bytes
    // or string field, each with the wire type its kind requires.
    if (wt == f->wire) [[likely]] {
      if (wt == kVarint) {
        if (skip_varint(p, c)) [[likely]] continue;
      } else if (wt == kLengthDelimited && f->kind <= Kind::kFixed64) {  // packed
        if (merge_packed(f->kind, p, c)) [[likely]] continue;
      } else if (f->kind == Kind::kBytes || f->kind == Kind::kString) {
        const uint8_t* region_end;
        if (read_length(p, c, region_end)) [[likely]] {
          if (f->kind == Kind::kBytes ||
              util::valid_utf8(std::string_view(reinterpret_cast<const char*>(p), region_end - p))) [[likely]] {
            p = region_end;
            continue;
          }
          c.fail("invalid string value: data is not UTF-8 encoded");
        }
      } else if (merge_field(*f, wt, tag, p, budget, c)) {
        continue;
      }
      if (!m.map_entry) c.path.emplace_back(m.name, f->path_name);
      return false;
    }
    if (!merge_field(*f, wt, tag, p, budget, c)) {
      if (!m.map_entry) c.path.emplace_back(m.name, f->path_name);
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_map_entry_type(const pb::Descriptor* d) {
  if (d->options().map_entry()) return true;
  const pb::Descriptor* parent = d->containing_type();
  if (parent == nullptr || d->field_count() != 2) return false;
  const std::string& name = d->name();
  if (name.size() <= 5 || name.compare(name.size() - 5, 5, "Entry") != 0) return false;
  const pb::FieldDescriptor* key = d->FindFieldByNumber(1);
  const pb::FieldDescriptor* value = d->FindFieldByNumber(2);
  if (!key || !value || key->name() != "key" || value->name() != "value" || key->is_repeated() ||
      value->is_repeated()) {
    return false;
  }
  // The map field: repeated, of this type, named so that its CamelCase form + "Entry" is the
  // type's name (`attributes` -> AttributesEntry, `sparse_query` -> SparseQueryEntry).
  for (int i = 0; i < parent->field_count(); ++i) {
    const pb::FieldDescriptor* f = parent->field(i);
    if (!f->is_repeated() || f->message_type() != d) continue;
    std::string camel;
    bool upper = true;
    for (char ch : f->name()) {
      if (ch == '_') {
        upper = true;
        continue;
      }
      camel.push_back(upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
      upper = false;
    }
    if (camel + "Entry" == name) return true;
  }
  return false;
}

Status validate_wire(const google::protobuf::Descriptor* type, std::string_view data, WireCheck* check) {
  const MsgInfo* info = registry().get(type);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  Ctx c;
  c.end = p + data.size();
  bool ok = merge_message(*info, p, c.end, kRecursionBudget, c);
  if (check) check->has_unknown_fields = c.unknown;
  if (ok) return Status();
  std::string text(kDecodeErrorPrefix);
  for (const auto& [msg, field] : c.path) {
    text.append(msg);
    text.push_back('.');
    text.append(field);
    text.append(": ");
  }
  text.append(c.cause);
  return absl::InternalError(text);
}

}  // namespace corvane::rpc
