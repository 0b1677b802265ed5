#include "engine/version/checkpoint_meta.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::engine::version {

std::string_view to_string(CheckpointKind k) { return k == CheckpointKind::Full ? "full" : "incremental"; }
std::string_view to_string(CheckpointFileExt e) { return e == CheckpointFileExt::Sst ? "sst" : "gsst"; }
std::string_view to_string(CheckpointFileSource s) { return s == CheckpointFileSource::Self ? "self" : "parent"; }

std::string u128_to_string(uint128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return {s.rbegin(), s.rend()};
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {
std::string quote(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string CheckpointMeta::to_json() const {
  std::string o = "{\n";
  o += fmt::format("  \"format_version\": {},\n", format_version);
  o += fmt::format("  \"kind\": \"{}\",\n", to_string(kind));
  o += fmt::format("  \"created_unix_ms\": {},\n", u128_to_string(created_unix_ms));
  o += fmt::format("  \"parent_checkpoint_id\": {},\n", parent_checkpoint_id ? quote(*parent_checkpoint_id) : "null");
  o += fmt::format("  \"last_sequence\": {},\n", last_sequence);
  o += fmt::format("  \"next_file_number\": {},\n", next_file_number);
  o += fmt::format("  \"min_log_number\": {},\n", min_log_number);
  o += fmt::format("  \"wal_tail_log_number\": {},\n", wal_tail_log_number);
  if (files.empty()) {
    o += "  \"files\": [],\n";
  } else {
    o += "  \"files\": [\n";
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      o += "    {\n";
      o += fmt::format("      \"file_number\": {},\n", f.file_number);
      o += fmt::format("      \"ext\": \"{}\",\n", to_string(f.ext));
      o += fmt::format("      \"size\": {},\n", f.size);
      o += fmt::format("      \"from\": \"{}\"\n", to_string(f.from));
      o += i + 1 < files.size() ? "    },\n" : "    }\n";
    }
    o += "  ],\n";
  }
  o += fmt::format("  \"cf_count\": {}\n", cf_count);
  o += "}";
  return o;
}

// ---------------------------------------------------------------------------------------------
// Reading: the text is parsed into a small tree that keeps duplicate members and the raw text of
// numbers, then decoded field by field.

namespace {

constexpr size_t kMaxDepth = 128;

struct JValue {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object } kind = Kind::Null;
  uint64_t u = 0;
  std::string text;  // string value, or the raw text of a float
  std::vector<JValue> items;      // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to items
};

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(JValue{}) != nullptr; }
  bool boolean(bool) override {
    JValue v;
    v.kind = JValue::Kind::Bool;
    return add(std::move(v)) != nullptr;
  }
  bool number_integer(number_integer_t i) override {
    JValue v;
    v.kind = JValue::Kind::Signed;
    v.text = std::to_string(i);
    return add(std::move(v)) != nullptr;
  }
  bool number_unsigned(number_unsigned_t u) override {
    JValue v;
    v.kind = JValue::Kind::Unsigned;
    v.u = u;
    v.text = std::to_string(u);
    return add(std::move(v)) != nullptr;
  }
  bool number_float(number_float_t, const string_t& raw) override {
    JValue v;
    v.kind = JValue::Kind::Float;
    v.text = raw;
    return add(std::move(v)) != nullptr;
  }
  bool string(string_t& s) override {
    JValue v;
    v.kind = JValue::Kind::String;
    v.text = std::move(s);
    return add(std::move(v)) != nullptr;
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(JValue::Kind::Object); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(JValue::Kind::Array); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  JValue root;
  std::string error;

 private:
  bool fail(std::string e) {
    if (error.empty()) error = std::move(e);
    return false;
  }
  JValue* add(JValue v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    JValue* top = stack_.back();
    if (top->kind == JValue::Kind::Object) top->keys.push_back(std::move(key_));
    top->items.push_back(std::move(v));
    return &top->items.back();
  }
  bool open(JValue::Kind k) {
    if (stack_.size() >= kMaxDepth)
      return fail(fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxDepth));
    JValue v;
    v.kind = k;
    stack_.push_back(add(std::move(v)));
    return true;
  }

  std::vector<JValue*> stack_;
  std::string key_;
};

Status err(std::string msg) { return absl::InvalidArgumentError(std::move(msg)); }

std::string_view kind_name(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Null: return "null";
    case JValue::Kind::Bool: return "boolean";
    case JValue::Kind::Unsigned:
    case JValue::Kind::Signed: return "integer";
    case JValue::Kind::Float: return "floating point number";
    case JValue::Kind::String: return "string";
    case JValue::Kind::Array: return "sequence";
    case JValue::Kind::Object: return "map";
  }
  return "value";
}

Result<uint128> read_uint(const JValue& v, std::string_view field, int bits) {
  uint128 value = 0;
  if (v.kind == JValue::Kind::Unsigned) {
    value = v.u;
  } else if (v.kind == JValue::Kind::Float && !v.text.empty() &&
             v.text.find_first_not_of("0123456789") == std::string::npos) {
    // An integer too large for 64 bits.
    for (char c : v.text) {
      uint128 next = value * 10 + static_cast<unsigned>(c - '0');
      if (next / 10 != value) return err(fmt::format("invalid value: integer `{}` out of range for field `{}`", v.text, field));
      value = next;
    }
  } else if (v.kind == JValue::Kind::Signed || v.kind == JValue::Kind::Float) {
    return err(fmt::format("invalid value: `{}` for field `{}`, expected a non-negative integer", v.text, field));
  } else {
    return err(fmt::format("invalid type: {} for field `{}`, expected a non-negative integer", kind_name(v), field));
  }
  if (bits < 128 && value >> bits != 0)
    return err(fmt::format("invalid value: integer `{}` out of range for field `{}` ({} bits)", u128_to_string(value),
                           field, bits));
  return value;
}

template <typename E>
Result<E> read_enum(const JValue& v, std::string_view field, std::string_view a, std::string_view b) {
  if (v.kind != JValue::Kind::String)
    return err(fmt::format("invalid type: {} for field `{}`, expected `{}` or `{}`", kind_name(v), field, a, b));
  if (v.text == a) return static_cast<E>(0);
  if (v.text == b) return static_cast<E>(1);
  return err(fmt::format("unknown variant `{}` for field `{}`, expected `{}` or `{}`", v.text, field, a, b));
}

// Decodes a record whose fields are listed in order: as an object (any order, unknown names
// ignored, duplicates rejected) or as an array of exactly that many values.
template <typename Rec>
Status decode_fields(const JValue& v, std::string_view what, const std::vector<std::string_view>& names,
                     const std::vector<bool>& optional,
                     const std::function<Status(size_t, const JValue&, Rec&)>& set, Rec& out) {
  std::vector<bool> seen(names.size(), false);
  if (v.kind == JValue::Kind::Object) {
    for (size_t m = 0; m < v.keys.size(); ++m) {
      const std::string& name = v.keys[m];
      const JValue& value = v.items[m];
      auto it = std::find(names.begin(), names.end(), name);
      if (it == names.end()) continue;
      size_t i = static_cast<size_t>(it - names.begin());
      if (seen[i]) return err(fmt::format("duplicate field `{}`", name));
      seen[i] = true;
      CORVANE_RETURN_IF_ERROR(set(i, value, out));
    }
    for (size_t i = 0; i < names.size(); ++i)
      if (!seen[i] && !optional[i]) return err(fmt::format("missing field `{}`", names[i]));
    return Status();
  }
  if (v.kind == JValue::Kind::Array) {
    if (v.items.size() != names.size())
      return err(fmt::format("invalid length {}, expected {} with {} elements", v.items.size(), what, names.size()));
    for (size_t i = 0; i < names.size(); ++i) CORVANE_RETURN_IF_ERROR(set(i, v.items[i], out));
    return Status();
  }
  return err(fmt::format("invalid type: {}, expected {}", kind_name(v), what));
}

Status decode_file(const JValue& v, CheckpointFileEntry& f) {
  static const std::vector<std::string_view> names = {"file_number", "ext", "size", "from"};
  static const std::vector<bool> optional(4, false);
  std::function<Status(size_t, const JValue&, CheckpointFileEntry&)> set =
      [](size_t i, const JValue& x, CheckpointFileEntry& r) -> Status {
    switch (i) {
      case 0: { CORVANE_ASSIGN_OR_RETURN(auto n, read_uint(x, "file_number", 64)); r.file_number = static_cast<uint64_t>(n); break; }
      case 1: { CORVANE_ASSIGN_OR_RETURN(r.ext, (read_enum<CheckpointFileExt>(x, "ext", "sst", "gsst"))); break; }
      case 2: { CORVANE_ASSIGN_OR_RETURN(auto n, read_uint(x, "size", 64)); r.size = static_cast<uint64_t>(n); break; }
      case 3: { CORVANE_ASSIGN_OR_RETURN(r.from, (read_enum<CheckpointFileSource>(x, "from", "self", "parent"))); break; }
    }
    return Status();
  };
  return decode_fields<CheckpointFileEntry>(v, "struct CheckpointFileEntry", names, optional, set, f);
}

}  // namespace

Result<CheckpointMeta> CheckpointMeta::from_json(std::string_view text) {
  TreeBuilder tb;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &tb, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return err(e.what());
  }
  if (!ok) return err(tb.error.empty() ? "invalid JSON" : tb.error);

  static const std::vector<std::string_view> names = {
      "format_version", "kind",           "created_unix_ms",     "parent_checkpoint_id", "last_sequence",
      "next_file_number", "min_log_number", "wal_tail_log_number", "files",                "cf_count"};
  static const std::vector<bool> optional = {false, false, false, true, false, false, false, false, false, false};
  std::function<Status(size_t, const JValue&, CheckpointMeta&)> set = [](size_t i, const JValue& x,
                                                                          CheckpointMeta& m) -> Status {
    auto u64 = [&](std::string_view name, uint64_t& dst) -> Status {
      CORVANE_ASSIGN_OR_RETURN(auto n, read_uint(x, name, 64));
      dst = static_cast<uint64_t>(n);
      return Status();
    };
    switch (i) {
      case 0: { CORVANE_ASSIGN_OR_RETURN(auto n, read_uint(x, "format_version", 32)); m.format_version = static_cast<uint32_t>(n); break; }
      case 1: { CORVANE_ASSIGN_OR_RETURN(m.kind, (read_enum<CheckpointKind>(x, "kind", "full", "incremental"))); break; }
      case 2: { CORVANE_ASSIGN_OR_RETURN(m.created_unix_ms, read_uint(x, "created_unix_ms", 128)); break; }
      case 3:
        if (x.kind == JValue::Kind::Null) {
          m.parent_checkpoint_id.reset();
        } else if (x.kind == JValue::Kind::String) {
          m.parent_checkpoint_id = x.text;
        } else {
          return err(fmt::format("invalid type: {} for field `parent_checkpoint_id`, expected a string or null",
                                 kind_name(x)));
        }
        break;
      case 4: return u64("last_sequence", m.last_sequence);
      case 5: return u64("next_file_number", m.next_file_number);
      case 6: return u64("min_log_number", m.min_log_number);
      case 7: return u64("wal_tail_log_number", m.wal_tail_log_number);
      case 8:
        if (x.kind != JValue::Kind::Array)
          return err(fmt::format("invalid type: {} for field `files`, expected a sequence", kind_name(x)));
        m.files.clear();
        for (const auto& item : x.items) {
          CheckpointFileEntry f;
          CORVANE_RETURN_IF_ERROR(decode_file(item, f));
          m.files.push_back(f);
        }
        break;
      case 9: return u64("cf_count", m.cf_count);
    }
    return Status();
  };
  CheckpointMeta m;
  CORVANE_RETURN_IF_ERROR(decode_fields<CheckpointMeta>(tb.root, "struct CheckpointMeta", names, optional, set, m));
  return m;
}

DbResult<CheckpointMeta> load_checkpoint_meta(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / kCheckpointMetaFileName).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DbError::io_errno(errno, fmt::format("open {}", path));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return DbError::io_errno(e, fmt::format("read {}", path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto meta = CheckpointMeta::from_json(text);
  if (!meta.ok())
    return DbError::corruption(fmt::format("invalid {}: {}", kCheckpointMetaFileName, std::string(meta.status().message())));
  if (meta->format_version != kCheckpointFormatVersion)
    return DbError::corruption(fmt::format("unsupported checkpoint format_version {} (expected {})",
                                           meta->format_version, kCheckpointFormatVersion));
  return *std::move(meta);
}

}  // namespace corvane::engine::version
