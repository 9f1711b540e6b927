#pragma once
// The profile and model tools: model discovery and probe, URL fetching, tidying, job
// description summaries, résumé and file parsing, résumé enhancement; and the files dropped
// on a page from another program, read for it.
#include <cstddef>
#include <string>
#include <string_view>

#include "fsio/read_file.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

class ApiClient;
class ChannelTable;

inline constexpr std::size_t MAX_UPLOAD_BYTES = 15 * 1024 * 1024;
inline constexpr std::size_t kUploadNameChars = 255;
// The résumé is kept in the settings and sent with every question: a reply larger than this
// (as compact JSON) is not kept.
inline constexpr std::size_t kMaxResumeBytes = 1024 * 1024;
inline constexpr std::string_view kResumeTooLargeText =
    "The résumé is too large to keep (limit 1 MB)";

struct CheckedUpload {
  std::string name;   // last path component, cut to 255 characters
  std::string bytes;  // decoded file
};

// The local check of an upload payload {"name", "dataBase64"}; the error is the user's text.
Result<CheckedUpload> check_upload(const Json& payload);

// POST {"data": base64 of the bytes, "fileName": name} to "/v1/resume/parse".
Result<Json> post_resume_parse(const ApiClient& client, std::string_view bytes,
                               std::string_view name);

// The reply for one dropped file as it was read (at most MAX_UPLOAD_BYTES, the most any of the
// pages' file roads takes): {"name", "type", "dataBase64"}, or {"name", "error": the user's
// text} when it could not be read.
Json dropped_file_reply(const std::string& name, const std::string& type, const HandedFile& read);

void add_tools_channels(ChannelTable& table);

}  // namespace vantrelo
