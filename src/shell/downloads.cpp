// Files our pages offer (a link to a blob: address with a download name), saved into the
// folder the application names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"
#include "shell/tasks.hpp"

namespace vantrelo::shell {
namespace detail {
namespace {

struct DownloadRec {
  std::string label;
  std::string name;               // the offered name, made safe
  std::filesystem::path staging;  // our private folder the engine writes the file into
  std::string error;
};

DownloadRec* download_rec(WebKitDownload* download) {
  return static_cast<DownloadRec*>(g_object_get_data(G_OBJECT(download), "vantrelo-download"));
}

std::string label_of_view(WebKitWebView* view) {
  for (auto& [label, w] : S().windows)
    if (w->view == view) return label;
  return {};
}

void remove_staging(const std::filesystem::path& staging) {
  if (staging.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
}

// The engine would write through a link standing at the name in the user's folder; it writes
// into a private folder of ours instead, and the finished file is copied into a new file there.
gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadRec* rec = download_rec(download);
  gchar* staging = rec ? g_dir_make_tmp("vantrelo-download-XXXXXX", nullptr) : nullptr;
  if (!staging) {
    if (rec) rec->error = "no room for a temporary file";
    webkit_download_cancel(download);
    return TRUE;
  }
  rec->staging = staging;
  g_free(staging);
  rec->name = safe_download_name(suggested ? suggested : "");
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, (rec->staging / rec->name).c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  if (DownloadRec* rec = download_rec(download))
    if (rec->error.empty())
      rec->error = error && error->message ? error->message : "the download failed";
}

// Copies the finished file into the user's folder; the outcome for the page.
DownloadOutcome place_download(const std::string& label, const std::string& name,
                               const std::filesystem::path& staging,
                               const std::function<std::filesystem::path()>& folder) {
  DownloadOutcome outcome{label, name, {}, {}};
  int in = ::open((staging / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    outcome.error = std::strerror(errno);
    return outcome;
  }
  std::filesystem::path dir = folder();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  Result<NewFile> out = create_download_file(dir, name);
  if (!out) {
    ::close(in);
    outcome.error = out.error();
    return outcome;
  }
  outcome.name = out->path.filename().string();
  char buf[64 * 1024];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && !err;) {
      ssize_t w = ::write(out->fd, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err) break;
  }
  ::close(in);
  if (::close(out->fd) != 0 && !err) err = errno;
  if (err) {
    // Half a file is not the file: it goes, and the page says why.
    ::unlink(out->path.c_str());
    outcome.error = std::strerror(err);
    return outcome;
  }
  outcome.path = out->path;
  return outcome;
}

// Runs after "failed" too: the one place the outcome is reported.
void on_download_finished(WebKitDownload* download, gpointer) {
  DownloadRec* rec = download_rec(download);
  if (!rec) return;
  auto done = copy_hook(S().download_done);
  auto folder = copy_hook(S().download_folder);
  if (!rec->error.empty() || !folder) {
    remove_staging(rec->staging);
    if (done) done({rec->label, rec->name, {}, rec->error.empty() ? "cancelled" : rec->error});
    return;
  }
  // The copy may meet a slow or full disk: off the GUI thread.
  run_in_pool([label = rec->label, name = rec->name, staging = rec->staging, folder, done] {
    DownloadOutcome outcome = place_download(label, name, staging, folder);
    remove_staging(staging);
    if (done) post_to_gui([done, outcome] { done(outcome); });
  });
}

}  // namespace

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  WebKitWebView* view = webkit_download_get_web_view(download);
  std::string label = view ? label_of_view(view) : "";
  if (!uri || !is_own_blob(uri) || label.empty() || !copy_hook(S().download_folder)) {
    webkit_download_cancel(download);
    return;
  }
  auto* rec = new DownloadRec{label, "", {}, {}};
  g_object_set_data_full(G_OBJECT(download), "vantrelo-download", rec,
                         [](gpointer p) { delete static_cast<DownloadRec*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination),
                   nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

}  // namespace detail

using namespace detail;

void set_download_handler(std::function<std::filesystem::path()> folder,
                          std::function<void(const DownloadOutcome&)> done) {
  std::lock_guard lock(S().config_lock);
  S().download_folder = std::move(folder);
  S().download_done = std::move(done);
}

std::string safe_download_name(std::string_view offered) {
  auto slash = offered.find_last_of("/\\");
  if (slash != std::string_view::npos) offered.remove_prefix(slash + 1);
  std::string name;
  for (char c : offered)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  auto first = name.find_first_not_of(". ");
  name = first == std::string::npos ? "" : name.substr(first);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.size() > 255) {
    // Cut on a character boundary.
    std::size_t cut = 255;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name.empty() ? "download" : name;
}

Result<NewFile> create_download_file(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path first = dir / std::string(name);
  std::string stem = first.stem().string();
  std::string ext = first.extension().string();
  for (int n = 0; n < 10000; ++n) {
    std::filesystem::path p = n == 0 ? first : dir / (stem + " (" + std::to_string(n) + ")" + ext);
    // O_EXCL fails on anything standing at the name, a link that leads nowhere included.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // What the program writes for the user stays the user's, whatever the umask.
      ::fchmod(fd, 0600);
      return NewFile{fd, p};
    }
    if (errno != EEXIST) return fail(std::strerror(errno));
  }
  return fail("every name for it is taken");
}

}  // namespace vantrelo::shell
