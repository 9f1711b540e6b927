/*
 * Builds the tray icon and menu on the GUI thread, keeps them in step with the recording state and
 * carries out the actions that clicks, menu entries and shortcuts ask for. build_tray() makes the
 * one TrayIcon, which shows through a StatusNotifierItem while a watcher holds it and through the
 * fallback icon otherwise. State changes go from the setters through update_tray(), which edits
 * the TrayHandles under locks and posts the result to the GUI thread. Actions go through
 * run_tray_action(), which gets a plan for the action and runs its effect.
 */
#include "tray/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>

#include "app/app_state.hpp"
#include "app/lifecycle.hpp"
#include "capture/capture.hpp"
#include "context/asset_table.hpp"
#include "fsio/atomic_write.hpp"
#include "shell/shell.hpp"
#include "shell/tasks.hpp"
#include "tray/status_icon.hpp"
#include "tray/status_notifier.hpp"
#include "tray/tray_menu.hpp"
#include "util/log.hpp"
#include "windows/layout.hpp"
#include "windows/windows.hpp"

namespace vantrelo {

namespace {

// Used both as the icon name given to hosts and, with ".png" added, as the file name in the icon
// folder, so the two always match.
constexpr const char* kActiveIconName = "vantrelo-tray-active";
constexpr const char* kIdleIconName = "vantrelo-tray-idle";

// Returns a reference the caller must unref, or null when the bytes do not decode.
GdkPixbuf* decode_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  if (ok) pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns the pixbuf it hands out; this reference keeps it alive past the loader's unref
  // below.
  if (pixbuf) g_object_ref(pixbuf);
  // When the write fails, the && skips the close above, yet a loader wants closing before its last
  // unref. Closing it a second time does nothing.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return pixbuf;
}

// The pixels as a StatusNotifier host takes them: ARGB32, network byte order.
void fill_argb(GdkPixbuf* pixbuf, StatusNotifierIcon& icon) {
  // Returning here leaves argb empty, which the item serves as an empty pixmap list.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return;
  int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  icon.width = width;
  icon.height = height;
  icon.argb.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Rows start at multiples of the stride, since they may be padded. With 3 channels, a width
      // of 5 and a stride of 16, pixel x=2, y=1 is at 16 + 6 = 22, not at 15 + 6.
      const guchar* p = pixels + static_cast<std::size_t>(y) * stride + x * channels;
      // Alpha moves to the front: RGBA 10, 20, 30, 128 becomes 128, 10, 20, 30. A picture without
      // alpha counts as opaque.
      icon.argb.insert(icon.argb.end(), {alpha ? p[3] : guchar(255), p[0], p[1], p[2]});
    }
  }
}

// Icons live in a private directory of the runtime directory while the program runs, for
// hosts that look icons up by name in the item's theme path.
std::optional<std::filesystem::path> make_icon_dir() {
  // mkdtemp writes the name it chose over the X's in this buffer, so the string must be writable
  // and the path is built from it afterwards.
  std::string tmpl =
      (std::filesystem::path(g_get_user_runtime_dir()) / "vantrelo-tray-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return std::nullopt;  // mkdtemp makes it 0700
  return std::filesystem::path(tmpl);
}

// The error_code overload keeps a failed removal from throwing out of the exit hook; what fails to
// go is left behind.
void remove_icon_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// One picture in two forms: the pixbuf for the fallback icon and the ARGB bytes for the bus item.
// Without a decodable image the pixbuf is null and the bytes are empty.
struct IconArt {
  GdkPixbuf* pixbuf = nullptr;
  StatusNotifierIcon item_icon;
};

// The tray icon "main": one per process, GUI thread only.
struct TrayIcon {
  AppState* app = nullptr;
  std::unique_ptr<TrayMenu> menu;
  IconArt idle, active;
  std::filesystem::path icon_dir;
  std::string idle_name, active_name;
  GDBusConnection* bus = nullptr;
  std::unique_ptr<StatusNotifierItem> item;
  // Once made it is kept and only hidden while a watcher holds the item, so both can exist
  // together.
  std::unique_ptr<FallbackStatusIcon> fallback;
  // Keeps the "not shown" message to one log line per run, however often watchers come and go.
  bool said_no_tray = false;
  bool item_held = false;
  // The last tooltip and state, kept so that a fallback icon made later starts with what is
  // current.
  std::string tooltip;
  bool active_shown = false;

  void load_art() {
    for (bool is_active : {false, true}) {
      IconArt& art = is_active ? active : idle;
      std::optional<std::string> png = tray_icon_image(is_active);
      if (!png) continue;
      art.pixbuf = decode_png(*png);
      if (art.pixbuf) fill_argb(art.pixbuf, art.item_icon);
    }
  }

  // The folder of named icons is made only when a watcher is there to show our item (the
  // XEmbed icon and the pixmaps need none), once per run, and removed at the exit.
  void give_named_icons(StatusNotifierItem& target) {
    // An empty path means no folder yet. If making it fails the path stays empty, so the next
    // registration tries again and meanwhile the item keeps its pixmaps.
    if (icon_dir.empty()) {
      auto dir = make_icon_dir();
      if (!dir) return;
      icon_dir = *dir;
      // Registered before the files are written, so the folder is removed even when a write fails.
      // The path is captured by copy and does not depend on this object.
      shell::add_exit_hook([dir = *dir] { remove_icon_dir(dir); });
      for (bool is_active : {false, true}) {
        std::optional<std::string> png = tray_icon_image(is_active);
        const char* name = is_active ? kActiveIconName : kIdleIconName;
        // A name is set only once its file is written, so hosts are not sent to look for an icon
        // that is not there.
        if (png && write_file_atomically(icon_dir / (std::string(name) + ".png"), *png).ok())
          (is_active ? active_name : idle_name) = name;
      }
    }
    target.set_named_icons(icon_dir.string(), idle_name, active_name);
  }

  void show(std::string new_tooltip, bool is_active) {
    tooltip = std::move(new_tooltip);
    active_shown = is_active;
    if (item) item->show(tooltip, active_shown);
    if (fallback) fallback->show(tooltip, active_shown);
  }

  // Whether anything shows the icon: the watcher's host our item, or a tray the XEmbed icon.
  void note_shown() {
    bool shown = item_held || (fallback && fallback->embedded());
    app->tray_shown = shown;
  }

  // The fallback is switched before note_shown(), which asks it whether it is embedded.
  void on_watcher(bool held) {
    item_held = held;
    use_fallback(!held);
    note_shown();
  }

  // The XEmbed icon stands in while no StatusNotifierWatcher holds our item.
  void use_fallback(bool on) {
    if (!on) {
      if (fallback) fallback->set_visible(false);
      return;
    }
    // Made on first need. The callbacks capture this, which holds because build_tray() never frees
    // the TrayIcon.
    if (!fallback && status_icon_supported()) {
      FallbackStatusIcon::Options options;
      options.idle_icon = idle.pixbuf;
      options.active_icon = active.pixbuf;
      options.title = "Vantrelo";
      options.on_icon_event = [this](const TrayIconEvent& e) { on_tray_icon_event(*app, e); };
      options.make_menu = [this] { return menu->make_gtk_menu(); };
      options.on_embedded = [this](bool) { note_shown(); };
      fallback = std::make_unique<FallbackStatusIcon>(std::move(options));
      fallback->show(tooltip, active_shown);
    }
    if (fallback) fallback->set_visible(true);
    if (!said_no_tray && !xembed_tray_present()) {
      said_no_tray = true;
      log_line(
          "[tray] neither a StatusNotifierWatcher on the session bus nor a system tray on the "
          "display: the tray icon is not shown");
    }
  }
};

// Null until build_tray() is done, so it also serves as the mark that a tray exists.
TrayIcon*& tray_icon() {
  static TrayIcon* icon = nullptr;
  return icon;
}

}  // namespace

// Tries the asset's path with a leading slash and then without. The decoding is only a test: the
// pixbuf is dropped and the original PNG bytes are returned, ready to be written to a file.
std::optional<std::string> tray_icon_image(bool active) {
  std::string_view asset = active ? kTrayActiveIconAsset : kTrayIdleIconAsset;
  std::optional<AssetView> view = cached_asset(asset_table(), "/" + std::string(asset));
  if (!view) view = cached_asset(asset_table(), asset);
  if (!view) return std::nullopt;
  GdkPixbuf* pixbuf = decode_png(view->body);
  if (!pixbuf) return std::nullopt;
  g_object_unref(pixbuf);
  return std::string(view->body);
}

Result<std::shared_ptr<TrayHandles>> build_tray(AppState& app) {
  return shell::call_on_gui([&app]() -> Result<std::shared_ptr<TrayHandles>> {
    if (tray_icon()) return fail("the tray is already built");
    auto icon = std::make_unique<TrayIcon>();
    TrayIcon* t = icon.get();
    t->app = &app;
    std::vector<std::string> shortcuts;
    {
      // The list is copied in its own scope so that desktop_lock is not held during the menu and
      // bus work below.
      std::lock_guard lock(app.desktop_lock);
      shortcuts = app.desktop.shortcuts;
    }
    t->menu = std::make_unique<TrayMenu>(
        [t](std::string_view id) { on_tray_menu_event(*t->app, id); }, std::move(shortcuts));
    auto handles = std::make_shared<TrayHandles>();
    // Borrowed pointers: the menu's root keeps these items alive, and the menu lives as long as
    // the TrayIcon.
    handles->status_item = t->menu->status_item();
    handles->end_item = t->menu->end_item();
    t->load_art();
    // The three false values match the defaults in TrayHandles, so the first tooltip agrees with
    // the state that later changes are compared with.
    t->tooltip = tray_tooltip_text(tray_status(false, false, false).text);

    GError* error = nullptr;
    t->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (t->bus) {
      // The menu is served before the item exists, because the item gives hosts the menu's path.
      t->menu->export_on_bus();
      StatusNotifierItem::Options options;
      options.bus = t->bus;
      options.id = "vantrelo";
      options.title = "Vantrelo";
      options.idle_icon = t->idle.item_icon;
      options.active_icon = t->active.item_icon;
      options.menu_path = kTrayMenuPath;
      options.tooltip = t->tooltip;
      // Activate does not tell press from release, so it is passed on as a released left click,
      // the one event that acts.
      options.on_activate = [t] {
        on_tray_icon_event(
            *t->app, {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, KeyState::Released});
      };
      options.on_watcher = [t](bool held) { t->on_watcher(held); };
      options.before_register = [t](StatusNotifierItem& item) { t->give_named_icons(item); };
      auto item = StatusNotifierItem::create(std::move(options));
      if (item)
        t->item = std::move(*item);
      else
        log_line("[tray] " + item.error());
    } else {
      log_line(std::string("[tray] no session bus: ") + error->message);
      g_error_free(error);
    }
    // Without an item no watcher callback will ever come, so the fallback is turned on here. With
    // an item, on_watcher() decides.
    if (!t->item) t->use_fallback(true);
    t->note_shown();
    // Ownership ends here and nothing deletes the icon, which keeps the raw t in the callbacks
    // valid.
    tray_icon() = icon.release();
    return handles;
  });
}

namespace {

// Changes what the handles hold under their lock and shows the result when it changed; the
// updates reach the GUI thread in the order they were made.
template <class Change>
void update_tray(AppState& app, Change change) {
  // Held until the update is posted: if it were released earlier, two threads could post in the
  // opposite order to their changes and leave the older state showing. recording_lock is taken
  // inside it, so code that needs both must keep that order.
  std::lock_guard tray_lock(app.tray_lock);
  std::shared_ptr<TrayHandles> handles = app.tray;
  if (!handles) return;
  TrayStatus status;
  {
    std::lock_guard rec(handles->recording_lock);
    // The change returns false when nothing differs, and then nothing is posted.
    if (!change(*handles)) return;
    status = tray_status(handles->listening, handles->mic, handles->session);
  }
  // The menu and the icon are touched on the GUI thread only; the updates keep their order there.
  shell::post_to_gui([handles, status] {
    if (handles->status_item)
      dbusmenu_menuitem_property_set(handles->status_item, DBUSMENU_MENUITEM_PROP_LABEL,
                                     std::string(status.text).c_str());
    if (handles->end_item)
      dbusmenu_menuitem_property_set_bool(handles->end_item, DBUSMENU_MENUITEM_PROP_ENABLED,
                                          status.end_enabled);
    if (TrayIcon* icon = tray_icon())
      icon->show(tray_tooltip_text(status.text), status.active_icon);
  });
}

}  // namespace

void set_tray_recording_state(AppState& app, bool listening, bool mic) {
  update_tray(app, [&](TrayHandles& h) {
    if (h.listening == listening && h.mic == mic) return false;
    h.listening = listening;
    h.mic = mic;
    return true;
  });
}

void set_tray_session_active(AppState& app, bool active) {
  update_tray(app, [&](TrayHandles& h) {
    if (h.session == active) return false;
    h.session = active;
    return true;
  });
}

namespace {

// What acts on a session's bar. Outside a session there is no bar to act on: the bar of one
// that ended would otherwise record, send sound or come back for a session that is over.
bool acts_on_the_session(TrayEffect effect) {
  // EndSession, OpenSetup and Quit are not listed and so work without a session.
  return effect == TrayEffect::PushToOverlay || effect == TrayEffect::TypingMode ||
         effect == TrayEffect::ToggleOverlay || effect == TrayEffect::Capture;
}

}  // namespace

// Every path except Quit ends by refreshing the cursor masking, also for an action without an
// effect.
void run_tray_action(AppState& app, std::string_view action) {
  TrayActionPlan plan = tray_action_plan(action);
  if (acts_on_the_session(plan.effect) && !app.session_active.load()) {
    // Where a session starts.
    log_line("[tray] \"" + std::string(action) +
             "\" outside a session: the setup window is shown instead");
    (void)open_setup_window(app);
    refresh_cursor_masking(app);
    return;
  }
  switch (plan.effect) {
    case TrayEffect::PushToOverlay:
      emit_to_window(app, kOverlayLabel, plan.event, nullptr);
      break;
    case TrayEffect::EndSession:
      // Whatever became of the bar's page, the user can end the session.
      emit_to_window_or(app, kOverlayLabel, plan.event, nullptr, [&app] {
        if (app.end_session_natively) app.end_session_natively();
      });
      break;
    case TrayEffect::TypingMode:
      enter_typing_mode(app);
      break;
    case TrayEffect::ToggleOverlay:
      toggle_overlay(app);
      break;
    case TrayEffect::OpenSetup:
      (void)open_setup_window(app);
      break;
    case TrayEffect::Capture: {
      // The overlay gets the "capturing" text first; the capture itself then runs in the pool so
      // that the caller does not wait for it.
      emit_to_window(app, kOverlayLabel, plan.event, Json(std::string(kCapturingScreenText)));
      // The copy of the shared pointer keeps the sink alive until the pool task is done. Without a
      // sink no capture starts.
      std::shared_ptr<EventSink> events = app.events;
      if (events) shell::run_in_pool([events] { capture_to_overlay(*events); });
      break;
    }
    case TrayEffect::Quit:
      quit_app(app);
      return;
    case TrayEffect::Nothing:
      break;
  }
  refresh_cursor_masking(app);
}

void on_tray_menu_event(AppState& app, std::string_view item_id) { run_tray_action(app, item_id); }

void on_tray_icon_event(AppState& app, const TrayIconEvent& event) {
  if (!tray_icon_event_acts(event)) return;
  // Goes by whether the overlay window exists, not by session_active as run_tray_action() does.
  if (shell::window_exists(kOverlayLabel)) {
    toggle_overlay(app);
  } else {
    (void)open_setup_window(app);
  }
  refresh_cursor_masking(app);
}

}  // namespace vantrelo
