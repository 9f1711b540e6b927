#pragma once
// What the parts of the shell share: its state, the window table and the GTK/WebKit callbacks
// one part connects for another. GUI thread only, unless said otherwise.
#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.hpp"
#include "util/random.hpp"

namespace vantrelo::shell::detail {

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::function<void(const WindowEvent&)> on_event;
  // The address of its page: what a crashed page is loaded from again (a view whose first load
  // never committed has nothing to reload).
  std::string page_uri;
  bool have_geometry = false;
  int x = 0, y = 0, width = 0, height = 0;
  // Events pushed while the page loads wait for the end of the load: a page subscribes while
  // its scripts run, so an event dispatched earlier would find no listener and be lost.
  bool page_loaded = false;
  std::vector<std::pair<std::string, std::string>> pending_events;  // name, payload JSON
  // When the page's engine process ended under it and the page was loaded again (monotonic
  // microseconds), the latest few: a page that keeps taking it down is not loaded for ever.
  std::vector<gint64> page_restarts;
  // From the end of its page's engine process until a new page has painted, the view's last
  // picture (the dead page's) is kept out of sight. The page's loads are counted so that the
  // paint of one load does not show another's.
  bool page_away = false;
  unsigned page_loads = 0;
  // A page loaded again after its process ended: the bound on that load (a GLib source, 0 for
  // none), and whether its stalled process is being ended by us (and how it stalled).
  guint reload_bound = 0;
  bool ending_stalled_process = false;
  std::string stalled_how;
  // Whether a loaded page still answers: it is asked every few seconds (events.cpp). Seconds
  // since the last answer, the asks made (an answer to an earlier one does not count), and
  // whether the last one is still unanswered and for how many seconds.
  unsigned since_answer = 0;
  unsigned asks = 0;
  bool ask_unanswered = false;
  unsigned unanswered_for = 0;
  std::uint64_t cpu_at_ask = 0;  // the engine's page processes' processor time at the ask
  ~WindowRec() {
    if (reload_bound) g_source_remove(reload_bound);
    if (backdrop) cairo_surface_destroy(backdrop);
    if (drag_offering) g_object_unref(drag_offering);
  }
  // Kept out of the taskbar while shown (as asked at creation); listed there while it is
  // minimised where nothing else leads back to it.
  bool skip_taskbar = false;
  bool listed_while_minimized = false;
  // A surface on the compositor's overlay layer (layer-shell) instead of a toplevel: placed by
  // its margins from the top-left corner of its monitor, in logical pixels.
  bool layer = false;
  GdkMonitor* monitor = nullptr;  // compared only: the one it was last placed on
  int monitor_x = 0, monitor_y = 0;
  int margin_x = 0, margin_y = 0;
  double press_x = 0, press_y = 0;  // where the left button last went down on it
  struct LayerDrag {
    bool on = false;
    double grab_x = 0, grab_y = 0;  // where the pointer took hold of the surface
    double x = 0, y = 0;            // where it is now, on the surface as it was
  } drag;
  // The keyboard was asked for and has not come yet.
  bool taking_keyboard = false;
  // Kept above the other windows (X11); the full-screen window of another program it is
  // stacked with meanwhile (its X window, 0 for none), and whether a minimise was ours.
  bool keep_above = false;
  unsigned long borrowed_parent = 0;
  std::int64_t released_at = 0;  // when it last let go of one (monotonic microseconds)
  bool minimize_asked = false;
  // Hidden for a picture of what it covers, to be shown again afterwards (take_off_screen).
  bool taken_off_screen = false;
  // The place and size last asked of it (logical pixels) that it has not been seen to take yet.
  std::optional<Point> asked_position;
  std::optional<Size> asked_size;
  // A picture drawn under the page, stretched over the window (backdrop.cpp); null for none.
  cairo_surface_t* backdrop = nullptr;
  bool draws_backdrop = false;  // its draw handler is connected
  // The local files a drag over its view offers (as the engine asked for them), and that drag
  // (a reference of ours, compared only).
  GdkDragContext* drag_offering = nullptr;
  std::vector<DroppedFile> drag_files;
};

// Puts what was asked of a hidden window's place and size and not yet taken on its X window,
// where it is shown next. Nothing for a shown window.
void keep_asked_while_hidden(WindowRec* w);
// Whether the window is on the screen: shown, and on X11 viewable as the X server has it (which
// it is only once the window manager has placed it).
bool shown_on_screen(WindowRec* w);

struct ShellState {
  std::thread::id gui_thread;
  bool gui_ready = false;
  std::atomic<bool> loop_running{false};
  GMainLoop* loop = nullptr;  // the GUI thread's, while it runs
  std::atomic<int> exit_code{0};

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
  std::function<bool(const PageCrash&)> page_crash_handler;

  // Begins every message of the top frame's page API to a page command.
  const std::string call_key = new_uuid_hex();

  gint64 started_us = 0;
  bool first_paint_reported = false;

  // GUI thread only.
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  // A stalled page's engine process is being ended by us (events.cpp).
  bool ending_stalled_process = false;
  // The watch over the loaded pages' answers (a GLib source, 0 until the first window).
  guint answer_watch = 0;
};

ShellState& S();
// The window labelled `label`, or null.
WindowRec* find(std::string_view label);

// A copy of a hook of ShellState, taken under its lock (any thread).
template <class T>
T copy_hook(const T& hook) {
  std::lock_guard lock(S().config_lock);
  return hook;
}

// Layer-shell surfaces (layer.cpp): whether the compositor offers them, making one of a new
// window, placing it, where it is, and moving it by a drag of the pointer.
bool layer_shell_supported();
void make_layer_window(WindowRec* w, const WindowSpec& desc);
void move_layer_window(WindowRec* w, Point logical);
Point layer_window_position(WindowRec* w);
void begin_layer_drag(WindowRec* w);
void focus_layer_window(WindowRec* w);
// The window's position in logical pixels, whatever kind of window it is.
Point logical_position(WindowRec* w);

// Windows kept above the others, on X11 (above_fullscreen.cpp): set `w->keep_above` and call
// this; it keeps them above a full-screen window of another program that has the keyboard.
void follow_fullscreen_windows(WindowRec* w);
// A window kept above that was minimised along with that full-screen window, not by us: back.
void undo_minimize_with_fullscreen(WindowRec* w);
// Before we minimise a window kept above: it belongs to no other program's window until it is
// back (the window manager would minimise that window with it).
void let_go_of_fullscreen_window(WindowRec* w);

// Brings a minimised window back. One that takes no keyboard when shown takes none when back
// either, where the window manager allows it (X11).
void unminimize(WindowRec* w);

// Files dropped on the window's view from another program: kept for dropped_files (drops.cpp).
void take_dropped_files(WindowRec* w);

// Pages of our origin, and object addresses (URL.createObjectURL) a page of ours made: how
// pages offer files.
bool is_own_page(std::string_view uri);
bool is_own_blob(std::string_view uri);

// The one web context: the asset scheme, downloads (pages.cpp).
WebKitWebContext* web_context();
// A web view's navigation, new-window and permission requests (pages.cpp).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer);
GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer);
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer);
// The page commands "ipc" and "drag"; `data` is the window's label (page_commands.cpp).
gboolean on_page_command(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data);
gboolean on_drag_command(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer data);
// A page offering a file (downloads.cpp).
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
// Page loads: held events go out when a load finishes; `data` is the label (events.cpp).
void on_page_load(WebKitWebView*, WebKitLoadEvent event, gpointer data);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
// The page's engine process ended under it: the page is loaded again (events.cpp).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data);
// Starts asking the loaded pages whether they still answer, once (events.cpp).
void watch_page_answers();

// The engine's page processes this process started (engine_processes.cpp).
std::vector<pid_t> engine_page_processes();
// What they have done so far: the processor time they used (clock ticks, summed), and whether
// one of them is held stopped. A page that does not answer while its process neither runs nor
// can run is stalled; one whose process works may only be busy.
struct EngineProgress {
  std::uint64_t cpu_ticks = 0;
  bool any_held = false;
};
EngineProgress engine_progress();
// Ends those of `pids` that are still ours and held stopped, which the engine's own end leaves
// standing: each is let go to end itself, killed where it does not (and that is safe), and the
// log says when one is still there after all.
void end_held_engine_processes(const std::vector<pid_t>& pids);

}  // namespace vantrelo::shell::detail
