/*
 * Runs the program's GTK windows, each one a toplevel holding a WebKit view that shows pages from
 * the program's own asset scheme. ShellState is the shared state: window records belong to the GUI
 * thread, hooks to config_lock. Calls from other threads reach the GUI thread through post_to_gui
 * or call_on_gui, which look the window up by label again before acting. Pages call in through the
 * "ipc" and "drag" message handlers, and emit sends events back once the page has loaded. Call
 * init first, on the thread that will run run_loop; request_exit ends the loop, and the exit hooks
 * then run once.
 */
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "util/log.hpp"
#include "util/random.hpp"

namespace vantrelo::shell {
namespace {

// One open window, owned by ShellState::windows under its label. The record is erased when the GTK
// window is destroyed, so a WindowRec pointer must not be kept across anything that can close the
// window, such as an event handler or a turn of the main loop.
struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void(const WindowEvent&)> on_event;
  // False until the first configure event, so that event counts as both a move and a resize even
  // when the window really sits at 0,0.
  bool have_geometry = false;
  // Last geometry seen by on_configure, in GTK's logical units, before scale_of is applied.
  int x = 0, y = 0, width = 0, height = 0;
  // Events pushed while the page loads wait for the end of the load: a page subscribes while
  // its scripts run, so an event dispatched earlier would find no listener and be lost.
  bool page_loaded = false;
  // Filled by emit while page_loaded is false and emptied in order by on_page_load.
  std::vector<std::pair<std::string, std::string>> pending_events;  // name, payload JSON
};

struct ShellState {
  // Written once by init and read without a lock by on_gui_thread, so init has to run before other
  // threads use the shell.
  std::thread::id gui_thread;
  bool gui_ready = false;
  // True from just before gtk_main until just after it. request_exit reads it to choose between
  // ending the loop and ending the process directly.
  std::atomic<bool> loop_running{false};
  std::atomic<int> exit_code{0};

  // Guards exit_hooks alone. It is separate from config_lock and is not held while the hooks run.
  std::mutex hooks_lock;
  std::vector<std::function<void()>> exit_hooks;
  std::once_flag exit_once;

  std::mutex config_lock;  // guards the hooks below, set before windows exist
  AssetLookup assets;
  std::string init_script;
  std::function<void(const std::string&)> link_opener;
  CommandHandler command_handler;
  std::function<bool(std::string_view, std::string_view)> shell_command_filter;
  std::function<bool(const PermissionRequest&)> permission_handler;
  std::function<std::filesystem::path()> download_folder;
  std::function<void(const DownloadOutcome&)> download_done;

  // Begins every message of the top frame's page API to a page command.
  const std::string call_key = new_uuid_hex();

  // Monotonic time of init in microseconds, the zero point of the first paint report.
  gint64 started_us = 0;
  bool first_paint_reported = false;

  // GUI thread only.
  WebKitWebContext* context = nullptr;
  // The records are held by pointer, so a WindowRec stays at its address while other windows come
  // and go. std::less<> lets find look up a string_view without building a string.
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
};

ShellState& S() {
  static ShellState* s = new ShellState;  // never destroyed: threads may outlive main
  return *s;
}

// GUI thread only, since the map has no lock. Null means that no such window exists, or that it
// has been destroyed since the caller was queued.
WindowRec* find(std::string_view label) {
  auto it = S().windows.find(label);
  return it == S().windows.end() ? nullptr : it->second.get();
}

template <class T>
T copy_hook(const T& hook) {
  // Only the copy is made under the lock; the caller runs it afterwards. A hook may therefore call
  // one of the setters without locking config_lock twice, and a hook replaced meanwhile stays
  // alive until its call returns.
  std::lock_guard lock(S().config_lock);
  return hook;
}

int to_int(double v) {
  // The result of lround is unspecified for NaN and infinity, so these become 0. Halves round away
  // from zero: 2.5 gives 3 and -2.5 gives -3.
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(v));
}

// Factor from GTK's logical units to device pixels. It is at least 1, so multiplying by it cannot
// wipe out a coordinate: a window at x = 100 with scale 2 is reported at 200.
double scale_of(WindowRec* w) {
  int s = gtk_widget_get_scale_factor(w->window);
  return s > 0 ? s : 1;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The slash after the origin matters: without it, an address whose host merely begins with the
// same characters would count as one of our pages.
bool is_own_page(std::string_view uri) { return starts_with(uri, std::string(kOrigin) + "/"); }

// An object address a page of ours made (URL.createObjectURL): how pages offer files.
bool is_own_blob(std::string_view uri) {
  return starts_with(uri, "blob:" + std::string(kOrigin) + "/");
}

std::string lower_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(uri.substr(0, colon));
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// ---- asset scheme ----

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  // The lookup gets paths without leading slashes, so "/a/b.js" is asked for as "a/b.js". A
  // missing path becomes an empty one.
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path ? raw_path : "";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::optional<Asset> asset;
  auto lookup = copy_hook(S().assets);
  // A path with ".." anywhere in it is not looked up and ends as not found. This also covers names
  // that merely contain two dots, such as "a..b.js".
  if (lookup && path.find("..") == std::string_view::npos) asset = lookup(path);
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset: %.*s",
                              static_cast<int>(path.size()), path.data());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The stream reads the asset's memory in place and, with a null destroy function, does not free
  // it. What asset->bytes refers to must therefore outlive the reading of the response, which goes
  // on after this function returns.
  GInputStream* in =
      g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, asset->bytes.size());
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references by now; these two calls drop the ones made here.
  g_object_unref(response);
  g_object_unref(in);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);

// Creates the one web context on first use and returns the same one afterwards. The scheme and the
// download handler are set up before the context is handed out, so they are in place when the
// first view loads a page. GUI thread only.
WebKitWebContext* web_context() {
  auto& s = S();
  if (s.context) return s.context;
  // Nothing of the pages is kept on disk between runs.
  s.context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(s.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(s.context, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  // Secure, so the pages get AudioWorklet, crypto.randomUUID and media devices.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(s.context, "download-started", G_CALLBACK(on_download_started), nullptr);
  return s.context;
}

// ---- the page command ----

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Set by the first answer; finish_reply ignores later ones. That lets several paths try to
  // answer the same call without agreeing on who does it.
  std::atomic<bool> done{false};
  // Answer with JSON text (the page command) rather than a value. Strings cross the engine
  // boundary far more cheaply than objects do.
  bool as_text = false;

  // Takes a reference of its own on both objects, because the answer may come long after the
  // signal handler that received them has returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// Must run on the GUI thread.
void finish_reply(const std::shared_ptr<PendingReply>& pending, const Result<Json>& result) {
  // The exchange makes the test and the claim one step, so a page's promise is settled by one
  // answer only.
  if (pending->done.exchange(true)) return;
  if (result.ok()) {
    std::string text = dump_compact(*result);
    JSCValue* value = pending->as_text ? jsc_value_new_string(pending->context, text.c_str())
                                       : jsc_value_new_from_json(pending->context, text.c_str());
    // Stands in when no value could be made of the text, so that the page still gets an answer.
    if (!value) value = jsc_value_new_null(pending->context);
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
  }
}

// What a message to a page command says after the call key, when it is a text that begins
// with the key. The engine does not tell which frame posted a message: the key, known only to
// the scripts injected into the top frame, stands for "sent by the top frame's page API".
std::optional<std::string> keyed_message(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  char* raw = jsc_value_to_string(value);
  if (!raw) return std::nullopt;
  std::string text(raw);
  g_free(raw);
  const std::string& key = S().call_key;
  // The loop below reads text[i] up to the key's length, so a shorter text has to be turned away
  // first.
  if (text.size() < key.size()) return std::nullopt;
  unsigned char differs = 0;  // compared in full, whatever the guess
  for (std::size_t i = 0; i < key.size(); ++i)
    differs |= static_cast<unsigned char>(text[i] ^ key[i]);
  if (differs != 0) return std::nullopt;
  // With a key of "ab12", the message "ab12{}" leaves "{}", and the bare key leaves an empty
  // string. That is a valid result, distinct from nullopt, and the one on_drag_command requires.
  text.erase(0, key.size());
  return text;
}

// Turns a page's message into an Invocation and hands it to the command handler. The handler may
// answer at once or later from another thread through call.reply; a refused message is answered
// here. The return value is TRUE on each path, which tells WebKit that the reply is taken care of.
gboolean on_page_command(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  const auto* label = static_cast<const std::string*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  pending->as_text = true;
  WindowRec* w = find(*label);
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  // Only the page API in the top frame of our own pages may reach the native side.
  std::optional<std::string> text = keyed_message(value);
  // The address is that of the view's main page as it is now, not something the message claims. A
  // window already destroyed has no address and is refused the same way.
  if (!uri || !is_own_page(uri) || !text) {
    finish_reply(pending, fail("this page may not call the application"));
    return TRUE;
  }
  Json message = parse_json(*text).value_or(Json());
  // Frees the message text before the handler runs; the parsed message is all that is needed from
  // here on.
  text.reset();
  Invocation call;
  call.command = "ipc";
  call.label = *label;
  call.message = std::move(message);
  // A reply dropped without an answer still settles the page's promise.
  struct Guard {
    std::shared_ptr<PendingReply> pending;
    std::atomic<bool> replied{false};
    // Runs when the last copy of call.reply is gone. If none of them was ever called, the page is
    // told that its call was dropped instead of waiting forever.
    ~Guard() {
      if (replied) return;
      auto p = pending;
      post_to_gui([p] { finish_reply(p, fail("the call was dropped")); });
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->pending = pending;
  call.reply = [guard](Result<Json> result) {
    // Marks the guard as answered before posting, so that its destructor adds no second answer. A
    // second call of the same reply function does nothing.
    if (guard->replied.exchange(true)) return;
    auto p = guard->pending;
    post_to_gui([p, result = std::move(result)] { finish_reply(p, result); });
  };
  auto handler = copy_hook(S().command_handler);
  // A handler returning false means that it did not take the command. The error is sent before the
  // local guard goes away, so the guard's own "dropped" answer finds the call already settled and
  // has no effect.
  if (!handler || !handler(call)) {
    finish_reply(pending, fail("Command " + call.command + " not found"));
  }
  return TRUE;
}

gboolean on_drag_command(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data) {
  const auto* label = static_cast<const std::string*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  WindowRec* w = find(*label);
  const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
  auto filter = copy_hook(S().shell_command_filter);
  std::optional<std::string> text = keyed_message(value);
  // A drag message is the call key with nothing after it. Without a filter the command is refused,
  // and each cause gives the same error text, so the page cannot tell them apart.
  if (!uri || !is_own_page(uri) || !text || !text->empty() || !filter ||
      !filter(*label, "startDragging")) {
    finish_reply(pending, fail("Command drag not found"));
    return TRUE;
  }
  GdkDisplay* display = gtk_widget_get_display(w->window);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // The drag is started as button 1 from the pointer's current place, since the page sends no
  // coordinates. Without a pointer device no drag begins, yet the page's call still succeeds.
  if (pointer) {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
  }
  finish_reply(pending, Json());
  return TRUE;
}

// ---- downloads ----

struct DownloadRec {
  // Label of the window whose page offered the file, noted at the start because that window may be
  // closed before the download ends.
  std::string label;
  std::string name;
  std::filesystem::path path;
  // Empty means success. on_download_failed fills it, and on_download_finished decides the outcome
  // by it.
  std::string error;
};

// Null for a download that on_download_started did not accept, since the record is attached only
// after its checks.
DownloadRec* download_rec(WebKitDownload* download) {
  return static_cast<DownloadRec*>(g_object_get_data(G_OBJECT(download), "vantrelo-download"));
}

// Searches the windows one by one, since the map is keyed by label and not by view. A view that
// belongs to no window gives an empty label, which on_download_started refuses.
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
  // The error_code form does not throw, and a folder that already exists is not an error. The
  // outcome is not examined here.
  std::filesystem::create_directories(dir, ec);
  rec->path = unique_download_path(dir, safe_download_name(suggested ? suggested : ""));
  rec->name = rec->path.filename().string();
  // unique_download_path only saw that the name was free at that moment. Forbidding overwriting
  // keeps a file that appears in between from being replaced.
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
  // The path is given only on success, so the receiver of a failed download is not pointed at a
  // file that may be absent or incomplete.
  DownloadOutcome outcome{rec->label, rec->name, rec->error.empty() ? rec->path : "", rec->error};
  if (outcome.error.empty()) {
    // What the program writes for the user stays the user's.
    std::error_code ec;
    std::filesystem::permissions(
        outcome.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  }
  if (auto done = copy_hook(S().download_done)) done(outcome);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  WebKitWebView* view = webkit_download_get_web_view(download);
  std::string label = view ? label_of_view(view) : "";
  // Only object addresses made by our own pages, in a window still known, are accepted, and only
  // while a download folder is set. The signals are not connected yet at this point, so a download
  // cancelled here is not reported to download_done.
  if (!uri || !is_own_blob(uri) || label.empty() || !copy_hook(S().download_folder)) {
    webkit_download_cancel(download);
    return;
  }
  auto* rec = new DownloadRec{label, "", {}, {}};
  // The download object now owns the record and deletes it when it is finalised itself, so the
  // three handlers below can rely on it for as long as they are called.
  g_object_set_data_full(G_OBJECT(download), "vantrelo-download", rec,
                         [](gpointer p) { delete static_cast<DownloadRec*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_decide_destination),
                   nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// ---- navigation, new windows, permissions ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those about responses, are left to WebKit's default handling. The
  // cast below is valid only for these two types.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  bool own = is_own_page(uri) || uri == "about:blank" || uri == "about:srcdoc";
  // Holds for navigation alone. A request for a new window falls through even when its target is
  // one of our pages, and is ignored at the end.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A file a page offers is saved, never shown in place of the page.
  if (is_own_blob(uri) && copy_hook(S().download_folder)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // Links the user follows to the web open in the browser; nothing else leaves our pages.
  std::string scheme = lower_scheme(uri);
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  // Both conditions are needed: a script that sends the page elsewhere without a user's action
  // opens nothing, and a click on another scheme such as "mailto:" opens nothing either. In each
  // case the page itself stays where it is.
  if (clicked && (scheme == "http" || scheme == "https")) {
    if (auto opener = copy_hook(S().link_opener)) opener(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no new windows
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // A request of a type not tested below reaches the handler with the initial values of
  // PermissionRequest.
  PermissionRequest r;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    r.kind = PermissionKind::UserMedia;
    r.audio = webkit_user_media_permission_is_for_audio_device(media);
    r.video = webkit_user_media_permission_is_for_video_device(media);
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    r.kind = PermissionKind::Geolocation;
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    r.kind = PermissionKind::Notifications;
  } else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    r.kind = PermissionKind::PointerLock;
  }
  // With no handler set, every request is denied.
  auto handler = copy_hook(S().permission_handler);
  if (handler && handler(r))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

void dispatch_event(WindowRec* w, const std::string& name, const std::string& text) {
  // The dictionary's entries become variables inside the script function, so the names "name" and
  // "payload" must match those used in kBody. Ending the dictionary hands its contents to the
  // call, which leaves nothing to free here.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", name.c_str());
  g_variant_dict_insert(&args, "payload", "s", text.c_str());
  // The payload travels as an argument, never as script text.
  static const char kBody[] =
      "window.dispatchEvent(new CustomEvent(name, {detail: JSON.parse(payload)}));";
  // No callback is given, so an error inside the page, for instance from one of its listeners, is
  // not reported back.
  webkit_web_view_call_async_javascript_function(w->view, kBody, -1, g_variant_dict_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

// A new load holds the window's events until it has finished; then they go out in order.
void on_page_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  WindowRec* w = find(*static_cast<std::string*>(data));
  if (!w) return;
  if (event == WEBKIT_LOAD_STARTED) {
    w->page_loaded = false;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->page_loaded = true;
    // The queue is moved into a local before sending. page_loaded is already true, so an event
    // emitted from now on goes straight to the page instead of into the queue being walked.
    auto pending = std::move(w->pending_events);
    w->pending_events.clear();
    for (const auto& [name, text] : pending) dispatch_event(w, name, text);
  }
}

// Benchmarks: one line on stdout once the first page has painted after loading.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The flag belongs to the whole program, not to a window, so only the first page that finishes
  // loading is measured.
  if (event != WEBKIT_LOAD_FINISHED || S().first_paint_reported) return;
  S().first_paint_reported = true;
  // The animation frame callback runs just before a paint, and the timeout set within it runs
  // after that. The promise therefore resolves once a frame has been produced, and the page's own
  // clock is read then.
  static const char kAfterPaint[] =
      "await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));"
      "return performance.now();";
  webkit_web_view_call_async_javascript_function(
      view, kAfterPaint, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer label) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            res, nullptr);
        // -1 marks a script that failed or gave something other than a number.
        double painted = v && jsc_value_is_number(v) ? jsc_value_to_double(v) : -1;
        if (v) g_object_unref(v);
        std::printf("LOADED native_ms=%.1f window=%s page={\"painted\":%.1f}\n",
                    (g_get_monotonic_time() - S().started_us) / 1000.0,
                    static_cast<const char*>(label), painted);
        std::fflush(stdout);
        // The callback owns this copy of the label. The signal's own string is freed with its
        // handler and might be gone by the time the script answers.
        g_free(label);
      },
      g_strdup(static_cast<const std::string*>(data)->c_str()));
}

// ---- window events ----

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* label = static_cast<const std::string*>(data);
  WindowRec* w = find(*label);
  if (!w) return FALSE;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  // Moves and resizes arrive as the same GTK event, so they are told apart by comparing with the
  // stored geometry. An event that changes nothing calls no handler.
  bool moved = !w->have_geometry || x != w->x || y != w->y;
  bool resized = !w->have_geometry || width != w->width || height != w->height;
  w->have_geometry = true;
  // Stored even when no handler is set, so a handler added later hears of changes from then on and
  // not of the geometry the window already had.
  w->x = x, w->y = y, w->width = width, w->height = height;
  if (!w->on_event) return FALSE;
  auto handler = w->on_event;  // the handler may close the window
  double s = scale_of(w);
  // Filled in completely before the first handler call, because w may be dangling after it. At
  // scale 2, a window at 10,20 of size 300 x 200 is reported as 20,40 and 600 x 400. A change of
  // both gives two calls, the resize first.
  WindowEvent ev{WindowEvent::Kind::Moved, {x * s, y * s}, {width * s, height * s}};
  if (resized) {
    ev.kind = WindowEvent::Kind::Resized;
    handler(ev);
  }
  if (moved) {
    ev.kind = WindowEvent::Kind::Moved;
    handler(ev);
  }
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* label = static_cast<const std::string*>(data);
  // Erasing the record is what makes the label free again and turns later lookups into null. The
  // label comes from the signal's own copy, not from the record that is about to go.
  auto it = S().windows.find(*label);
  if (it != S().windows.end()) S().windows.erase(it);
}

void free_label(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

// Each handler gets its own heap copy of the label, freed by free_label when the handler is
// disconnected or its object ends. Passing the label instead of a WindowRec pointer lets a late
// callback look the window up and find nothing, rather than use a dead record.
void connect_with_label(gpointer instance, const char* signal, GCallback cb,
                        const std::string& label) {
  g_signal_connect_data(instance, signal, cb, new std::string(label), free_label,
                        static_cast<GConnectFlags>(0));
}

void apply_size_hints(WindowRec* w, std::optional<Size> min, std::optional<Size> max) {
  GdkGeometry geometry{};
  // GTK reads only the fields whose bit is set. A minimum of 300 x 200 without a maximum sets
  // GDK_HINT_MIN_SIZE alone, and a mask of 0 lifts both limits. Each call replaces the earlier
  // hints as a whole, so callers pass both limits every time.
  int mask = 0;
  if (min) {
    geometry.min_width = to_int(min->width);
    geometry.min_height = to_int(min->height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (max) {
    geometry.max_width = to_int(max->width);
    geometry.max_height = to_int(max->height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &geometry,
                                static_cast<GdkWindowHints>(mask));
}

// Minimum and maximum per window, kept so that one can change without losing the other.
std::map<std::string, std::pair<std::optional<Size>, std::optional<Size>>, std::less<>>&
size_limits() {
  static std::map<std::string, std::pair<std::optional<Size>, std::optional<Size>>, std::less<>> m;
  return m;
}

// Builds the view first, then the window around it, connects the signals, registers the record,
// and only then loads and shows. Runs on the GUI thread. On failure nothing is registered and the
// label stays free.
Status create_window_on_gui(const WindowSpec& desc) {
  auto& s = S();
  if (!s.gui_ready) return fail("the display is not available");
  if (find(desc.label)) return fail("a window labelled " + desc.label + " already exists");
  auto rec = std::make_unique<WindowRec>();
  rec->label = desc.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = copy_hook(s.init_script);
  if (!script.empty()) {
    // The top frame's scripts alone get the call key (hexadecimal: safe inside the quotes).
    script = "(function (callKey) {\n" + script + "\n})(\"" + s.call_key + "\");\n";
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  }
  // The name registered here must equal the detail after "::" in the signal below, and is the name
  // under which pages post their messages. It has to be in place before the page loads.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  connect_with_label(content, "script-message-with-reply-received::ipc",
                     G_CALLBACK(on_page_command), desc.label);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "drag", nullptr);
  connect_with_label(content, "script-message-with-reply-received::drag",
                     G_CALLBACK(on_drag_command), desc.label);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The pages are our own (served from the asset table under a strict policy): they read the
  // clipboard when the user asks to paste it, without the engine's extra paste prompt.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  // Pages of one program share one web process where the engine allows it.
  WebKitWebView* related = nullptr;
  // Any existing window will do; the loop takes the first in label order. A related view also
  // takes over that view's web context, which is why web_context() is passed only when there is no
  // other window.
  for (auto& [_, other] : s.windows) {
    related = other->view;
    break;
  }
  GObject* view_obj =
      related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                      settings, "user-content-manager", content, "website-policies",
                                      policies, nullptr))
              : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(),
                                      "settings", settings, "user-content-manager", content,
                                      "website-policies", policies, nullptr));
  // The view keeps its own references to these three, so the ones from their creation are dropped
  // here, before the check, and do not leak if the view could not be made.
  g_object_unref(settings);
  g_object_unref(policies);
  g_object_unref(content);
  if (!view_obj) return fail("could not create the web view");
  rec->view = WEBKIT_WEB_VIEW(view_obj);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) {
    // A new widget carries a floating reference that nobody owns yet. Sinking it and then
    // releasing it destroys the view, which no container has taken over.
    g_object_unref(g_object_ref_sink(view_obj));
    return fail("could not create the window");
  }
  rec->window = window;
  GtkWindow* win = GTK_WINDOW(window);
  gtk_window_set_title(win, desc.title.c_str());
  gtk_window_set_default_size(win, to_int(desc.size.width), to_int(desc.size.height));
  gtk_window_set_resizable(win, desc.resizable);
  gtk_window_set_decorated(win, desc.decorations);
  gtk_window_set_keep_above(win, desc.always_on_top);
  gtk_window_set_focus_on_map(win, desc.focus_on_show);
  gtk_window_set_accept_focus(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, desc.skip_taskbar);
  gtk_window_set_skip_pager_hint(win, desc.skip_taskbar);
  // The visual has to be chosen before the window is realised. Without an RGBA visual the default
  // one stays. The transparent result takes all three: the visual, no theme background from GTK,
  // and a view background with alpha 0.
  if (desc.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(rec->view, &clear);
  }
  // Overwrites whatever an earlier window of the same label had left as its limits.
  size_limits()[desc.label] = {desc.min_size, desc.max_size};
  apply_size_hints(rec.get(), desc.min_size, desc.max_size);
  if (desc.position) {
    gtk_window_move(win, to_int(desc.position->x), to_int(desc.position->y));
  } else {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  // The window takes over the view's floating reference here, so destroying the window lets go of
  // the view too.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rec->view));

  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(rec->view, "create", G_CALLBACK(on_create_web_view), nullptr);
  g_signal_connect(rec->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  connect_with_label(window, "configure-event", G_CALLBACK(on_configure), desc.label);
  connect_with_label(rec->view, "load-changed", G_CALLBACK(on_page_load), desc.label);
  if (g_getenv("VANTRELO_REPORT_FIRST_PAINT"))
    connect_with_label(rec->view, "load-changed", G_CALLBACK(on_load_changed), desc.label);
  connect_with_label(window, "destroy", G_CALLBACK(on_window_destroy), desc.label);

  // rec is empty once it has been moved into the map, so the plain pointer is taken first. The
  // record must be in the map before the load and the show, because the callbacks they set off
  // find the window by its label.
  WindowRec* w = rec.get();
  s.windows.emplace(desc.label, std::move(rec));
  // Start the page before showing: the web process start is the longest step.
  webkit_web_view_load_uri(w->view, page_url(desc.page).c_str());
  gtk_widget_show_all(window);
  return {};
}

template <class F>
void act(std::string_view label, F fn) {
  // Copied because the caller's string_view may point to text that is gone when the posted work
  // runs. A window that no longer exists by then is skipped without an error.
  std::string l(label);
  post_to_gui([l, fn] {
    if (WindowRec* w = find(l)) fn(w);
  });
}

template <class T, class F>
std::optional<T> query(std::string_view label, F fn) {
  // An empty result means that there is no such window, which callers must keep apart from a false
  // or zero answer about one that exists.
  std::string l(label);
  return call_on_gui([l, fn]() -> std::optional<T> {
    WindowRec* w = find(l);
    if (!w) return std::nullopt;
    return fn(w);
  });
}

// GDK reports monitors in logical units; multiplied by the monitor's own scale, a 1920 x 1080 area
// at scale 2 becomes 3840 x 2160. The work area is the part left over by panels and docks.
MonitorInfo monitor_info(GdkMonitor* monitor) {
  GdkRectangle g{}, work{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &work);
  double s = gdk_monitor_get_scale_factor(monitor);
  MonitorInfo info;
  info.scale = s;
  info.position = {g.x * s, g.y * s};
  info.size = {g.width * s, g.height * s};
  info.work_position = {work.x * s, work.y * s};
  info.work_size = {work.width * s, work.height * s};
  return info;
}

gboolean on_unix_signal(gpointer data) {
  // Follows the shell convention for a process ended by a signal: SIGINT (2) gives 130 and SIGTERM
  // (15) gives 143.
  request_exit(128 + GPOINTER_TO_INT(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string page_url(std::string_view asset_path) {
  while (!asset_path.empty() && asset_path.front() == '/') asset_path.remove_prefix(1);
  // One slash is put in whatever the caller passed, so "a.html" and "//a.html" give the same
  // address. The result passes is_own_page.
  return std::string(kOrigin) + "/" + std::string(asset_path);
}

bool init() {
  auto& s = S();
  // Set before GTK is tried, so on_gui_thread works even when there is no display. In that case
  // init returns false, gui_ready stays false, and creating a window fails with an error.
  s.gui_thread = std::this_thread::get_id();
  s.started_us = g_get_monotonic_time();
  if (!gtk_init_check(nullptr, nullptr)) return false;
  s.gui_ready = true;
  return true;
}

bool on_gui_thread() { return std::this_thread::get_id() == S().gui_thread; }

void post_to_gui(std::function<void()> fn) {
  // Work posted from the GUI thread runs before this call returns, ahead of anything other threads
  // have queued. Callers there must expect its effects, such as a destroyed window, at once.
  if (on_gui_thread()) {
    fn();
    return;
  }
  // The idle source owns the boxed function and deletes it through its destroy notify once it has
  // run.
  auto* boxed = new std::function<void()>(std::move(fn));
  // Always queued for the GUI thread (never run here, even while the loop is idle), in call
  // order: sources of one priority are dispatched in the order they were added.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

// The exit hooks run once, however the process ends (the loop returning, or exit_now).
void run_exit_hooks_once() {
  auto& s = S();
  // Another thread arriving while the hooks run waits here until they are done, so exit_now does
  // not end the process halfway through them. A hook must not itself call exit_now, or
  // request_exit once the loop has ended: it would wait for its own call to finish.
  std::call_once(s.exit_once, [&] {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(s.hooks_lock);
      // The hooks run from a copy, in the order they were added and without the lock, so one of
      // them may call add_exit_hook. A hook added that late is not run.
      hooks = s.exit_hooks;
    }
    for (auto& hook : hooks) hook();
  });
}

}  // namespace

int run_loop(std::function<void()> on_ready) {
  auto& s = S();
  // Queued rather than called, so on_ready runs inside the loop. High idle ranks below the default
  // priority, so work other threads have already posted comes first.
  if (on_ready) {
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(on_ready)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  g_unix_signal_add_full(G_PRIORITY_HIGH, SIGTERM, on_unix_signal, GINT_TO_POINTER(SIGTERM),
                         nullptr);
  g_unix_signal_add_full(G_PRIORITY_HIGH, SIGINT, on_unix_signal, GINT_TO_POINTER(SIGINT), nullptr);
  // Set before gtk_main, so an exit requested in the gap is queued and then handled by the loop as
  // soon as it starts.
  s.loop_running = true;
  gtk_main();
  s.loop_running = false;
  int code = s.exit_code;
  run_exit_hooks_once();
  return code;
}

void request_exit(int code) {
  auto& s = S();
  s.exit_code = code;
  // With no loop to end, before run_loop or after it, this call does not return: the process ends
  // here with the given code.
  if (!s.loop_running) exit_now(code);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

void add_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(S().hooks_lock);
  S().exit_hooks.push_back(std::move(hook));
}

void exit_now(int code) {
  // The hooks come before the flushes so that what they print is written out as well. _exit skips
  // static destructors and atexit handlers and does not flush stdio, which is why both streams are
  // flushed by hand.
  run_exit_hooks_once();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

void set_asset_lookup(AssetLookup lookup) {
  std::lock_guard lock(S().config_lock);
  S().assets = std::move(lookup);
}

void set_init_script(std::string script) {
  std::lock_guard lock(S().config_lock);
  S().init_script = std::move(script);
}

void set_link_opener(std::function<void(const std::string&)> opener) {
  std::lock_guard lock(S().config_lock);
  S().link_opener = std::move(opener);
}

void set_download_handler(std::function<std::filesystem::path()> folder,
                          std::function<void(const DownloadOutcome&)> done) {
  // An empty folder function turns downloads off: on_decide_policy then no longer converts object
  // addresses into downloads, and on_download_started cancels those that begin.
  std::lock_guard lock(S().config_lock);
  S().download_folder = std::move(folder);
  S().download_done = std::move(done);
}

std::string safe_download_name(std::string_view offered) {
  // Keeps what follows the last slash or backslash, so a name cannot lead into another folder:
  // "../x\\y.pdf" becomes "y.pdf".
  auto slash = offered.find_last_of("/\\");
  if (slash != std::string_view::npos) offered.remove_prefix(slash + 1);
  std::string name;
  // Drops control characters. Without the cast, bytes of UTF-8 characters would be negative where
  // char is signed and would be dropped too.
  for (char c : offered)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  // Leading dots and spaces go, so no hidden file is made: " .report.pdf" becomes "report.pdf". A
  // name of nothing else, such as "..", becomes empty and ends up as "download".
  auto first = name.find_first_not_of(". ");
  name = first == std::string::npos ? "" : name.substr(first);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.size() > 255) {
    // Cut on a character boundary.
    std::size_t cut = 255;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    // For 254 ASCII letters followed by a two-byte character, 256 bytes in all, the byte at 255 is
    // a continuation byte. The cut moves back to 254 and the whole character is dropped instead of
    // half of it.
    name.resize(cut);
  }
  return name.empty() ? "download" : name;
}

std::filesystem::path unique_download_path(const std::filesystem::path& dir,
                                           std::string_view name) {
  std::filesystem::path first = dir / std::string(name);
  std::error_code ec;
  if (!std::filesystem::exists(first, ec)) return first;
  // The number goes before the last extension: if "report.pdf" is taken, "report (1).pdf" is
  // tried, then "report (2).pdf". For "a.tar.gz" only ".gz" counts as the extension, giving "a.tar
  // (1).gz".
  std::string stem = first.stem().string();
  std::string ext = first.extension().string();
  for (int n = 1;; ++n) {
    std::filesystem::path p = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    // The search stops at 9999 and returns that name even if it is taken; the caller's ban on
    // overwriting still protects the file there.
    if (!std::filesystem::exists(p, ec) || n >= 9999) return p;
  }
}

void set_command_handler(CommandHandler handler) {
  std::lock_guard lock(S().config_lock);
  S().command_handler = std::move(handler);
}

void set_shell_command_filter(
    std::function<bool(std::string_view label, std::string_view command)> filter) {
  std::lock_guard lock(S().config_lock);
  S().shell_command_filter = std::move(filter);
}

void set_permission_handler(std::function<bool(const PermissionRequest&)> handler) {
  std::lock_guard lock(S().config_lock);
  S().permission_handler = std::move(handler);
}

// Accepts ASCII letters, digits and the four signs - / : _ only, so "app:ready" passes while
// "app.ready" and an empty name do not.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void emit(std::string_view label, std::string_view event, const Json& payload) {
  // An event with a name that is not allowed is dropped without notice to the caller.
  if (!is_valid_event_name(event)) return;
  // The payload is turned into text on the calling thread, so the reference to it is not needed
  // once emit returns, even if the event waits for a page to load.
  std::string l(label), name(event), text = dump_compact(payload);
  post_to_gui([l, name, text] {
    WindowRec* w = find(l);
    if (!w) return;
    if (!w->page_loaded) {
      w->pending_events.emplace_back(name, text);
      return;
    }
    dispatch_event(w, name, text);
  });
}

Status create_window(const WindowSpec& desc) {
  return call_on_gui([desc]() { return create_window_on_gui(desc); });
}

Result<bool> get_or_create_window(const WindowSpec& desc) {
  return call_on_gui([desc]() -> Result<bool> {
    // Looking and creating happen in one piece of GUI work, so of two threads asking for the same
    // label one gets true for the window it made and the other false for the window it found. An
    // error means that creating failed.
    if (find(desc.label)) return false;
    if (Status made = create_window_on_gui(desc); !made) return fail(made.error());
    return true;
  });
}

bool window_exists(std::string_view label) {
  std::string l(label);
  return call_on_gui([l] { return find(l) != nullptr; });
}

std::vector<std::string> window_labels() {
  // A copy of the labels in sorted order. A window may close right after, so each label can be out
  // of date by the time it is used.
  return call_on_gui([] {
    std::vector<std::string> out;
    for (auto& [label, _] : S().windows) out.push_back(label);
    return out;
  });
}

void show_window(std::string_view label) {
  act(label, [](WindowRec* w) { gtk_widget_show(w->window); });
}
void hide_window(std::string_view label) {
  act(label, [](WindowRec* w) { gtk_widget_hide(w->window); });
}
void minimize_window(std::string_view label) {
  act(label, [](WindowRec* w) { gtk_window_iconify(GTK_WINDOW(w->window)); });
}
void unminimize_window(std::string_view label) {
  act(label, [](WindowRec* w) { gtk_window_deiconify(GTK_WINDOW(w->window)); });
}
void focus_window(std::string_view label) {
  act(label, [](WindowRec* w) {
    // Presenting raises the window; the focus is then put on the view so that key presses go to
    // the page.
    gtk_window_present(GTK_WINDOW(w->window));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
  });
}
void set_always_on_top(std::string_view label, bool on) {
  act(label, [on](WindowRec* w) { gtk_window_set_keep_above(GTK_WINDOW(w->window), on); });
}
void close_window(std::string_view label) {
  // Destroying the window runs on_window_destroy, which removes the record, so actions queued
  // after this one find no window and do nothing.
  act(label, [](WindowRec* w) { gtk_widget_destroy(w->window); });
}
void set_window_size(std::string_view label, Size size) {
  act(label, [size](WindowRec* w) {
    // GTK needs sizes of at least 1. A width of 0.4 rounds to 0 and is raised to 1, as is a NaN,
    // which to_int turns into 0. The size is in logical units, while window_inner_size reports
    // device pixels.
    gtk_window_resize(GTK_WINDOW(w->window), std::max(1, to_int(size.width)),
                      std::max(1, to_int(size.height)));
  });
}
void set_window_min_size(std::string_view label, std::optional<Size> size) {
  act(label, [size](WindowRec* w) {
    // The other limit is read back from the stored pair and applied again with the new one.
    // Passing no size removes just this limit.
    auto& limits = size_limits()[w->label];
    limits.first = size;
    apply_size_hints(w, limits.first, limits.second);
  });
}
void set_window_max_size(std::string_view label, std::optional<Size> size) {
  act(label, [size](WindowRec* w) {
    auto& limits = size_limits()[w->label];
    limits.second = size;
    apply_size_hints(w, limits.first, limits.second);
  });
}
void set_window_position(std::string_view label, Point position) {
  act(label, [position](WindowRec* w) {
    gtk_window_move(GTK_WINDOW(w->window), to_int(position.x), to_int(position.y));
  });
}
void set_window_resizable(std::string_view label, bool resizable) {
  act(label,
      [resizable](WindowRec* w) { gtk_window_set_resizable(GTK_WINDOW(w->window), resizable); });
}
void set_window_focusable(std::string_view label, bool focusable) {
  act(label,
      [focusable](WindowRec* w) { gtk_window_set_accept_focus(GTK_WINDOW(w->window), focusable); });
}

std::optional<bool> is_window_visible(std::string_view label) {
  // Tells whether the window has been shown and not hidden. A minimised window or one covered by
  // others still counts as visible.
  return query<bool>(label, [](WindowRec* w) { return bool(gtk_widget_get_visible(w->window)); });
}
std::optional<bool> is_window_minimized(std::string_view label) {
  return query<bool>(label, [](WindowRec* w) {
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    // Reads the state as the window system reports it, which can lag behind a request just made. A
    // window without a GDK window yet counts as not minimised.
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}
std::optional<bool> is_window_always_on_top(std::string_view label) {
  return query<bool>(label, [](WindowRec* w) {
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ABOVE) != 0;
  });
}
std::optional<Point> window_outer_position(std::string_view label) {
  return query<Point>(label, [](WindowRec* w) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    double s = scale_of(w);
    return Point{x * s, y * s};
  });
}
std::optional<Size> window_inner_size(std::string_view label) {
  return query<Size>(label, [](WindowRec* w) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    double s = scale_of(w);
    return Size{width * s, height * s};
  });
}
std::optional<double> window_scale_factor(std::string_view label) {
  return query<double>(label, [](WindowRec* w) { return scale_of(w); });
}
std::optional<std::string> window_uri(std::string_view label) {
  return query<std::string>(label, [](WindowRec* w) {
    const char* uri = webkit_web_view_get_uri(w->view);
    // An empty string means that the window exists but nothing has been loaded in it; an empty
    // optional means that there is no window.
    return std::string(uri ? uri : "");
  });
}

void set_window_event_handler(std::string_view label,
                              std::function<void(const WindowEvent&)> handler) {
  // Replaces the earlier handler; an empty function switches the events off.
  act(label, [handler](WindowRec* w) { w->on_event = handler; });
}

namespace {

// Starts an asynchronous WebKit call on the GUI thread and waits for its outcome: from the GUI
// thread by running the loop, from any other by blocking. `begin` gets the window and a
// `finish` to call once with the outcome.
template <class T>
Result<T> await_on_gui(std::string_view label,
                       std::function<void(WindowRec*, std::function<void(Result<T>)>)> begin) {
  struct Outcome {
    std::atomic<bool> done{false};
    Result<T> result = fail("no result");
    std::promise<void> finished;
  };
  // Shared with `finish`, which is copied into the posted work and into the WebKit callback, so
  // the outcome lives as long as any of them may still use it.
  auto outcome = std::make_shared<Outcome>();
  auto finished = outcome->finished.get_future();
  auto finish = [outcome](Result<T> r) {
    // The result must be stored before either signal is given, since a waiter may read it right
    // after. `finish` may be called once only: a second set_value would throw.
    outcome->result = std::move(r);
    outcome->done = true;
    outcome->finished.set_value();
  };
  bool gui = on_gui_thread();
  post_to_gui([l = std::string(label), begin, finish] {
    if (WindowRec* w = find(l)) {
      begin(w, finish);
    } else {
      finish(fail("no such window"));
    }
  });
  // Blocking the GUI thread here would stop the very loop that delivers the outcome, so it turns
  // the loop itself. Other events are handled meanwhile, and windows may open or close before this
  // returns. The wait has no time limit on either path.
  if (gui) {
    while (!outcome->done) g_main_context_iteration(nullptr, TRUE);
  } else {
    finished.wait();
  }
  return std::move(outcome->result);
}

using JsonFinish = std::function<void(Result<Json>)>;
using BytesFinish = std::function<void(Result<std::string>)>;

cairo_status_t append_png_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// The script runs as the body of an async function: it may use await, and it has to return a value
// to give one back. A thrown error comes back as a failed result with its message.
Result<Json> run_page_script(std::string_view label, std::string_view script) {
  return await_on_gui<Json>(label, [body = std::string(script)](WindowRec* w, JsonFinish finish) {
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          // Takes back the function boxed for this call, so it is freed on each way out of the
          // callback.
          std::unique_ptr<JsonFinish> finish(static_cast<JsonFinish*>(data));
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), res, &err);
          if (!value) {
            (*finish)(fail(err ? err->message : "script failed"));
            if (err) g_error_free(err);
            return;
          }
          Json out;
          // A script without a return value gives undefined, which has no JSON form and is handed
          // on as an empty Json.
          if (!jsc_value_is_undefined(value)) {
            if (char* text = jsc_value_to_json(value, 0)) {
              out = parse_json(text).value_or(Json());
              g_free(text);
            }
          }
          g_object_unref(value);
          (*finish)(std::move(out));
        },
        new JsonFinish(std::move(finish)));
  });
}

Result<std::string> snapshot_png(std::string_view label) {
  return await_on_gui<std::string>(label, [](WindowRec* w, BytesFinish finish) {
    // Transparent parts (the overlay's gutter) stay transparent in the picture.
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
        nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<BytesFinish> finish(static_cast<BytesFinish*>(data));
          GError* err = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (!surface) {
            (*finish)(fail(err ? err->message : "no snapshot"));
            if (err) g_error_free(err);
            return;
          }
          std::string png;
          // cairo hands over the PNG in pieces, which append_png_bytes joins in `png`. The status
          // is checked after the surface is released, so the surface is freed on both paths.
          cairo_status_t status =
              cairo_surface_write_to_png_stream(surface, append_png_bytes, &png);
          cairo_surface_destroy(surface);
          if (status != CAIRO_STATUS_SUCCESS) {
            (*finish)(fail(cairo_status_to_string(status)));
            return;
          }
          (*finish)(std::move(png));
        },
        new BytesFinish(std::move(finish)));
  });
}

std::optional<Point> view_screen_origin(std::string_view label) {
  return query<Point>(label, [](WindowRec* w) -> std::optional<Point> {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->view));
    // The view has no GDK window until it is realised, so its place on the screen is not known
    // before then.
    if (!gdk) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    // A view without a native window of its own shares its toplevel's.
    if (!gtk_widget_get_has_window(GTK_WIDGET(w->view))) {
      // The origin found above is then the toplevel's, and the view's offset within it must be
      // added. With an origin of 100,50, an offset of 10,30 and scale 2, the result is 220,160.
      x += a.x;
      y += a.y;
    }
    double s = scale_of(w);
    return Point{x * s, y * s};
  });
}

std::optional<MonitorInfo> primary_monitor() {
  return call_on_gui([]() -> std::optional<MonitorInfo> {
    if (!S().gui_ready) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Wayland has no primary monitor: the first one stands in, as it does for screen capture.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    return monitor_info(monitor);
  });
}

std::optional<MonitorInfo> window_monitor(std::string_view label) {
  std::string l(label);
  return call_on_gui([l]() -> std::optional<MonitorInfo> {
    WindowRec* w = find(l);
    if (!w) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkDisplay* display = gdk_display_get_default();
    // Needs a realised window. Unlike primary_monitor there is no fallback to another monitor.
    if (!gdk || !display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk);
    if (!monitor) return std::nullopt;
    return monitor_info(monitor);
  });
}

Status set_clipboard_text(const std::string& text) {
  // The text is captured by reference, which holds only because call_on_gui returns the lambda's
  // result and so cannot return before the lambda has run.
  return call_on_gui([&text]() -> Status {
    if (!S().gui_ready) return fail("the clipboard is not available");
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("the clipboard is not available");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Asks the desktop's clipboard manager to keep the text, since otherwise it would be lost when
    // the program that offers it ends.
    gtk_clipboard_store(clipboard);
    return {};
  });
}

std::optional<std::string> clipboard_text() {
  return call_on_gui([]() -> std::optional<std::string> {
    if (!S().gui_ready) return std::nullopt;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // Runs the main loop while it waits for the program that owns the clipboard, so other events
    // can be handled before it returns. Null means that there is no text to be had.
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  });
}

}  // namespace vantrelo::shell
