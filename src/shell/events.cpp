// Events pushed to a window's page by label, held while its page loads.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"
#include "util/log.hpp"

namespace vantrelo::shell {
namespace detail {
namespace {

// How long a page may take to take an event that has a fallback (End from the tray or a
// shortcut) before the fallback runs instead.
constexpr guint kTakeEventBoundMs = 2000;

void page_stopped_answering(WindowRec* w, const std::string& how);

// An event with a fallback on its way to a page: settled once, by the page's taking it, its
// failure, or the bound.
struct Delivery {
  std::string label;
  WebKitWebView* view = nullptr;  // compared only
  std::function<void()> undelivered;
  guint bound = 0;
  bool settled = false;
  std::uint64_t cpu_at_dispatch = 0;
};

// Whether the engine's page processes did nothing at all since `cpu_before`: one of them held
// stopped, or none of them ran (blocked). A page whose process works is busy, not stalled.
bool engine_did_nothing_since(std::uint64_t cpu_before) {
  const EngineProgress now = engine_progress();
  return now.any_held || now.cpu_ticks <= cpu_before;
}
using DeliveryRef = std::shared_ptr<Delivery>;

void free_delivery(gpointer data) { delete static_cast<DeliveryRef*>(data); }

// The page could not run the dispatch (its process died under the call, or the view went):
// the fallback runs instead.
void on_dispatched(GObject* source, GAsyncResult* result, gpointer data) {
  DeliveryRef delivery = *static_cast<DeliveryRef*>(data);
  free_delivery(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  if (delivery->settled) return;
  delivery->settled = true;
  if (delivery->bound) g_source_remove(delivery->bound);
  delivery->bound = 0;
  if (error) delivery->undelivered();
}

// The page has not taken the event within the bound: the fallback runs. A page whose process
// did nothing meanwhile does not answer, and is handled as a page whose process stalled.
gboolean on_not_taken(gpointer data) {
  DeliveryRef delivery = *static_cast<DeliveryRef*>(data);
  delivery->bound = 0;
  if (delivery->settled) return G_SOURCE_REMOVE;
  delivery->settled = true;
  WindowRec* w = find(delivery->label);
  if (w && w->view == delivery->view && w->page_loaded && !w->page_away &&
      engine_did_nothing_since(delivery->cpu_at_dispatch))
    page_stopped_answering(w, "did not take an event within " +
                                  std::to_string(kTakeEventBoundMs / 1000) +
                                  " s, its process doing nothing");
  delivery->undelivered();
  return G_SOURCE_REMOVE;
}

void dispatch_event(WindowRec* w, const std::string& name, const std::string& text,
                    std::function<void()> undelivered = {}) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", name.c_str());
  g_variant_dict_insert(&args, "payload", "s", text.c_str());
  // The payload travels as an argument, never as script text.
  static const char kBody[] =
      "window.dispatchEvent(new CustomEvent(name, {detail: JSON.parse(payload)}));";
  // The call does not take the new (floating) dictionary: sunk and released here, or every
  // event's payload (an audio block 17 times a second while listening) would stay behind.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
  if (undelivered) {
    auto delivery = std::make_shared<Delivery>();
    delivery->label = w->label;
    delivery->view = w->view;
    delivery->undelivered = std::move(undelivered);
    delivery->cpu_at_dispatch = engine_progress().cpu_ticks;
    delivery->bound = g_timeout_add_full(G_PRIORITY_DEFAULT, kTakeEventBoundMs, on_not_taken,
                                         new DeliveryRef(delivery), free_delivery);
    webkit_web_view_call_async_javascript_function(w->view, kBody, -1, arguments, nullptr, nullptr,
                                                   nullptr, on_dispatched,
                                                   new DeliveryRef(delivery));
  } else {
    webkit_web_view_call_async_javascript_function(w->view, kBody, -1, arguments, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }
  g_variant_unref(arguments);
}

// Resolves once the page has painted a frame after this call.
constexpr char kAfterPaint[] =
    "await new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));"
    "return performance.now();";

// A page loaded again after its engine process ended is given this long to load. One whose
// new process stalls before that (alive, yet never getting there) would otherwise leave its
// window away for good: with neither a tray nor shortcuts nothing could then end a session.
constexpr guint kReloadBoundSeconds = 15;

void page_lost(WindowRec* w, const std::string& how);

// The new page of a view whose process ended has painted: it is shown again.
void on_painted_again(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::pair<std::string, unsigned>> load(
      static_cast<std::pair<std::string, unsigned>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value) g_object_unref(value);
  // The page went before it painted: its next load shows it.
  if (error) {
    g_error_free(error);
    return;
  }
  WindowRec* w = find(load->first);
  if (!w || w->view != WEBKIT_WEB_VIEW(source) || !w->page_away || w->page_loads != load->second)
    return;
  w->page_away = false;
  gtk_widget_set_opacity(GTK_WIDGET(w->view), 1);
}

// Ends the stalled engine process of the window's page, for sure, and handles the loss as a
// crash (`how` it stalled): the page is loaded again on a new process, or its window closed.
void end_stalled_process(WindowRec* w, const std::string& how) {
  const std::string label = w->label;
  // The engine tells of an end asked by the program as such, which is no crash: the flags have
  // this one taken for the loss it is, for the window that waited and for any other page on
  // the same process.
  w->ending_stalled_process = true;
  w->stalled_how = how;
  S().ending_stalled_process = true;
  const std::vector<pid_t> before = engine_page_processes();
  webkit_web_view_terminate_web_process(w->view);
  S().ending_stalled_process = false;
  // The engine lets go of a process still starting without ending it: held stopped, such a one
  // would stay for good.
  end_held_engine_processes(before);
  w = find(label);
  if (w && w->ending_stalled_process) {
    w->ending_stalled_process = false;
    page_lost(w, how);
  }
}

gboolean on_reload_overdue(gpointer data) {
  const std::string& label = *static_cast<std::string*>(data);
  WindowRec* w = find(label);
  if (!w) return G_SOURCE_REMOVE;
  w->reload_bound = 0;
  log_line("[shell] the " + label + " page did not load within " +
           std::to_string(kReloadBoundSeconds) +
           " s of its engine process's end; the process it waits for is ended");
  end_stalled_process(w, "stalled");
  return G_SOURCE_REMOVE;
}

// A loaded page is asked every kAskEverySeconds whether it still runs; one that has not answered
// kHungAfterSeconds later while its process did nothing (held stopped, or blocked), or
// kStuckAfterSeconds later whatever it did (stuck in a loop), is handled as a page whose process
// stalled. Without it such a bar could not be ended: its End does nothing, and with neither a
// tray nor shortcuts nothing else ends the session, while it records. A page that works for
// seconds on end (a long answer laid out under load, read by assistive technology) is busy, not
// stalled.
constexpr unsigned kAskEverySeconds = 5;
constexpr unsigned kHungAfterSeconds = 10;
constexpr unsigned kStuckAfterSeconds = 60;

void page_stopped_answering(WindowRec* w, const std::string& how) {
  log_line("[shell] the " + w->label + " page " + how + "; its engine process is ended");
  end_stalled_process(w, "stopped answering");
}

struct Ask {
  std::string label;
  WebKitWebView* view;  // compared only
  unsigned number;
};

void on_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value) g_object_unref(value);
  // A page that went meanwhile (a crash, a load) is the crash road's and the load's to handle.
  if (error) g_error_free(error);
  WindowRec* w = find(ask->label);
  if (!w || w->view != ask->view || w->asks != ask->number) return;
  w->ask_unanswered = false;
  w->since_answer = 0;
}

void ask_again_later(WindowRec* w) {
  w->ask_unanswered = false;
  w->since_answer = 0;
  w->unanswered_for = 0;
}

// Once a second: seconds of the UI process's own running, so that a pause of the whole
// program (suspended, stopped) does not count against its pages.
gboolean on_answer_watch(gpointer) {
  std::vector<std::string> labels;
  for (const auto& [label, _] : S().windows) labels.push_back(label);
  for (const std::string& label : labels) {
    WindowRec* w = find(label);
    if (!w) continue;
    if (!w->page_loaded || w->page_away) {
      ask_again_later(w);
      continue;
    }
    if (w->ask_unanswered) {
      ++w->unanswered_for;
      if (w->unanswered_for >= kStuckAfterSeconds ||
          (w->unanswered_for >= kHungAfterSeconds && engine_did_nothing_since(w->cpu_at_ask)))
        page_stopped_answering(
            w, "has not answered for " + std::to_string(w->unanswered_for) + " s" +
                   (w->unanswered_for < kStuckAfterSeconds ? ", its process doing nothing" : ""));
      continue;
    }
    if (++w->since_answer < kAskEverySeconds) continue;
    w->ask_unanswered = true;
    w->unanswered_for = 0;
    w->cpu_at_ask = engine_progress().cpu_ticks;
    webkit_web_view_call_async_javascript_function(w->view, "return 0;", -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_answered,
                                                   new Ask{label, w->view, ++w->asks});
  }
  return G_SOURCE_CONTINUE;
}

// A page whose engine process crashed (or was ended for its memory, or stalled as it loaded
// the page again) would stay blank or frozen for good, with nothing said: it is loaded anew
// from its address (a view whose first load had not committed yet has nothing to reload), up
// to kPageRestarts times a minute; past that, or where the application does not want the page
// again, its window is closed. Either way the application hears of it first, so that nothing
// the dead page started goes on unseen. Until a new page has painted, the window does not show
// the dead one's last picture as if it were live.
void page_lost(WindowRec* w, const std::string& how) {
  constexpr std::size_t kPageRestarts = 3;
  constexpr gint64 kRestartWindowUs = 60 * G_USEC_PER_SEC;
  const std::string label = w->label;
  WebKitWebView* view = w->view;
  // Events from now on wait for a new page, or are dropped with the window.
  w->page_loaded = false;
  w->page_away = true;
  ask_again_later(w);
  gtk_widget_set_opacity(GTK_WIDGET(view), 0);
  if (w->reload_bound) {
    g_source_remove(w->reload_bound);
    w->reload_bound = 0;
  }
  const gint64 now = g_get_monotonic_time();
  std::erase_if(w->page_restarts, [&](gint64 t) { return now - t > kRestartWindowUs; });
  const bool under_limit = w->page_restarts.size() < kPageRestarts;
  // Before the new page can start anything of its own.
  bool wanted = true;
  if (auto handler = copy_hook(S().page_crash_handler))
    wanted = handler(PageCrash{label, under_limit});
  w = find(label);
  if (!w || w->view != view) return;
  if (under_limit && wanted) {
    w->page_restarts.push_back(now);
    log_line("[shell] the " + label + " page's engine process " + how + "; loading the page again");
    webkit_web_view_load_uri(view, w->page_uri.c_str());
    w->reload_bound = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kReloadBoundSeconds, on_reload_overdue, new std::string(label),
        [](gpointer data) { delete static_cast<std::string*>(data); });
    return;
  }
  if (!under_limit) {
    log_line("[shell] the " + label + " page's engine process " + how +
             "; the page was loaded again " + std::to_string(kPageRestarts) +
             " times within a minute already, so it is not loaded again and its window is closed");
  } else {
    log_line("[shell] the " + label + " page's engine process " + how +
             "; the page is not needed now and its window is closed");
  }
  // Not from inside the view's own signal: the window goes once this emission has ended.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer window) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(window));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(w->window), g_object_unref);
}

}  // namespace

// A new load holds the window's events until it has finished; then they go out in order. A
// page loaded again after its process ended is shown once it has painted.
void on_page_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  WindowRec* w = find(*static_cast<std::string*>(data));
  if (!w) return;
  if (event == WEBKIT_LOAD_STARTED) {
    w->page_loaded = false;
    ++w->page_loads;
    ask_again_later(w);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    w->page_loaded = true;
    if (w->reload_bound) {
      g_source_remove(w->reload_bound);
      w->reload_bound = 0;
      if (!w->page_restarts.empty()) {
        char took[32];
        std::snprintf(took, sizeof took, "%.1f",
                      (g_get_monotonic_time() - w->page_restarts.back()) / 1e6);
        log_line("[shell] the " + w->label + " page loaded again " + took +
                 " s after its engine process ended");
      }
    }
    if (w->page_away) {
      webkit_web_view_call_async_javascript_function(
          w->view, kAfterPaint, -1, nullptr, nullptr, nullptr, nullptr, on_painted_again,
          new std::pair<std::string, unsigned>(w->label, w->page_loads));
    }
    auto pending = std::move(w->pending_events);
    w->pending_events.clear();
    for (const auto& [name, text] : pending) dispatch_event(w, name, text);
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  WindowRec* w = find(*static_cast<std::string*>(data));
  if (!w || w->view != view) return;
  std::string how = "crashed";
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
    how = "ran out of memory";
  } else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    // Ended by us: only a stalled one is a loss to handle.
    if (!w->ending_stalled_process && !S().ending_stalled_process) return;
    how = w->ending_stalled_process ? w->stalled_how : "was ended with another page's stalled one";
    w->ending_stalled_process = false;
  }
  page_lost(w, how);
}

// Benchmarks: one line on stdout once the first page has painted after loading.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED || S().first_paint_reported) return;
  S().first_paint_reported = true;
  webkit_web_view_call_async_javascript_function(
      view, kAfterPaint, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer label) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            res, nullptr);
        double painted = v && jsc_value_is_number(v) ? jsc_value_to_double(v) : -1;
        if (v) g_object_unref(v);
        std::printf("LOADED native_ms=%.1f window=%s page={\"painted\":%.1f}\n",
                    (g_get_monotonic_time() - S().started_us) / 1000.0,
                    static_cast<const char*>(label), painted);
        std::fflush(stdout);
        g_free(label);
      },
      g_strdup(static_cast<const std::string*>(data)->c_str()));
}

void watch_page_answers() {
  if (!S().answer_watch) S().answer_watch = g_timeout_add_seconds(1, on_answer_watch, nullptr);
}

}  // namespace detail

using namespace detail;

void set_page_crash_handler(std::function<bool(const PageCrash&)> handler) {
  std::lock_guard lock(S().config_lock);
  S().page_crash_handler = std::move(handler);
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void emit(std::string_view label, std::string_view event, const Json& payload) {
  if (!is_valid_event_name(event)) return;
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

void emit_or(std::string_view label, std::string_view event, const Json& payload,
             std::function<void()> undelivered) {
  if (!is_valid_event_name(event)) return;
  std::string l(label), name(event), text = dump_compact(payload);
  post_to_gui([l, name, text, undelivered = std::move(undelivered)]() mutable {
    WindowRec* w = find(l);
    if (!w || !w->page_loaded) {
      undelivered();
      return;
    }
    dispatch_event(w, name, text, std::move(undelivered));
  });
}

}  // namespace vantrelo::shell
