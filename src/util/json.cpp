#include "util/json.hpp"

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

}  // namespace vantrelo
