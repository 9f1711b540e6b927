/*
 * Checks data handed to the store and builds fresh JSON from it, so unknown keys do not get
 * through. A user message passes its id, role and content checks first, then its images, context
 * items and file content; the first failure ends the work with its text. Both public overloads
 * share one routine and differ only in whether the content is copied or moved out.
 */
#include "convo/validation.hpp"

#include <string>

#include "util/regex.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

bool is_base64_char(char32_t c) {
  // White space is accepted so that base64 broken into lines passes.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || is_white_space(c);
}

// Only the head of an image is scanned: the payload may be 16 MiB.
bool head_is_base64(std::string_view text) {
  std::size_t i = 0;
  // `n` counts characters while `i` is the byte offset that next_char moves on; an empty text
  // passes here, so the caller refuses it beforehand.
  for (std::size_t n = 0; n < kImageCheckedChars && i < text.size(); ++n) {
    if (!is_base64_char(next_char(text, i))) return false;
  }
  return true;
}

Result<Json> normalise_image(const Json& item) {
  std::string base64 = json_string_or_empty(item, "base64");
  if (base64.empty() || base64.size() > kMaxImageBase64Bytes) return fail("invalid image");
  if (!head_is_base64(base64)) return fail("invalid image data");
  // A missing or malformed type falls back to PNG, but a well-formed one of another kind, such as
  // "text/plain", is refused below.
  std::string mime = "image/png";
  if (auto given = json_string(item, "mimeType"); given && is_valid_mime_type(*given)) {
    mime = *given;
  }
  if (mime.rfind("image/", 0) != 0) return fail("invalid image type");
  return Json{{"base64", std::move(base64)},
              {"mimeType", std::move(mime)},
              {"name", cut_chars(json_string_or_empty(item, "name"), kMaxImageNameChars)}};
}

Result<Json> normalise_context_item(const Json& item) {
  auto content = json_string(item, "content");
  // Content that is missing or too long fails the item, since cutting it would change what was
  // asked; the type and name are merely cut to their limits.
  if (!content || char_count(*content) > kMaxContextContentChars) {
    return fail("invalid context item");
  }
  std::string type = cut_chars(json_string_or_empty(item, "type"), kMaxContextTypeChars);
  if (type.empty()) type = "text";
  return Json{{"content", std::move(*content)},
              {"name", cut_chars(json_string_or_empty(item, "name"), kMaxContextNameChars)},
              {"type", std::move(type)}};
}

}  // namespace

bool is_valid_record_id(std::string_view id) {
  static const Regex re("^[A-Za-z0-9_-]{1,128}$");
  return re.search(id);
}

bool is_valid_conversation_id(std::string_view id) {
  return is_valid_record_id(id) && id != "index";
}

bool is_valid_mime_type(std::string_view mime) {
  static const Regex re("(?i)^[a-z]+/[a-z0-9.+-]+$");
  return re.search(mime);
}

namespace {

// `movable` is null or points to the same object as `message`. Nothing is taken through it until
// every check has passed, which is what leaves the message intact on failure.
Result<Json> validate(const Json& message, Json* movable) {
  if (!message.is_object()) return fail("invalid message");
  std::string id = json_string_or_empty(message, "id");
  if (!is_valid_record_id(id)) return fail("invalid message id");
  // A missing role gives an empty optional, which differs from "user" and fails as well.
  if (json_string(message, "role") != std::optional<std::string>("user")) {
    return fail("invalid message role");
  }
  // Read in place: the content may be hundreds of megabytes.
  const Json* content = json_member(message, "content");
  if (!content || !content->is_string() ||
      char_count(content->get_ref<const std::string&>()) > kMaxMessageContentChars) {
    return fail("invalid message content");
  }

  Json images = Json::array();
  // An explicit null counts as absent here, as it does for the context and the file content.
  if (const Json* given = json_member(message, "images"); given && !given->is_null()) {
    if (!given->is_array() || given->size() > kMaxImages) return fail("too many images");
    for (const Json& item : *given) {
      auto image = normalise_image(item);
      // One bad image refuses the whole message instead of being dropped from it.
      if (!image) return fail(image.error());
      images.push_back(std::move(*image));
    }
  }

  Json context = Json::array();
  if (const Json* given = json_member(message, "context"); given && !given->is_null()) {
    if (!given->is_array() || given->size() > kMaxContextItems) return fail("invalid context");
    for (const Json& item : *given) {
      auto normalised = normalise_context_item(item);
      if (!normalised) return fail(normalised.error());
      context.push_back(std::move(*normalised));
    }
  }

  Json full_file = nullptr;
  if (const Json* given = json_member(message, "fullFileContent"); given && !given->is_null()) {
    if (!given->is_string() ||
        char_count(given->get_ref<const std::string&>()) > kMaxFullFileContentChars) {
      return fail("invalid file content");
    }
    full_file = *given;
  }

  const Json* markdown = json_member(message, "isMarkdown");
  Json out = Json::object();
  if (movable) {
    // From here on `content` points to a moved-from value and must not be read. The key is known
    // to exist, so [] inserts nothing and `markdown` stays valid.
    out["content"] = std::move((*movable)["content"]);
  } else {
    out["content"] = *content;
  }
  out["context"] = std::move(context);
  out["fullFileContent"] = std::move(full_file);
  out["id"] = std::move(id);
  out["images"] = std::move(images);
  // Anything but a real boolean, such as the string "true", counts as false.
  out["isMarkdown"] = markdown && markdown->is_boolean() ? markdown->get<bool>() : false;
  out["role"] = "user";
  return out;
}

}  // namespace

Result<Json> validate_user_message(const Json& message) { return validate(message, nullptr); }

Result<Json> validate_user_message(Json&& message) { return validate(message, &message); }

}  // namespace vantrelo
