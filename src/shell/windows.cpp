// Windows by label: each a GTK window holding one web view, built, changed and asked about on
// the GUI thread.
#include <cmath>
#include <future>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"
#include "util/log.hpp"

namespace vantrelo::shell {
namespace detail {

WindowRec* find(std::string_view label) {
  auto it = S().windows.find(label);
  return it == S().windows.end() ? nullptr : it->second.get();
}

namespace {

int to_int(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(v));
}

double scale_of(WindowRec* w) {
  int s = gtk_widget_get_scale_factor(w->window);
  return s > 0 ? s : 1;
}

// ---- window events ----

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
  auto* label = static_cast<const std::string*>(data);
  WindowRec* w = find(*label);
  // A window off the screen reports no place of the user's: as it goes, as it is hidden and as
  // the window manager takes it on again, what it reports is ours, or the window manager's on
  // the way (openbox showed the bar in the display's corner for a moment), or stale.
  if (!w || !shown_on_screen(w)) return FALSE;
  Point at = logical_position(w);
  int x = to_int(at.x), y = to_int(at.y), width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
  bool moved = !w->have_geometry || x != w->x || y != w->y;
  bool resized = !w->have_geometry || width != w->width || height != w->height;
  if (w->asked_position && x == to_int(w->asked_position->x) && y == to_int(w->asked_position->y))
    w->asked_position.reset();
  if (w->asked_size && width == to_int(w->asked_size->width) &&
      height == to_int(w->asked_size->height))
    w->asked_size.reset();
  w->have_geometry = true;
  w->x = x, w->y = y, w->width = width, w->height = height;
  if (!w->on_event) return FALSE;
  auto handler = w->on_event;  // the handler may close the window
  double s = scale_of(w);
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

// A window listed in the taskbar only while minimised leaves it again once it is back.
void unlist(WindowRec* w) {
  if (!w->listed_while_minimized) return;
  w->listed_while_minimized = false;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), w->skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), w->skip_taskbar);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  WindowRec* w = find(*static_cast<const std::string*>(data));
  if (!w || !(event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)) return FALSE;
  if (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
    undo_minimize_with_fullscreen(w);
  } else {
    w->minimize_asked = false;
    unlist(w);
    follow_fullscreen_windows(w);
  }
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  WindowRec* w = find(*static_cast<const std::string*>(data));
  if (w && w->on_event) {
    auto handler = w->on_event;
    handler(WindowEvent{WindowEvent::Kind::CloseRequested, {}, {}});
  }
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* label = static_cast<const std::string*>(data);
  auto it = S().windows.find(*label);
  if (it != S().windows.end()) S().windows.erase(it);
}

void free_label(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

void connect_with_label(gpointer instance, const char* signal, GCallback cb,
                        const std::string& label) {
  g_signal_connect_data(instance, signal, cb, new std::string(label), free_label,
                        static_cast<GConnectFlags>(0));
}

void apply_size_hints(WindowRec* w, std::optional<Size> min, std::optional<Size> max) {
  GdkGeometry geometry{};
  // The window's place stays the program's own in every set of hints: hints without it have
  // the window manager place the window anew the next time it is shown (openbox put the bar in
  // the screen's corner after a hide, once its limits had changed).
  int mask = GDK_HINT_POS;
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
  g_object_unref(settings);
  g_object_unref(policies);
  g_object_unref(content);
  if (!view_obj) return fail("could not create the web view");
  rec->view = WEBKIT_WEB_VIEW(view_obj);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) {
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
  rec->skip_taskbar = desc.skip_taskbar;
  if (desc.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(rec->view, &clear);
  }
  size_limits()[desc.label] = {desc.min_size, desc.max_size};
  apply_size_hints(rec.get(), desc.min_size, desc.max_size);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(rec->view));
  if (desc.overlay_layer && layer_shell_supported()) {
    make_layer_window(rec.get(), desc);
  } else if (desc.position) {
    gtk_window_move(win, to_int(desc.position->x), to_int(desc.position->y));
  } else {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }

  g_signal_connect(rec->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(rec->view, "create", G_CALLBACK(on_create_web_view), nullptr);
  g_signal_connect(rec->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  take_dropped_files(rec.get());
  connect_with_label(window, "configure-event", G_CALLBACK(on_configure), desc.label);
  connect_with_label(rec->view, "load-changed", G_CALLBACK(on_page_load), desc.label);
  connect_with_label(rec->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     desc.label);
  if (g_getenv("VANTRELO_REPORT_FIRST_PAINT"))
    connect_with_label(rec->view, "load-changed", G_CALLBACK(on_load_changed), desc.label);
  connect_with_label(window, "destroy", G_CALLBACK(on_window_destroy), desc.label);
  connect_with_label(window, "window-state-event", G_CALLBACK(on_window_state), desc.label);
  if (desc.keep_on_close)
    connect_with_label(window, "delete-event", G_CALLBACK(on_delete), desc.label);

  WindowRec* w = rec.get();
  s.windows.emplace(desc.label, std::move(rec));
  watch_page_answers();
  // Start the page before showing: the web process start is the longest step.
  w->page_uri = page_url(desc.page);
  webkit_web_view_load_uri(w->view, w->page_uri.c_str());
  gtk_widget_show_all(window);
  w->keep_above = desc.always_on_top;
  follow_fullscreen_windows(w);
  return {};
}

template <class F>
void act(std::string_view label, F fn) {
  std::string l(label);
  post_to_gui([l, fn] {
    if (WindowRec* w = find(l)) fn(w);
  });
}

template <class T, class F>
std::optional<T> query(std::string_view label, F fn) {
  std::string l(label);
  return call_on_gui([l, fn]() -> std::optional<T> {
    WindowRec* w = find(l);
    if (!w) return std::nullopt;
    return fn(w);
  });
}

}  // namespace
}  // namespace detail

using namespace detail;

Status create_window(const WindowSpec& desc) {
  return call_on_gui([desc]() { return create_window_on_gui(desc); });
}

Result<bool> get_or_create_window(const WindowSpec& desc) {
  return call_on_gui([desc]() -> Result<bool> {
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
  return call_on_gui([] {
    std::vector<std::string> out;
    for (auto& [label, _] : S().windows) out.push_back(label);
    return out;
  });
}

namespace {
// A compositor may refuse an activation token (one used already, unknown or expired) and leave
// the window where it was: minimised, hidden or behind. A window presented with a token that
// has not come forward this long after is brought back as without one.
constexpr guint kActivationCheckMs = 1000;
constexpr char kActivationCheckKey[] = "vantrelo-activation-check";

struct ActivationCheck {
  GtkWidget* window;
  std::string label;
  bool focus;
  guint source = 0;
  std::vector<gulong> handlers;
  // Hidden or minimised by our own call since (the user's Hide, say): nothing is brought back.
  bool put_away = false;
};

void free_activation_check(gpointer data) {
  auto* check = static_cast<ActivationCheck*>(data);
  if (check->source) g_source_remove(check->source);
  for (gulong handler : check->handlers) g_signal_handler_disconnect(check->window, handler);
  delete check;
}

void disarm_activation_check(GtkWidget* window) {
  g_object_set_data(G_OBJECT(window), kActivationCheckKey, nullptr);
}

// The user's own hide or minimise beats a launch's pending check, whatever the compositor says
// of the window afterwards (on Wayland none says that a window was minimised): the check no
// longer listens and brings nothing back. It still ends at its second, with a line in the log,
// where a window would otherwise have come back.
void cancel_bringing_back(WindowRec* w) {
  auto* check =
      static_cast<ActivationCheck*>(g_object_get_data(G_OBJECT(w->window), kActivationCheckKey));
  if (!check || check->put_away) return;
  check->put_away = true;
  for (gulong handler : check->handlers) g_signal_handler_disconnect(check->window, handler);
  check->handlers.clear();
}
}  // namespace

void show_window(std::string_view label) {
  act(label, [](WindowRec* w) {
    w->taken_off_screen = false;
    gtk_widget_show(w->window);
  });
}
void hide_window(std::string_view label) {
  act(label, [](WindowRec* w) {
    cancel_bringing_back(w);
    w->taken_off_screen = false;
    gtk_widget_hide(w->window);
    keep_asked_while_hidden(w);
  });
}
void minimize_window(std::string_view label) {
  act(label, [](WindowRec* w) {
    cancel_bringing_back(w);
    w->taken_off_screen = false;
    // A surface on the overlay layer cannot be minimised: it goes away until shown again.
    if (w->layer) {
      gtk_widget_hide(w->window);
      return;
    }
    w->minimize_asked = true;
    let_go_of_fullscreen_window(w);
    gtk_window_iconify(GTK_WINDOW(w->window));
  });
}
void minimize_window_to_taskbar(std::string_view label) {
  act(label, [](WindowRec* w) {
    cancel_bringing_back(w);
    w->taken_off_screen = false;
    if (w->layer) {
      gtk_widget_hide(w->window);
      return;
    }
    if (w->skip_taskbar) {
      w->listed_while_minimized = true;
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), FALSE);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), FALSE);
    }
    w->minimize_asked = true;
    let_go_of_fullscreen_window(w);
    gtk_window_iconify(GTK_WINDOW(w->window));
  });
}
void unminimize_window(std::string_view label) { act(label, unminimize); }
void raise_window(std::string_view label) {
  act(label, [](WindowRec* w) {
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) gdk_window_raise(gdk);
  });
}
namespace {
void focus_on_gui(WindowRec* w) {
  // Presented, it is shown.
  w->taken_off_screen = false;
  if (w->layer)
    focus_layer_window(w);
  else
    gtk_window_present(GTK_WINDOW(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
}
}  // namespace
void focus_window(std::string_view label) { act(label, focus_on_gui); }
namespace {
void present_on_gui(WindowRec* w, const std::string& activation_token, bool focus) {
  GtkWindow* win = GTK_WINDOW(w->window);
  disarm_activation_check(w->window);
  w->taken_off_screen = false;
  // A surface on the overlay layer is above every window once shown.
  if (w->layer) {
    gtk_widget_show(w->window);
    return;
  }
  unlist(w);
  if (activation_token.empty() && display_kind() == DisplayKind::Wayland &&
      gtk_widget_get_visible(w->window))
    gtk_widget_hide(w->window);
  unminimize(w);
  gtk_widget_show(w->window);
  // On X11 the token carries the launch's time, which lets the window manager raise us.
  if (!activation_token.empty()) gtk_window_set_startup_id(win, activation_token.c_str());
  // A Wayland window comes forward only by activation, which gives it the keyboard too.
  if (focus || display_kind() == DisplayKind::Wayland)
    gtk_window_present(win);
  else if (GdkWindow* gdk = gtk_widget_get_window(w->window))
    gdk_window_raise(gdk);
  // Mapped anew, a Wayland window always comes forward; with a token it may not.
  if (activation_token.empty() || display_kind() != DisplayKind::Wayland) return;
  auto* check = new ActivationCheck{w->window, w->label, focus, 0, {}};
  check->source = g_timeout_add(
      kActivationCheckMs,
      [](gpointer data) -> gboolean {
        auto* check = static_cast<ActivationCheck*>(data);
        check->source = 0;  // ends with this call
        GtkWidget* window = check->window;
        const std::string label = check->label;
        const bool focus = check->focus;
        const bool put_away = check->put_away;
        disarm_activation_check(window);
        // Looked at and acted on in this one turn of the GUI thread, where every hide and
        // minimise runs: none can come in between.
        if (put_away) {
          log_line("[shell] the " + label +
                   " window was hidden or minimised within a second of a launch with an activation"
                   " token; not bringing it back");
          return G_SOURCE_REMOVE;
        }
        WindowRec* w = find(label);
        if (w && w->window == window && gtk_widget_get_visible(window) &&
            !gtk_window_is_active(GTK_WINDOW(window))) {
          log_line("[shell] the " + label +
                   " window was not in front a second after a launch with an activation token;"
                   " mapping it anew");
          present_on_gui(w, "", focus);
        }
        return G_SOURCE_REMOVE;
      },
      check);
  // It came forward, or was hidden, minimised or closed meanwhile: nothing to bring back.
  auto done = +[](GtkWidget* window, gpointer) { disarm_activation_check(window); };
  check->handlers = {
      g_signal_connect(w->window, "notify::is-active",
                       G_CALLBACK(+[](GtkWidget* window, GParamSpec*, gpointer) {
                         if (gtk_window_is_active(GTK_WINDOW(window)))
                           disarm_activation_check(window);
                       }),
                       nullptr),
      g_signal_connect(w->window, "window-state-event",
                       G_CALLBACK(+[](GtkWidget* window, GdkEventWindowState* event, gpointer) {
                         if (event->changed_mask & event->new_window_state &
                             GDK_WINDOW_STATE_ICONIFIED)
                           disarm_activation_check(window);
                         return FALSE;
                       }),
                       nullptr),
      g_signal_connect(w->window, "hide", G_CALLBACK(done), nullptr),
      g_signal_connect(w->window, "destroy", G_CALLBACK(done), nullptr)};
  g_object_set_data_full(G_OBJECT(w->window), kActivationCheckKey, check, free_activation_check);
}
}  // namespace
void present_window(std::string_view label, const std::string& activation_token, bool focus) {
  act(label,
      [activation_token, focus](WindowRec* w) { present_on_gui(w, activation_token, focus); });
}
void focus_window_if_shown(std::string_view label) {
  act(label, [](WindowRec* w) {
    if (gtk_widget_get_visible(w->window)) focus_on_gui(w);
  });
}
void set_always_on_top(std::string_view label, bool on) {
  act(label, [on](WindowRec* w) {
    // A surface on the overlay layer is above the others by its layer.
    if (w->layer) return;
    gtk_window_set_keep_above(GTK_WINDOW(w->window), on);
    w->keep_above = on;
    follow_fullscreen_windows(w);
  });
}
void hide_tooltip(std::string_view label) {
  act(label, [](WindowRec* w) {
    // The page sets its tooltip again when the pointer next comes over an element that has one.
    gtk_widget_set_has_tooltip(GTK_WIDGET(w->view), FALSE);
    // The toolkit shows one tooltip at a time, in a popup window of its own.
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWindow* win = GTK_WINDOW(l->data);
      if (gtk_window_get_type_hint(win) == GDK_WINDOW_TYPE_HINT_TOOLTIP)
        gtk_widget_hide(GTK_WIDGET(win));
    }
    g_list_free(all);
  });
}
void close_window(std::string_view label) {
  act(label, [](WindowRec* w) { gtk_widget_destroy(w->window); });
}
void detail::keep_asked_while_hidden(WindowRec* w) {
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  if (w->layer || !gdk || gtk_widget_get_mapped(w->window)) return;
  // Shown again, a window appears where its X window is, at its size: GTK asks again neither
  // for a place set while the window was shown (it does not count those as its own) nor for a
  // size the window manager dropped as the window went (the bar came back where it had covered
  // the display, or at the display's size, which the window manager then moved onto it).
  if (w->asked_position) {
    gtk_window_move(GTK_WINDOW(w->window), to_int(w->asked_position->x),
                    to_int(w->asked_position->y));
    gdk_window_move(gdk, to_int(w->asked_position->x), to_int(w->asked_position->y));
  }
  if (w->asked_size)
    gdk_window_resize(gdk, std::max(1, to_int(w->asked_size->width)),
                      std::max(1, to_int(w->asked_size->height)));
}

void set_window_size(std::string_view label, Size size) {
  act(label, [size](WindowRec* w) {
    // A surface on the overlay layer takes the size its window asks for.
    if (w->layer) {
      gtk_widget_set_size_request(w->window, std::max(1, to_int(size.width)),
                                  std::max(1, to_int(size.height)));
      return;
    }
    gtk_window_resize(GTK_WINDOW(w->window), std::max(1, to_int(size.width)),
                      std::max(1, to_int(size.height)));
    w->asked_size = size;
    keep_asked_while_hidden(w);
  });
}
void set_window_min_size(std::string_view label, std::optional<Size> size) {
  act(label, [size](WindowRec* w) {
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
    if (w->layer) {
      move_layer_window(w, position);
      return;
    }
    gtk_window_move(GTK_WINDOW(w->window), to_int(position.x), to_int(position.y));
    w->asked_position = position;
    keep_asked_while_hidden(w);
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
  return query<bool>(label, [](WindowRec* w) { return bool(gtk_widget_get_visible(w->window)); });
}
std::optional<bool> is_window_minimized(std::string_view label) {
  return query<bool>(label, [](WindowRec* w) {
    GdkWindow* gdk = gtk_widget_get_window(w->window);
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
    Point p = logical_position(w);
    double s = scale_of(w);
    return Point{p.x * s, p.y * s};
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
    return std::string(uri ? uri : "");
  });
}

void set_window_event_handler(std::string_view label,
                              std::function<void(const WindowEvent&)> handler) {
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
  auto outcome = std::make_shared<Outcome>();
  auto finished = outcome->finished.get_future();
  auto finish = [outcome](Result<T> r) {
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

Result<Json> run_page_script(std::string_view label, std::string_view script) {
  return await_on_gui<Json>(label, [body = std::string(script)](WindowRec* w, JsonFinish finish) {
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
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
    if (!gdk) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    // A view without a native window of its own shares its toplevel's.
    if (!gtk_widget_get_has_window(GTK_WIDGET(w->view))) {
      x += a.x;
      y += a.y;
    }
    double s = scale_of(w);
    return Point{x * s, y * s};
  });
}

}  // namespace vantrelo::shell
