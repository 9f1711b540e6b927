// Files our pages offer (a link to a blob: address with a download name), saved into the
// folder the application names.
#include "shell/shell.hpp"
#include "shell/shell_state.hpp"

namespace vantrelo::shell {
namespace detail {
namespace {

struct DownloadRec {
  std::string label;
  std::string name;
  std::filesystem::path path;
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

gboolean on_download_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  DownloadRec* rec = download_rec(download);
  auto folder = copy_hook(S().download_folder);
  if (!rec || !folder) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::filesystem::path dir = folder();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  rec->path = unique_download_path(dir, safe_download_name(suggested ? suggested : ""));
  rec->name = rec->path.filename().string();
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, rec->path.c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer) {
  if (DownloadRec* rec = download_rec(download))
    rec->error = error && error->message ? error->message : "the download failed";
}

// Runs after "failed" too: the one place the outcome is reported.
void on_download_finished(WebKitDownload* download, gpointer) {
  DownloadRec* rec = download_rec(download);
  if (!rec) return;
  DownloadOutcome outcome{rec->label, rec->name, rec->error.empty() ? rec->path : "", rec->error};
  if (outcome.error.empty()) {
    // What the program writes for the user stays the user's.
    std::error_code ec;
    std::filesystem::permissions(
        outcome.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  }
  if (auto done = copy_hook(S().download_done)) done(outcome);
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

std::filesystem::path unique_download_path(const std::filesystem::path& dir,
                                           std::string_view name) {
  std::filesystem::path first = dir / std::string(name);
  std::error_code ec;
  if (!std::filesystem::exists(first, ec)) return first;
  std::string stem = first.stem().string();
  std::string ext = first.extension().string();
  for (int n = 1;; ++n) {
    std::filesystem::path p = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!std::filesystem::exists(p, ec) || n >= 9999) return p;
  }
}

}  // namespace vantrelo::shell
