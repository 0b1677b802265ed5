#include "auth/json_reader.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace corvane::auth {

namespace {

using json = nlohmann::json;

// Walks the text without building anything and stops at the first container that is nested
// too deeply, so a hostile document never turns into a deep tree.
class DepthCheck : public nlohmann::json_sax<json> {
 public:
  explicit DepthCheck(size_t max_depth) : max_depth_(max_depth) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

  bool too_deep = false;
  std::string error;

 private:
  bool enter() {
    if (++depth_ > max_depth_) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  size_t max_depth_;
  size_t depth_ = 0;
};

}  // namespace

std::optional<json> read_json(std::string_view text, const JsonReadOptions& options,
                              std::string* error) {
  auto fail = [&](std::string why) -> std::optional<json> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  try {
    DepthCheck check(options.max_depth);
    if (!json::sax_parse(text.begin(), text.end(), &check)) {
      if (check.too_deep) return fail(fmt::format("nested deeper than {} levels", options.max_depth));
      return fail(check.error.empty() ? "invalid JSON" : check.error);
    }
    std::vector<std::set<std::string>> keys;
    bool duplicate = false;
    std::string duplicate_key;
    json::parser_callback_t cb = nullptr;
    if (options.reject_duplicate_keys) {
      cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
          case json::parse_event_t::object_start:
            keys.emplace_back();
            break;
          case json::parse_event_t::key:
            if (!keys.back().insert(parsed.get<std::string>()).second && !duplicate) {
              duplicate = true;
              duplicate_key = parsed.get<std::string>();
            }
            break;
          case json::parse_event_t::object_end:
            keys.pop_back();
            break;
          default:
            break;
        }
        return true;
      };
    }
    json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return fail("invalid JSON");
    if (duplicate) return fail(fmt::format("duplicate key `{}`", duplicate_key));
    return doc;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace corvane::auth
