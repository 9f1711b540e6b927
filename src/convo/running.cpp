#include "convo/running.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "convo/attachments.hpp"
#include "convo/index.hpp"
#include "convo/validation.hpp"
#include "fsio/atomic_write.hpp"
#include "fsio/set_aside.hpp"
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

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

struct RunningFolder {
  Fd fd;              // none when there is no folder (and none was to be made) or on an error
  std::string error;  // why it could not be opened or made
};

// The folder of the marks, opened once without following a link; the marks are then made,
// read and removed through its descriptor only. Whatever stands in its place that is not a
// folder of ours (a link, wherever it points, dangling or not; a file; another user's folder)
// is set aside as a damaged file is, never entered or deleted: a link there could lead the
// removal of marks into a folder of the user's. With `make`, a private folder is made where
// there is none. Call under the files lock, so that no other thread sets aside a folder this
// one has just made.
RunningFolder open_running_folder_locked(const ConversationFiles& files, bool make) {
  RunningFolder out;
  if (make) ensure_store_dir(files.dir);
  const Fd store(::open(files.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!store) {
    if (errno != ENOENT || make) out.error = std::strerror(errno);
    return out;
  }
  const std::string name(kRunningAnswersDirName);
  // A few rounds: another process may change the place between two steps.
  for (int round = 0; round < 4; ++round) {
    Fd folder(::openat(store.get(), name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (folder) {
      if (::fstat(folder.get(), &st) != 0) {
        out.error = std::strerror(errno);
        return out;
      }
      if (st.st_uid == ::geteuid()) {
        out.fd = std::move(folder);
        return out;
      }
    } else if (errno == ENOENT) {
      if (!make) return out;
      if (::mkdirat(store.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        out.error = std::strerror(errno);
        return out;
      }
      continue;
    } else if (errno == ELOOP || errno == ENOTDIR) {
      if (::fstatat(store.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    } else {
      out.error = std::strerror(errno);
      return out;
    }
    auto aside = set_aside_at(store.get(), name);
    if (!aside) {
      out.error = aside.error();
      log_line("[convo] " + (files.dir / name).string() + " is not a folder of ours (" +
               entry_kind(st) + ") and could not be moved aside: " + aside.error());
      return out;
    }
    log_line("[convo] " + (files.dir / name).string() + " was not a folder of ours (" +
             entry_kind(st) + "); moved it to " + (files.dir / *aside).string());
  }
  out.error = std::strerror(ELOOP);
  return out;
}

// Only an empty file of ours can be a mark: anything else in the folder is left alone.
bool is_mark_at(int folder, const char* name) {
  struct stat st {};
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_size == 0;
}

void remove_mark_at(int folder, const std::string& name) {
  if (is_mark_at(folder, name.c_str())) (void)::unlinkat(folder, name.c_str(), 0);
}

std::vector<std::string> mark_names(int folder) {
  std::vector<std::string> names;
  // A descriptor of its own: the directory stream takes it over and reads from its offset.
  const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return names;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view cid, mid;
    if (split_mark_name(e->d_name, cid, mid) && is_mark_at(folder, e->d_name))
      names.emplace_back(e->d_name);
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
  std::lock_guard guard(files.lock);
  RunningFolder folder = open_running_folder_locked(files, true);
  if (!folder.fd) return fail(folder.error);
  const Fd mark(::openat(folder.fd.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!mark) return fail(std::strerror(errno));
  files.running_here.insert(name);
  return {};
}

void clear_answer_running(ConversationFiles& files, std::string_view conversation_id,
                          std::string_view message_id) {
  const std::string name = mark_name(conversation_id, message_id);
  std::lock_guard guard(files.lock);
  if (RunningFolder folder = open_running_folder_locked(files, false); folder.fd)
    remove_mark_at(folder.fd.get(), name);
  files.running_here.erase(name);
}

void leave_answer_running(ConversationFiles& files, std::string_view conversation_id,
                          std::string_view message_id) {
  std::lock_guard guard(files.lock);
  files.running_here.erase(mark_name(conversation_id, message_id));
}

std::size_t recover_interrupted_answers(ConversationFiles& files) {
  RunningFolder folder;
  std::vector<std::string> names;
  {
    std::lock_guard guard(files.lock);
    folder = open_running_folder_locked(files, false);
    if (!folder.fd) return 0;
    names = mark_names(folder.fd.get());
  }
  std::size_t changed = 0;
  for (const std::string& name : names) {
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
        remove_mark_at(folder.fd.get(), name);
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
    remove_mark_at(folder.fd.get(), name);
  }
  return changed;
}

}  // namespace vantrelo
