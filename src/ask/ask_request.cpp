/*
 * Turns one call from the overlay into a streamed answer. handle_ask_request reads the two ids,
 * checks the server access and then the conversation, lets build_ask_body merge the payload with
 * the stored settings, and passes it all to stream_answer. An early exit or a failed stream goes
 * through emit_ask_error, so the page gets the same text both as an event and as the reply. The
 * text helpers keep no state and leave out empty or incomplete parts instead of failing.
 */
#include "ask/ask_request.hpp"

#include <array>
#include <optional>

#include "api/api_client.hpp"
#include "ask/answer_stream.hpp"
#include "config/config_store.hpp"
#include "convo/records.hpp"
#include "convo/service.hpp"

namespace vantrelo {

namespace {

std::string payload_string(const Json& payload, std::string_view member) {
  return json_string_or_empty(payload, member);
}

// Gives back a copy, so the body owns its array. When json_array finds nothing, the result is []
// and not null, which keeps the member an array in the posted body.
Json payload_array(const Json& payload, std::string_view member) {
  const Json* value = json_array(payload, member);
  return value ? *value : Json::array();
}

}  // namespace

Json ask_value_or_setting(const Json& payload, std::string_view member, const Json& setting) {
  // An empty string counts as not given: with "language": "" in the payload and "de" stored, the
  // result is "de".
  if (const auto value = json_string(payload, member); value && !value->empty()) return *value;
  return setting;
}

std::string format_extra_files(std::string_view name, std::string_view content) {
  std::string out = "### File: ";
  out.append(name);
  out += '\n';
  out.append(content);
  return out;
}

std::string extra_files_text(const Json& extra_files) {
  if (!extra_files.is_array()) return {};
  std::string out;
  // Tells whether a record has been written, not where the loop stands, so a skipped first record
  // leaves no blank line at the start.
  bool first = true;
  for (const Json& file : extra_files) {
    const auto name = json_string(file, "name");
    const auto content = json_string(file, "content");
    if (!name || !content) continue;
    if (!first) out += "\n\n";
    out += format_extra_files(*name, *content);
    first = false;
  }
  return out;
}

std::string join_extra_info(const std::string& extra_info, const std::string& additional_info,
                            const std::string& files_text) {
  std::string out;
  // "a", "" and "c" give "a\n\n---\n\nc": an empty part drops out together with its separator.
  for (const std::string* part : {&extra_info, &additional_info, &files_text}) {
    if (part->empty()) continue;
    if (!out.empty()) out += "\n\n---\n\n";
    out += *part;
  }
  return out;
}

Json build_ask_body(const Json& payload, const ConfigStore& config) {
  const std::string extra = join_extra_info(
      get_config_string(config, "extraInfo"), get_config_string(config, "additionalInfo"),
      extra_files_text(get_config_value(config, "extraFiles")));
  const Json model_setting = get_config_value(config, "model");
  const bool has_model =
      model_setting.is_string() && !model_setting.get_ref<const std::string&>().empty();
  Json body = Json::object();
  body["question"] = payload_string(payload, "question");
  body["screenText"] = payload_string(payload, "screenText");
  body["images"] = payload_array(payload, "images");
  // An empty or non-string model setting is sent as null, so the member is present either way.
  body["model"] = has_model ? model_setting : Json(nullptr);
  body["resumeData"] = get_config_value(config, "resumeData");
  body["jobDescription"] = get_config_value(config, "jobDescription");
  body["customInstructions"] = get_config_value(config, "customInstructions");
  body["extraInfo"] = extra;
  body["language"] =
      ask_value_or_setting(payload, "language", get_config_value(config, "language"));
  body["translateTo"] =
      ask_value_or_setting(payload, "translateTo", get_config_value(config, "translateTo"));
  body["conversationHistory"] = payload_array(payload, "conversationHistory");
  // Normalized after the fallback, so a mode from the payload and a stored one both pass through
  // the same step.
  body["chatMode"] = normalize_chat_mode(
      ask_value_or_setting(payload, "chatMode", get_config_value(config, "chatMode")));
  body["attachmentContext"] = payload_string(payload, "attachmentContext");
  return body;
}

Json emit_ask_error(const ConversationService& service, const Json& conversation_id,
                    const Json& message_id, std::string_view text) {
  // The ids can be null or of another type when the payload was incomplete; they go out as they
  // came.
  service.notify("vantrelo:llmError", Json{{"conversationId", conversation_id},
                                           {"error", std::string(text)},
                                           {"messageId", message_id}});
  return Json{{"error", std::string(text)}};
}

Json handle_ask_request(ConversationService& service, const ApiClient& client,
                        const ConfigStore& config, const Json& args) {
  Json payload = args.is_array() && !args.empty() ? args[0] : Json(nullptr);
  // From here on the payload is an object, so a call without usable arguments runs through the
  // same checks and ends in an error reply.
  if (!payload.is_object()) payload = Json::object();
  const Json* cid_member = json_member(payload, "conversationId");
  const Json* mid_member = json_member(payload, "messageId");
  // Kept as raw JSON until the type check below, so that an error sent before it can still carry
  // the ids.
  const Json conversation_id = cid_member ? *cid_member : Json(nullptr);
  const Json message_id = mid_member ? *mid_member : Json(nullptr);

  // The server URL and token are read once here and go with the whole request.
  const Result<ServerAccess> server = client.server_access();
  if (!server) return emit_ask_error(service, conversation_id, message_id, kAskNotConfiguredText);
  // The order matters: get_ref throws on a value that is not a string, and the short-circuit keeps
  // it from being reached. The same check covers the two get_ref calls further down.
  if (!conversation_id.is_string() || !message_id.is_string() ||
      !service.get_conversation(conversation_id.get_ref<const std::string&>())) {
    return emit_ask_error(service, conversation_id, message_id, kNoActiveConversationText);
  }

  const Json body = build_ask_body(payload, config);
  // Points into payload, which must stay unchanged until the call below has copied the array.
  const Json* prior = json_array(payload, "priorMessages");
  std::optional<Json> user_message;
  if (const Json* user = json_object(payload, "userMessage")) user_message = *user;

  auto result = stream_answer(
      service, client.http(), server, body, conversation_id.get_ref<const std::string&>(),
      message_id.get_ref<const std::string&>(), prior ? *prior : Json::array(), user_message);
  if (!result) return emit_ask_error(service, conversation_id, message_id, result.error());
  return std::move(*result);
}

}  // namespace vantrelo
