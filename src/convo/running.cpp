#include "convo/running.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "convo/attachments.hpp"
#include "convo/index.hpp"
#include "convo/validation.hpp"
#include "fsio/atomic_write.hpp"
#include "util/log.hpp"

namespace vantrelo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxFileNameBytes = 255;

// Two ids of up to 128 characters may not fit in one file name: a long message id is named by
// its digest instead (the mark's conversation is what the next open mends).
std::string mark_name(std::string_view conversation_id, std::string_view message_id) {
  std::string name = std::string(conversation_id) + ".";
  if (name.size() + message_id.size() <= kMaxFileNameBytes) return name.append(message_id);
  return name.append(sha256_hex(message_id));
}

// "<conversation id>.<message id>": neither id holds a ".".
bool split_mark_name(std::string_view name, std::string_view& conversation_id,
                     std::string_view& message_id) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  conversation_id = name.substr(0, dot);
  message_id = name.substr(dot + 1);
  return is_valid_record_id(conversation_id) && is_valid_record_id(message_id);
}

std::vector<std::string> mark_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view cid, mid;
    if (split_mark_name(e->d_name, cid, mid)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// An answer of the conversation that streams in this process (its mark is ours).
bool runs_here_locked(const ConversationFiles& files, std::string_view conversation_id,
                      std::string_view message_id) {
  return files.running_here.count(mark_name(conversation_id, message_id)) != 0;
}

}  // namespace

fs::path running_answers_dir(const ConversationFiles& files) {
  return files.dir / std::string(kRunningAnswersDirName);
}

Status mark_answer_running(ConversationFiles& files, std::string_view conversation_id,
                           std::string_view message_id) {
  const std::string name = mark_name(conversation_id, message_id);
  {
    std::lock_guard guard(files.lock);
    files.running_here.insert(name);
  }
  const fs::path dir = running_answers_dir(files);
  Status made = create_private_directories(dir);
  if (made) {
    const int fd = ::open((dir / name).c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    made = fail(std::strerror(errno));
  }
  std::lock_guard guard(files.lock);
  files.running_here.erase(name);
  return made;
}

void clear_answer_running(ConversationFiles& files, std::string_view conversation_id,
                          std::string_view message_id) {
  const std::string name = mark_name(conversation_id, message_id);
  (void)::unlink((running_answers_dir(files) / name).c_str());
  std::lock_guard guard(files.lock);
  files.running_here.erase(name);
}

void leave_answer_running(ConversationFiles& files, std::string_view conversation_id,
                          std::string_view message_id) {
  std::lock_guard guard(files.lock);
  files.running_here.erase(mark_name(conversation_id, message_id));
}

std::size_t recover_interrupted_answers(ConversationFiles& files) {
  const fs::path dir = running_answers_dir(files);
  std::size_t changed = 0;
  for (const std::string& name : mark_names(dir)) {
    std::string_view conversation_id, message_id;
    split_mark_name(name, conversation_id, message_id);
    std::lock_guard guard(files.lock);
    if (files.running_here.count(name)) continue;
    auto record = read_conversation_file_locked(files, conversation_id);
    if (!record) {
      // Gone with its conversation: nothing left to mend. Unreadable here (sealed under
      // another key): kept for a run that can read it.
      auto path = conversation_file_path(files, conversation_id);
      struct stat st {};
      if (path && ::lstat(path->c_str(), &st) != 0 && errno == ENOENT)
        (void)::unlink((dir / name).c_str());
      continue;
    }
    bool mended = false;
    if (Json* messages = const_cast<Json*>(json_array(*record, "messages"))) {
      for (Json& m : *messages) {
        if (json_string(m, "status") != std::optional<std::string>("streaming")) continue;
        const std::string id = json_string_or_empty(m, "id");
        if (runs_here_locked(files, conversation_id, id)) continue;
        m["status"] = "interrupted";
        mended = true;
      }
    }
    if (mended) {
      (*record)["status"] = "interrupted";
      if (Status saved = save_conversation_locked(files, *record); !saved) {
        log_line("[convo] an answer interrupted in an earlier run could not be stored as such: " +
                 saved.error());
        continue;  // the mark stays: tried again at the next open
      }
      ++changed;
    }
    (void)::unlink((dir / name).c_str());
  }
  return changed;
}

}  // namespace vantrelo
