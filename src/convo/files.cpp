#include "convo/files.hpp"

#include "fsio/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "convo/validation.hpp"
#include "fsio/atomic_write.hpp"
#include "secret/envelope.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace fs = std::filesystem;

Result<fs::path> conversation_file_path(const ConversationFiles& files,
                                        std::string_view conversation_id) {
  if (!is_valid_conversation_id(conversation_id)) return fail("invalid conversation id");
  return files.dir / (std::string(conversation_id) + ".json");
}

Result<fs::path> attachment_dir_path(const ConversationFiles& files,
                                     std::string_view conversation_id) {
  if (!is_valid_conversation_id(conversation_id)) return fail("invalid conversation id");
  return files.dir / "attachments" / std::string(conversation_id);
}

fs::path index_file_path(const ConversationFiles& files) { return files.dir / "index.json"; }

void ensure_store_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return;
  (void)create_private_directories(dir);
}

std::optional<FileStamp> stat_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{
      static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

SealedText read_sealed_text_checked(const fs::path& path) {
  std::string bytes;
  switch (read_whole_file(path, bytes)) {
    case ReadState::kMissing:
      return {std::nullopt, SealedReadFault::kMissing};
    case ReadState::kFailed:
      return {std::nullopt, SealedReadFault::kUnreadable};
    case ReadState::kOk:
      break;
  }
  switch (open_sealed_envelope_in_place(bytes)) {
    case InPlaceOpen::kOpened:
      return {std::move(bytes), SealedReadFault::kNone};
    case InPlaceOpen::kNotAsWritten:
      break;
    case InPlaceOpen::kFailed:
      // Spoilt by the attempt: read again to learn why below (rare: another key, damage).
      if (read_whole_file(path, bytes) != ReadState::kOk)
        return {std::nullopt, SealedReadFault::kUnreadable};
      break;
  }
  // An envelope that opens was valid UTF-8 (the JSON reading checks it, and the sealed form is
  // all ASCII), so the bytes are checked only when it does not.
  auto text = open_envelope(bytes);
  if (!text) {
    if (!is_valid_utf8(bytes)) return {std::nullopt, SealedReadFault::kNotUtf8};
    return {std::nullopt, text.error() == kForeignRecordError ? SealedReadFault::kForeign
                                                              : SealedReadFault::kNotOpened};
  }
  return {std::move(*text), SealedReadFault::kNone};
}

SealedRead read_sealed_json_checked(const fs::path& path) {
  SealedText read = read_sealed_text_checked(path);
  if (!read.text) return {std::nullopt, read.fault};
  auto value = parse_json(*read.text, kMaxStoredJsonDepth);
  if (!value) return {std::nullopt, SealedReadFault::kNotJson};
  return {std::move(value), SealedReadFault::kNone};
}

std::optional<Json> read_sealed_json(const fs::path& path) {
  return read_sealed_json_checked(path).value;
}

Status write_sealed_json(const fs::path& path, const Json& value) {
  if (path.has_parent_path()) ensure_store_dir(path.parent_path());
  return write_file_atomically(path, seal_envelope(dump_compact(value)));
}

std::optional<Json> read_conversation_file_locked(ConversationFiles& files,
                                                  std::string_view conversation_id) {
  auto path = conversation_file_path(files, conversation_id);
  if (!path) return std::nullopt;
  auto value = read_sealed_json(*path);
  // The store writes only objects; anything else is as good as missing. A record is saved under
  // its own "id", so one that names another conversation is damaged: changed and saved, it
  // would replace that conversation.
  if (!value || !value->is_object() || json_string(*value, "id") != conversation_id)
    return std::nullopt;
  return value;
}

std::optional<Json> load_conversation(ConversationFiles& files, std::string_view conversation_id) {
  std::lock_guard guard(files.lock);
  return read_conversation_file_locked(files, conversation_id);
}

}  // namespace vantrelo
