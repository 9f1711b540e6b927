#pragma once
// Our layer over GTK 3 and WebKitGTK: labelled web-view windows, the asset scheme, the one
// page command with its reply, events pushed to a window by label, monitors and the
// clipboard. GTK and WebKit are touched on the GUI thread only; every function here may be
// called from any thread and is carried out on the GUI thread (queries wait for the answer,
// actions do not).
//
// Page contract (what the bridge script relies on):
// - The initialization script runs in the top frame only, inside a function whose parameter
//   `callKey` holds a key no other script of the page knows.
// - Calls: window.webkit.messageHandlers.ipc.postMessage(callKey + JSON text of
//   {channel, args}) returns a promise that resolves with the reply as JSON text or rejects with
//   the refusal text. A message without the key is refused, whichever frame sent it; so is one
//   from a page that is not ours.
// - Drags: window.webkit.messageHandlers.drag.postMessage(callKey).
// - Events: the shell dispatches on the page's window a CustomEvent named like the event
//   ("vantrelo:llmChunk", ...) whose `detail` is the payload.
// - Pages are served from the secure scheme "vantrelo", host "app": page_url("src/x.html").
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo::shell {

inline constexpr std::string_view kScheme = "vantrelo";
inline constexpr std::string_view kOrigin = "vantrelo://app";

// "vantrelo://app/" followed by the asset path (leading "/" optional).
std::string page_url(std::string_view asset_path);

// ---- start and the GUI thread ----

// Sets what the web engine's page and network processes inherit from us, and our own
// allocator's limits, for a program of two small local pages that stays open all day. Call
// first, before any other thread starts (it changes the environment).
void prepare_engine_processes();
// Initialises GTK on the calling thread, which becomes the GUI thread. False without a
// display.
bool init();
bool on_gui_thread();
// Runs `fn` on the GUI thread: at once when called there, else queued (in call order).
void post_to_gui(std::function<void()> fn);

template <class F>
auto call_on_gui(F&& fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (on_gui_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto done = task->get_future();
  post_to_gui([task] { (*task)(); });
  return done.get();
}

// Runs the event loop until request_exit; then runs the exit hooks (in order) and returns the
// code. `on_ready` runs on the GUI thread once the loop is running. Closing windows never ends
// the loop.
int run_loop(std::function<void()> on_ready = {});
// From any thread: ends the loop with `code`. Before the loop runs, or when it cannot be
// reached, the exit hooks run and the process ends with `code` at once.
void request_exit(int code);
void add_exit_hook(std::function<void()> hook);
// Runs the exit hooks once and ends the process with `code` without unwinding other threads.
[[noreturn]] void exit_now(int code);

// ---- pages ----

struct Asset {
  Asset(std::string_view bytes, std::string mime, std::string content_security_policy = {})
      : bytes(bytes),
        mime(std::move(mime)),
        content_security_policy(std::move(content_security_policy)) {}
  std::string_view bytes;  // must stay valid for the life of the process
  std::string mime;
  std::string content_security_policy;  // sent as the response header when not empty
};
// Finds an asset by its path without the leading "/" ("src/renderer/setup/index.html").
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;
void set_asset_lookup(AssetLookup lookup);

// Script injected into the top frame of every page before the page's own scripts, run inside
// a function whose parameter `callKey` holds the key of the page commands (see above).
void set_init_script(std::string script);

// Opens http(s) links the user follows in a page (the pages never leave our scheme).
void set_link_opener(std::function<void(const std::string& url)> opener);

// What became of a file a page offered as a download.
struct DownloadOutcome {
  std::string label;           // the window whose page offered it
  std::string name;            // the file name it was saved under (or was to be)
  std::filesystem::path path;  // where it was saved; empty when it was not
  std::string error;           // why it was not saved; empty when it was
};
// A page's own download (a link to a blob: address of our origin, with a download name) is
// saved into the folder `folder` gives, under the offered name made safe and unique; the
// outcome goes to `done` on the GUI thread. Without a handler pages cannot save files.
void set_download_handler(std::function<std::filesystem::path()> folder,
                          std::function<void(const DownloadOutcome&)> done);
// The offered name as a plain file name: its last path component without control characters
// or leading dots, at most 255 bytes; "download" when nothing is left.
std::string safe_download_name(std::string_view offered);
// A new file for the user: `dir`/`name`, or the first of "stem (1).ext", "stem (2).ext", ...
// at which nothing stands (no file, folder or link, even one that leads nowhere), created 0600
// so that no link can lead the writing elsewhere. Its open descriptor (the caller closes it)
// and path, or the error's text.
struct NewFile {
  int fd = -1;
  std::filesystem::path path;
};
Result<NewFile> create_download_file(const std::filesystem::path& dir, std::string_view name);

// One call of a page command. `reply` may be called once, from any thread.
struct Invocation {
  std::string command;  // the message handler's name
  std::string label;    // the calling window
  Json message;         // what the page posted, as JSON
  std::function<void(Result<Json>)> reply;
};
// Returns false to refuse the command ("Command <name> not found").
using CommandHandler = std::function<bool(Invocation&)>;
void set_command_handler(CommandHandler handler);

// Which windows may use the shell's own page commands ("startDragging": a move drag of the
// calling window, posted to the message handler "drag"). Without a filter none may.
void set_shell_command_filter(
    std::function<bool(std::string_view label, std::string_view command)> filter);

enum class PermissionKind { UserMedia, Geolocation, Notifications, PointerLock, Other };
struct PermissionRequest {
  PermissionKind kind = PermissionKind::Other;
  bool audio = false;  // user media: a microphone is asked for
  bool video = false;  // user media: a camera is asked for
};
// Answers true to allow. Without a handler everything is denied.
void set_permission_handler(std::function<bool(const PermissionRequest&)> handler);

// A window's page whose engine process ended under it (it crashed, or was ended for its
// memory; not when we end it, unless it stalled), whenever that happens, its first load
// included. The page is loaded anew on a new process, up to three times a minute per window; a
// new process that has not loaded it within a bound is ended and counts as one more crash, and
// so is the process of a loaded page that stops answering (asked every few seconds; sooner
// where its process does nothing at all, or it does not take an event with a fallback). One
// that keeps taking its process down is not loaded again, and its window is closed (a window
// that shows a dead page could neither be used nor closed). Until the new page has painted,
// the window shows nothing of the dead one.
struct PageCrash {
  std::string label;
  bool reloading = true;  // false: it crashed too often, and its window is being closed
};
// Runs on the GUI thread at each such end, before the page is loaded again or its window
// closed: what the dead page had started natively is the handler's to stop or show. It returns
// false where the page is not wanted again: its window is then closed instead.
void set_page_crash_handler(std::function<bool(const PageCrash&)> handler);

// A message window of the program's own, for what the user must learn when no page can say it.
struct Notice {
  std::string heading;
  std::string text;
  // The window it stands over, when that window is there.
  std::string over;
  // On the GUI thread, once the user has closed it.
  std::function<void()> closed;
};
void show_notice(Notice notice);

// Pushes an event to the page of the window `label`; dropped when there is no such window,
// the name has characters other than letters, digits, "-", "/", ":" and "_", or delivery fails.
void emit(std::string_view label, std::string_view event, const Json& payload);
// The same, never held for a page that is still loading: where there is no such window, its
// page has not loaded (or is being loaded again), or the page is gone under the call,
// `undelivered` runs instead, on the GUI thread; also where the page does not take the event
// within two seconds (a page whose process did nothing meanwhile is then handled as one that
// stopped answering).
void emit_or(std::string_view label, std::string_view event, const Json& payload,
             std::function<void()> undelivered);
bool is_valid_event_name(std::string_view name);

// A local file dropped on a window's page from another program, as the drag offered it.
struct DroppedFile {
  std::filesystem::path path;
  std::string name;  // its file name as the user sees it (UTF-8)
  std::string type;  // its media type by its name ("text/plain"); empty when unknown
};
// The local files of the last drop on the window labelled `label`, in the order offered; empty
// when that drop held none. The engine hands a page no file dropped from another program (a
// data transfer of text/uri-list lists no files), so the shell takes them from the drag as the
// engine asks for it. Any thread.
std::vector<DroppedFile> dropped_files(std::string_view label);

// ---- windows ----

struct Point {
  double x = 0, y = 0;
};
struct Size {
  double width = 0, height = 0;
};

// Sizes and positions are logical pixels.
struct WindowSpec {
  std::string label;
  std::string page;  // asset path
  std::string title;
  Size size;
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool focus_on_show = true;
  bool skip_taskbar = false;
  // On a Wayland compositor that offers layer-shell, the window goes on its overlay layer,
  // above every other window, full-screen ones included (always_on_top means nothing there).
  bool overlay_layer = false;
  // The desktop's request to close the window (a window manager's key) is reported as
  // CloseRequested and the window stays; else the window is closed.
  bool keep_on_close = false;
  std::optional<Point> position;  // else centred
};

// Builds the window (shown) and loads its page. Fails when the label is taken or GTK cannot
// make the window.
Status create_window(const WindowSpec& desc);
// The same, unless a window with the label exists: true when it was built, false when it was
// there already. The lookup and the build are one step on the GUI thread.
Result<bool> get_or_create_window(const WindowSpec& desc);
bool window_exists(std::string_view label);
std::vector<std::string> window_labels();

// Actions: a missing window makes them do nothing.
void show_window(std::string_view label);
void hide_window(std::string_view label);
// A window on the overlay layer cannot be minimised: these hide it.
void minimize_window(std::string_view label);
// Minimises it listed in the taskbar (also a window kept out of it), until it is back.
void minimize_window_to_taskbar(std::string_view label);
void unminimize_window(std::string_view label);
// Above the other windows, without taking the keyboard.
void raise_window(std::string_view label);
void focus_window(std::string_view label);
// Focuses a window only while it is shown: a window hidden meanwhile stays hidden (focusing
// would show it again).
void focus_window_if_shown(std::string_view label);
// Brings a window back to the user, unminimised, shown and in front, as the answer to a launch.
// With the launch's activation token the compositor lets it come forward; without one a
// Wayland compositor may keep a minimised or lowered window where it is, so there the window
// is mapped anew, which puts it in front (where the compositor places new windows); so is a
// window presented with a token that has not come forward a second later, unless hidden or
// minimised through the calls above meanwhile. `focus`: also give it the keyboard (on Wayland
// it comes with coming forward).
void present_window(std::string_view label, const std::string& activation_token, bool focus);
void set_always_on_top(std::string_view label, bool on);
// Takes down a tooltip shown over the window's page. The toolkit takes one down only on a
// pointer event, and no compositor sends one when the window changes under a still pointer.
void hide_tooltip(std::string_view label);
void close_window(std::string_view label);
void set_window_size(std::string_view label, Size size);
void set_window_min_size(std::string_view label, std::optional<Size> size);
void set_window_max_size(std::string_view label, std::optional<Size> size);
void set_window_position(std::string_view label, Point position);
void set_window_resizable(std::string_view label, bool resizable);
void set_window_focusable(std::string_view label, bool focusable);
// Hides a shown window until bring_back_on_screen: for a picture of what it covers, or to change
// its shape where no one sees the steps. Shown, hidden or minimised through the calls above
// meanwhile (the user's Hide, say), it stays so.
void take_off_screen(std::string_view label);
// The same, and returns once the display server has handled it (X11: the server has unmapped
// the window; Wayland: the compositor has handled everything asked of it until then, and makes
// its next frames without the window), or `limit` has passed: whether that was seen. Not from
// the GUI thread, which does the work.
bool take_off_screen_and_wait(std::string_view label, std::chrono::milliseconds limit);
void bring_back_on_screen(std::string_view label);
// The window's id on the X server; nullopt off X11.
std::optional<std::uint32_t> x11_window_id(std::string_view label);
// Whether what the window's page leaves see-through shows what lies under the window: on X11
// only where a compositing manager runs (one owns _NET_WM_CM_S<screen>) and the window has an
// alpha channel; elsewhere, the rest is black. nullopt when the window is missing.
std::optional<bool> window_shows_through(std::string_view label);
// A picture (`width` x `height` pixels, 8-bit RGBA rows, opaque) drawn under the window's page,
// stretched over the whole window, until cleared: what the page leaves see-through shows it.
// The pixels are made ready on the calling thread.
void set_window_backdrop(std::string_view label, int width, int height,
                         const std::vector<std::uint8_t>& rgba);
void clear_window_backdrop(std::string_view label);

// Queries: nullopt when the window is missing.
std::optional<bool> is_window_visible(std::string_view label);
std::optional<bool> is_window_minimized(std::string_view label);
std::optional<bool> is_window_always_on_top(std::string_view label);
// Physical pixels (logical times the scale factor), as the desktop reports them.
std::optional<Point> window_outer_position(std::string_view label);
std::optional<Size> window_inner_size(std::string_view label);
std::optional<double> window_scale_factor(std::string_view label);
// The URI the window's page shows.
std::optional<std::string> window_uri(std::string_view label);

// Moves and resizes reported by the desktop, in physical pixels.
struct WindowEvent {
  enum class Kind { Moved, Resized, CloseRequested } kind;
  Point position;
  Size size;
};
void set_window_event_handler(std::string_view label,
                              std::function<void(const WindowEvent&)> handler);

// Runs a script in the page (tests and benchmarks only). Resolves with its JSON value.
Result<Json> run_page_script(std::string_view label, std::string_view script);
// A PNG picture of what the window's web view shows (tests only).
Result<std::string> snapshot_png(std::string_view label);
// Where the web view's top-left corner is on the screen, in physical pixels.
std::optional<Point> view_screen_origin(std::string_view label);

// ---- the desktop ----

enum class DisplayKind { X11, Wayland, Other };
DisplayKind display_kind();
// Whether the Wayland compositor offers layer-shell (false on X11).
bool layer_shell_available();
// Whether a window asked to stay on top does: X11 window managers keep it above the others;
// on Wayland only a surface on the overlay layer stays there.
bool windows_stay_on_top();
// The X11 display the windows are on; empty on any other.
std::string x11_display_name();

// ---- monitors and clipboard ----

struct MonitorInfo {
  Point position;  // physical pixels
  Size size;
  Point work_position;
  Size work_size;
  double scale = 1;
};
// The primary monitor, else (Wayland reports none) the first one.
std::optional<MonitorInfo> primary_monitor();
std::optional<MonitorInfo> window_monitor(std::string_view label);

// Sets the plain-text content of the desktop clipboard.
Status set_clipboard_text(const std::string& text);
// Reads it back (tests).
std::optional<std::string> clipboard_text();

}  // namespace vantrelo::shell
