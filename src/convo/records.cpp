/*
 * Builds fresh records and settles modes in two ways: stored_mode keeps unknown text and only cuts
 * it, while normalize_chat_mode turns whatever isn't in CHAT_MODES into the default.
 */
#include "convo/records.hpp"

#include "util/text.hpp"

namespace vantrelo {

std::string stored_mode(std::string_view mode) {
  std::string cut = cut_chars(mode, kMaxModeChars);
  if (cut.empty()) return std::string(kDefaultMode);
  return cut;
}

Json new_conversation_record(std::string id, std::string mode, const std::string& now) {
  return Json{{"attachments", Json::array()}, {"createdAt", now},        {"id", std::move(id)},
              {"messages", Json::array()},    {"mode", std::move(mode)}, {"status", "active"},
              {"title", kNewChatTitle},       {"updatedAt", now},        {"version", 1}};
}

std::string normalize_chat_mode(const Json& value) {
  if (value.is_string()) {
    const auto& mode = value.get_ref<const std::string&>();
    // Compared exactly, so "Coding" with a capital gives "general".
    for (auto known : CHAT_MODES)
      if (mode == known) return mode;
  }
  return std::string(kDefaultMode);
}

}  // namespace vantrelo
