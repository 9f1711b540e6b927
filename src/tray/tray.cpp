#include "tray/tray.hpp"

#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>

#include "capture/capture.hpp"
#include "context/asset_table.hpp"
#include "fsio/atomic_write.hpp"
#include "main/app.hpp"
#include "main/app_state.hpp"
#include "shell/shell.hpp"
#include "shell/tasks.hpp"
#include "windows/layout.hpp"
#include "windows/windows.hpp"

namespace vantrelo {

namespace {

// The few indicator calls we use, looked up at run time.
struct Indicator {
  using New = void* (*)(const char*, const char*, int);
  using SetStatus = void (*)(void*, int);
  using SetMenu = void (*)(void*, GtkMenu*);
  using SetIconFull = void (*)(void*, const char*, const char*);
  using SetThemePath = void (*)(void*, const char*);
  using SetTitle = void (*)(void*, const char*);

  void* lib = nullptr;
  New make = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetIconFull set_icon_full = nullptr;
  SetThemePath set_theme_path = nullptr;
  SetTitle set_title = nullptr;

  bool load(std::string* error) {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    if (!lib) {
      *error = "no tray library: libayatana-appindicator3 and libappindicator3 are not installed";
      return false;
    }
    make = reinterpret_cast<New>(dlsym(lib, "app_indicator_new"));
    set_status = reinterpret_cast<SetStatus>(dlsym(lib, "app_indicator_set_status"));
    set_menu = reinterpret_cast<SetMenu>(dlsym(lib, "app_indicator_set_menu"));
    set_icon_full = reinterpret_cast<SetIconFull>(dlsym(lib, "app_indicator_set_icon_full"));
    set_theme_path =
        reinterpret_cast<SetThemePath>(dlsym(lib, "app_indicator_set_icon_theme_path"));
    set_title = reinterpret_cast<SetTitle>(dlsym(lib, "app_indicator_set_title"));
    if (!make || !set_status || !set_menu || !set_icon_full || !set_theme_path || !set_title) {
      *error = "the tray library lacks the indicator calls";
      return false;
    }
    return true;
  }
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr const char* kActiveIconName = "vantrelo-tray-active";
constexpr const char* kIdleIconName = "vantrelo-tray-idle";

// The tray icon "main": one per process, GUI thread only.
struct TrayIcon {
  Indicator api;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_dir;
  bool has_active = false, has_idle = false;
  std::string tooltip;
  bool active = false;
};

TrayIcon*& tray_icon() {
  static TrayIcon* icon = nullptr;
  return icon;
}

std::string icon_path(const TrayIcon& t, bool active) {
  if (active ? !t.has_active : !t.has_idle) return "";
  return (t.icon_dir / (std::string(active ? kActiveIconName : kIdleIconName) + ".png")).string();
}

void show_icon(TrayIcon& t, bool active, const std::string& tooltip) {
  t.active = active;
  t.tooltip = tooltip;
  bool has = active ? t.has_active : t.has_idle;
  // The description is what screen readers announce; indicators have no tooltip of their own.
  t.api.set_icon_full(t.indicator, has ? (active ? kActiveIconName : kIdleIconName) : "",
                      tooltip.c_str());
}

// Icons live in a private directory of the runtime directory while the program runs.
std::optional<std::filesystem::path> make_icon_dir() {
  std::string tmpl =
      (std::filesystem::path(g_get_user_runtime_dir()) / "vantrelo-tray-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return std::nullopt;  // mkdtemp makes it 0700
  return std::filesystem::path(tmpl);
}

void remove_icon_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void set_item_accelerator(GtkWidget* item, std::string_view accelerator) {
  if (accelerator.empty()) return;
  // "CmdOrCtrl+Shift+X": Control and Shift with the letter.
  char letter = accelerator.back();
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (GTK_IS_ACCEL_LABEL(label))
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label),
                              gdk_unicode_to_keyval(static_cast<guint32>(letter)),
                              static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
}

struct ItemData {
  AppState* app;
  std::string id;
};

}  // namespace

std::optional<std::string> tray_icon_image(bool active) {
  std::string_view asset = active ? kTrayActiveIconAsset : kTrayIdleIconAsset;
  std::optional<AssetView> view = cached_asset(asset_table(), "/" + std::string(asset));
  if (!view) view = cached_asset(asset_table(), asset);
  if (!view) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(view->body.data()),
                                    view->body.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr) && gdk_pixbuf_loader_get_pixbuf(loader);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (!ok) return std::nullopt;
  return std::string(view->body);
}

Result<std::shared_ptr<TrayHandles>> build_tray(AppState& app) {
  return shell::call_on_gui([&app]() -> Result<std::shared_ptr<TrayHandles>> {
    if (tray_icon()) return fail("the tray is already built");
    auto handles = std::make_shared<TrayHandles>();
    GtkWidget* menu = gtk_menu_new();
    for (const TrayMenuEntry& entry : tray_menu_entries()) {
      GtkWidget* item;
      if (entry.separator()) {
        item = gtk_separator_menu_item_new();
      } else {
        item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
        gtk_widget_set_sensitive(item, entry.enabled);
        set_item_accelerator(item, entry.accelerator);
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* d = static_cast<ItemData*>(data);
              on_tray_menu_event(*d->app, d->id);
            }),
            new ItemData{&app, std::string(entry.id)},
            +[](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
            GConnectFlags(0));
        if (entry.id == "status") handles->status_item = item;
        if (entry.id == "end") handles->end_item = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    auto icon = std::make_unique<TrayIcon>();
    std::string error;
    if (!icon->api.load(&error)) {
      gtk_widget_destroy(menu);
      return fail(error);
    }
    if (auto dir = make_icon_dir()) {
      icon->icon_dir = *dir;
      for (bool active : {true, false}) {
        auto png = tray_icon_image(active);
        if (!png) continue;
        auto path =
            icon->icon_dir / (std::string(active ? kActiveIconName : kIdleIconName) + ".png");
        bool written = write_file_atomically(path, *png).ok();
        (active ? icon->has_active : icon->has_idle) = written;
      }
      shell::add_exit_hook([dir = *dir] { remove_icon_dir(dir); });
    }
    icon->menu = menu;
    icon->indicator =
        icon->api.make("vantrelo", icon->has_idle ? kIdleIconName : "", kCategoryApplicationStatus);
    if (!icon->indicator) {
      gtk_widget_destroy(menu);
      if (!icon->icon_dir.empty()) remove_icon_dir(icon->icon_dir);
      return fail("the tray icon could not be created");
    }
    if (!icon->icon_dir.empty()) icon->api.set_theme_path(icon->indicator, icon->icon_dir.c_str());
    icon->api.set_title(icon->indicator, "Vantrelo");
    show_icon(*icon, false, tray_tooltip_text(tray_status(false, false).text));
    icon->api.set_menu(icon->indicator, GTK_MENU(menu));
    icon->api.set_status(icon->indicator, kStatusActive);
    tray_icon() = icon.release();
    return handles;
  });
}

void set_tray_recording_state(AppState& app, bool listening, bool mic) {
  std::lock_guard tray_lock(app.tray_lock);
  std::shared_ptr<TrayHandles> handles = app.tray;
  if (!handles) return;
  {
    std::lock_guard rec(handles->recording_lock);
    if (handles->listening == listening && handles->mic == mic) return;
    handles->listening = listening;
    handles->mic = mic;
  }
  TrayStatus status = tray_status(listening, mic);
  // GTK is touched on the GUI thread only; the updates keep their order there.
  shell::post_to_gui([handles, status] {
    if (handles->status_item)
      gtk_menu_item_set_label(GTK_MENU_ITEM(handles->status_item),
                              std::string(status.text).c_str());
    if (handles->end_item)
      gtk_widget_set_sensitive(GTK_WIDGET(handles->end_item), status.end_enabled);
    if (TrayIcon* icon = tray_icon())
      show_icon(*icon, status.active_icon, tray_tooltip_text(status.text));
  });
}

void run_tray_action(AppState& app, std::string_view action) {
  TrayActionPlan plan = tray_action_plan(action);
  switch (plan.effect) {
    case TrayEffect::PushToOverlay:
      emit_to_window(app, kOverlayLabel, plan.event, nullptr);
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
      emit_to_window(app, kOverlayLabel, plan.event, Json(std::string(kCapturingScreenText)));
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
  if (shell::window_exists(kOverlayLabel)) {
    toggle_overlay(app);
  } else {
    (void)open_setup_window(app);
  }
  refresh_cursor_masking(app);
}

std::optional<TrayShown> tray_shown(AppState& app) {
  std::shared_ptr<TrayHandles> handles;
  {
    std::lock_guard lock(app.tray_lock);
    handles = app.tray;
  }
  if (!handles) return std::nullopt;
  return shell::call_on_gui([handles] {
    TrayShown shown;
    if (handles->status_item)
      shown.status_text = gtk_menu_item_get_label(GTK_MENU_ITEM(handles->status_item));
    if (handles->end_item)
      shown.end_enabled = gtk_widget_get_sensitive(GTK_WIDGET(handles->end_item));
    if (TrayIcon* icon = tray_icon()) {
      shown.tooltip = icon->tooltip;
      shown.active_icon = icon->active;
      shown.icon_path = icon_path(*icon, icon->active);
    }
    return shown;
  });
}

}  // namespace vantrelo
