// Channels of the profile and model tools. Each sends one authorised request and shapes its
// reply; a parsed résumé and its enhanced summary are kept in the settings.
#include "ipc/tools_channels.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/replies.hpp"
#include "shell/shell.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

// Compared with a lower-cased extension without its dot. The declared size must equal the number
// of entries: a larger one would leave empty entries at the end, and those would match the empty
// extension of a name that has none, so check_upload would accept it.
constexpr std::array<std::string_view, 21> UPLOAD_EXTENSIONS = {
    "pdf", "txt",  "json", "md", "csv", "xml", "yaml", "yml", "sql",  "js", "ts",
    "py",  "java", "go",   "rs", "cpp", "h",   "html", "css", "docx", "doc"};

constexpr std::string_view kNoResumeData = "The server sent no résumé data.";

// A member copied into a request as given: null when missing or the payload is no object.
Json given(const Json& payload, std::string_view key) {
  const Json* m = json_member(payload, key);
  return m ? *m : Json();
}

// The member of an object reply as received; null when absent or the reply is no object.
Json reply_member(const Json& reply, std::string_view key) {
  const Json* m = json_member(reply, key);
  return m ? *m : Json();
}

// The last component of a "/"-separated path, ignoring empty and "." components; ".." has none.
std::string last_component(std::string_view path) {
  // "docs//cv.pdf/." yields the parts "docs" and "cv.pdf", so the result is "cv.pdf". A path of
  // slashes and dots alone leaves no part and gives an empty name, which check_upload refuses.
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    // Without a further slash `slash` is npos, and substr then takes the whole rest as the last
    // part.
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts.empty() || parts.back() == "..") return {};
  return std::string(parts.back());
}

ApiClient& api_of(CallContext& call) { return *call.app->api; }

// `shape` runs on success only, so it may assume a reply but not that it is an object. It is a
// plain function pointer: a lambda passed here must capture nothing.
Json tool_reply(const Result<Json>& r, Json (*shape)(const Json&)) {
  if (!r.ok()) return fail_reply(r.error());
  return shape(*r);
}

}  // namespace

// The checks run from cheap to costly, name and extension before the base64 is decoded, and the
// first failure decides the text the user sees.
Result<CheckedUpload> check_upload(const Json& payload) {
  // The cut comes before the extension is taken, so a name longer than 255 characters is judged by
  // what is left of it.
  std::string name =
      cut_chars(last_component(json_string_or_empty(payload, "name")), kUploadNameChars);
  if (name.empty() || name.find('\0') != std::string::npos) return fail("Invalid file name");

  std::string ext;
  auto dot = name.rfind('.');
  // "Report.PDF" gives "pdf" and "a.tar.gz" gives "gz", which is not accepted. A leading dot
  // starts no extension, so ".txt" counts as having none, as does "notes.".
  if (dot != std::string::npos && dot != 0) ext = to_lower_ascii(name.substr(dot + 1));
  bool accepted = false;
  for (auto known : UPLOAD_EXTENSIONS) accepted = accepted || ext == known;
  if (!accepted) {
    return fail("Unsupported file type: " + (ext.empty() ? std::string("(none)") : "." + ext));
  }

  auto bytes = base64_decode(json_string_or_empty(payload, "dataBase64"));
  if (!bytes) return fail("No file data provided");
  if (bytes->empty()) return fail("The file is empty");
  // The limit applies to the decoded bytes: exactly 15728640 still pass, though their base64 text
  // is 20971520 characters long.
  if (bytes->size() > MAX_UPLOAD_BYTES) return fail("The file is too large (limit 15 MB)");
  return CheckedUpload{std::move(name), std::move(*bytes)};
}

Result<Json> post_resume_parse(const ApiClient& client, std::string_view bytes,
                               std::string_view name) {
  return api_post(client, "/v1/resume/parse",
                  Json{{"data", base64_encode(bytes)}, {"fileName", std::string(name)}},
                  kDocumentReplyBytes);
}

Json dropped_file_reply(const std::string& name, const std::string& type, const HandedFile& read) {
  const auto refused = [&](std::string why) {
    return Json{{"error", "Could not read " + name + ": " + why}, {"name", name}};
  };
  // Every state but kFailed returns from within the switch; kFailed leaves it for the reply below,
  // which needs the error number.
  switch (read.state) {
    case HandedRead::kOk:
      return Json{{"dataBase64", base64_encode(read.bytes)}, {"name", name}, {"type", type}};
    case HandedRead::kTooLarge:
      return Json{{"error", "The file is too large (limit 15 MB)"}, {"name", name}};
    case HandedRead::kNotAFile:
      return refused("not a file");
    case HandedRead::kNotYours:
      return refused("it leads to a file of another user");
    case HandedRead::kFailed:
      break;
  }
  // A failed read without an error number has no system message to show, so zero gets a text of
  // its own.
  return refused(read.error ? std::generic_category().message(read.error)
                            : "it changed while it was opened");
}

void add_tools_channels(ChannelTable& table) {
  table.add("vantrelo:discoverModels", [](CallContext& call) -> Json {
    return tool_reply(api_get(api_of(call), "/v1/models"), spread_success_reply);
  });

  table.add("vantrelo:probeModel", [](CallContext& call) -> Json {
    // A missing "model" is sent as null rather than refused here; the other plain request tools
    // pass their members on in the same way.
    return tool_reply(
        api_post(api_of(call), "/v1/models/probe", Json{{"model", given(call.payload, "model")}}),
        spread_success_reply);
  });

  table.add("vantrelo:fetchUrl", [](CallContext& call) -> Json {
    return tool_reply(api_post(api_of(call), "/v1/fetch-url",
                               Json{{"url", given(call.payload, "url")}}, kDocumentReplyBytes),
                      spread_success_reply);
  });

  table.add("vantrelo:tidy", [](CallContext& call) -> Json {
    return tool_reply(api_post(api_of(call), "/v1/tidy",
                               Json{{"language", given(call.payload, "language")},
                                    {"text", given(call.payload, "text")}},
                               kDocumentReplyBytes),
                      [](const Json& r) {
                        // The server's "tidied" reaches the page as "text". If the reply lacks it,
                        // "text" is null while "success" stays true.
                        return Json{{"success", true}, {"text", reply_member(r, "tidied")}};
                      });
  });

  table.add("vantrelo:summarizeJD", [](CallContext& call) -> Json {
    return tool_reply(api_post(api_of(call), "/v1/summarize",
                               Json{{"model", given(call.payload, "model")},
                                    {"text", given(call.payload, "text")}},
                               kDocumentReplyBytes),
                      [](const Json& r) {
                        return Json{{"success", true}, {"summary", reply_member(r, "summary")}};
                      });
  });

  table.add("vantrelo:parseResume", [](CallContext& call) -> Json {
    auto upload = check_upload(call.payload);
    if (!upload.ok()) return fail_reply(upload.error());
    auto body = post_resume_parse(api_of(call), upload->bytes, upload->name);
    if (!body.ok()) return fail_reply(body.error());
    // Only a real résumé replaces the stored one.
    if (!body->is_object() || body->empty()) return fail_reply(kNoResumeData);
    // Measured in bytes of compact JSON and before anything is stored, so a refused résumé leaves
    // the earlier one in place. Exactly 1048576 bytes are still kept.
    if (dump_compact(*body).size() > kMaxResumeBytes) return fail_reply(kResumeTooLargeText);
    set_config_value(*call.app->config, "resumeData", *body);
    return Json{{"data", *body}, {"success", true}};
  });

  table.add("vantrelo:parseFile", [](CallContext& call) -> Json {
    auto upload = check_upload(call.payload);
    if (!upload.ok()) return fail_reply(upload.error());
    // The same request as for a résumé, but only the text is used and the settings stay as they
    // are.
    auto body = post_resume_parse(api_of(call), upload->bytes, upload->name);
    if (!body.ok()) return fail_reply(body.error());
    // A reply without a string "rawText" still succeeds, with an empty text.
    auto raw = json_string(*body, "rawText");
    return Json{{"success", true}, {"text", raw ? trim(*raw) : std::string()}};
  });

  // The page asks for each file of a drop in turn: the engine gave it none of them.
  table.add("vantrelo:droppedFile", [](CallContext& call) -> Json {
    const Json* index = json_member(call.payload, "index");
    const auto files = shell::dropped_files(call.caller);
    // The type is tested before the value is read: a negative number, a fraction or a string gets
    // null, as does an index past the end. With three files, 2 is the last that is answered.
    if (!index || !index->is_number_unsigned() || index->get<std::size_t>() >= files.size())
      return Json();
    const shell::DroppedFile& file = files[index->get<std::size_t>()];
    // The reader gets the same limit as check_upload, so a file handed to the page here is not too
    // large when the page uploads it.
    return dropped_file_reply(file.name, file.type, read_handed_file(file.path, MAX_UPLOAD_BYTES));
  });

  table.add("vantrelo:enhanceResume", [](CallContext& call) -> Json {
    auto r = api_post(
        api_of(call), "/v1/resume/enhance",
        Json{{"model", given(call.payload, "model")}, {"rawText", given(call.payload, "rawText")}},
        kDocumentReplyBytes);
    if (!r.ok()) return fail_reply(r.error());
    Json enhanced = reply_member(*r, "enhanced");
    const ConfigStore& config = *call.app->config;
    // Read after the request has returned, so that a résumé stored during the wait is the one
    // extended, not an older copy written back over it.
    Json resume = get_config_value(config, "resumeData");
    if (!resume.is_object()) resume = Json::object();
    // Only this member is replaced; the other members of the résumé stay. With no résumé stored,
    // the object holds the summary alone.
    resume["aiSummary"] = enhanced;
    // Checked again with the summary included: a résumé just below the limit can pass it here, and
    // then neither the summary nor anything else is stored.
    if (dump_compact(resume).size() > kMaxResumeBytes) return fail_reply(kResumeTooLargeText);
    set_config_value(config, "resumeData", resume);
    return Json{{"success", true}, {"summary", enhanced}};
  });
}

}  // namespace vantrelo
