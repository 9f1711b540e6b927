#include "util/json.hpp"

#include "util/text.hpp"

namespace vantrelo {

const Json* json_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Json json_member_or_null(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  return m ? *m : Json(nullptr);
}

std::optional<std::string> as_string(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::int64_t> as_int(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::string> json_string(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  return m ? as_string(*m) : std::nullopt;
}

std::string json_string_or_empty(const Json& obj, std::string_view key) {
  return json_string(obj, key).value_or(std::string());
}

bool json_true(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  return m && m->is_boolean() && m->get<bool>();
}

std::optional<bool> json_bool(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<std::int64_t> json_int(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  return m ? as_int(*m) : std::nullopt;
}

std::optional<double> json_number(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

const Json* json_object(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  return m && m->is_object() ? m : nullptr;
}

const Json* json_array(const Json& obj, std::string_view key) {
  const Json* m = json_member(obj, key);
  return m && m->is_array() ? m : nullptr;
}

std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      // Skip the string: up to the next quote that no backslash escapes.
      while (p < end) {
        const char s = *p++;
        if (s == '\\') {
          if (p < end) ++p;
        } else if (s == '"') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string json_too_deep_text(std::size_t max_depth) {
  return "nested deeper than " + std::to_string(max_depth) + " levels";
}

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth, std::string* error) {
  // JSON text never holds a raw NUL byte, but the library takes one for the end of its input
  // and would read "{}\0anything" as "{}".
  if (text.find('\0') != std::string_view::npos) {
    if (error) *error = "the text holds a NUL byte";
    return std::nullopt;
  }
  // Checked before parsing: even building and freeing a value that deep is not safe.
  if (json_nesting_exceeds(text, max_depth)) {
    if (error) *error = json_too_deep_text(max_depth);
    return std::nullopt;
  }
  if (!error) {
    Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // nlohmann prefixes its messages with an internal id ("[json.exception.parse_error.101] ").
    std::string text_of_error = e.what();
    if (!text_of_error.empty() && text_of_error[0] == '[') {
      const auto close = text_of_error.find("] ");
      if (close != std::string::npos) text_of_error.erase(0, close + 2);
    }
    *error = std::move(text_of_error);
    return std::nullopt;
  }
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of "\uXXXX" at `at`, or -1 when no such escape stands there.
int escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Whether the text may hold an escaped surrogate at all ("\uD" followed by 8 to F): most
// replies hold none and are passed on without a scan of their strings.
bool may_hold_surrogate_escape(std::string_view text) {
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos;
       at = text.find("\\u", at + 1)) {
    if (at + 3 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D') &&
        hex_digit(text[at + 3]) >= 8)
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text) {
  if (!may_hold_surrogate_escape(text)) return std::nullopt;
  std::string out;
  bool replaced = false;
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const int unit = escaped_unit(text, i);
    if (unit < 0) {
      i += 2;  // any other escape: the escaped character cannot end the string
      continue;
    }
    if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, i + 6))) {
      i += 12;  // a pair
      continue;
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      // Same length as the escape it stands for, so positions after it do not move.
      if (!replaced) out.assign(text);
      out.replace(i, 6, "\\ufffd");
      replaced = true;
    }
    i += 6;
  }
  if (!replaced) return std::nullopt;
  return out;
}

std::optional<Json> parse_reply_json(std::string_view text, std::size_t max_depth,
                                     std::string* error) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = repair_utf8(text);
    text = repaired;
  }
  if (std::optional<std::string> replaced = replace_lone_surrogate_escapes(text)) {
    repaired = std::move(*replaced);
    text = repaired;
  }
  return parse_json(text, max_depth, error);
}

}  // namespace vantrelo
