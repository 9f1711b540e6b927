#include "windows/windows.hpp"

#include <chrono>
#include <string>

#include "app/app_state.hpp"
#include "app/lifecycle.hpp"
#include "config/config_store.hpp"
#include "context/app_context.hpp"
#include "shell/shell.hpp"
#include "shell/tasks.hpp"
#include "util/log.hpp"

namespace vantrelo {
namespace {

constexpr std::chrono::milliseconds kRefocusDelay{250};

void on_setup_window_event(AppState& app, const shell::WindowEvent& event) {
  // The desktop's close (a window manager's key) does what the page's Close does.
  if (event.kind == shell::WindowEvent::Kind::CloseRequested) {
    close_window_or_quit(app, kSetupLabel);
    return;
  }
  if (event.kind != shell::WindowEvent::Kind::Moved) return;
  if (!shell::window_exists(kSetupLabel)) return;
  double scale = shell::window_scale_factor(kSetupLabel).value_or(1);
  if (!(scale > 0)) scale = 1;
  Json bounds{{"x", event.position.x / scale}, {"y", event.position.y / scale}};
  // The write holds the store itself, not the state it may outlive.
  app.setup_bounds_save.submit([config = app.config, bounds = std::move(bounds)] {
    set_config_value(*config, "setupBounds", bounds);
  });
}

void on_overlay_window_event(AppState& app, const shell::WindowEvent& event) {
  if (event.kind == shell::WindowEvent::Kind::CloseRequested) {
    // The desktop's close (a window manager's key, say) keeps the bar's page and its session:
    // it hides the bar as its own button does.
    hide_leaving_a_way_back(app, kOverlayLabel);
    refresh_cursor_masking(app);
    return;
  }
  if (shell::window_exists(kOverlayLabel)) {
    bool capturing;
    {
      std::lock_guard lock(app.region_capture_bounds_lock);
      capturing = app.region_capture_bounds.has_value() || app.region_returning;
    }
    if (!capturing) save_overlay_bounds(app);
  }
  refresh_cursor_masking(app);
}

shell::WindowSpec base_spec(std::string_view label, std::string_view page,
                            const WindowPlacement& placement) {
  shell::WindowSpec desc;
  desc.label = std::string(label);
  desc.page = std::string(page);
  desc.title = std::string(kWindowTitle);
  desc.size = {placement.width, placement.height};
  desc.decorations = false;
  desc.transparent = true;
  desc.skip_taskbar = true;
  if (placement.x && placement.y) desc.position = shell::Point{*placement.x, *placement.y};
  return desc;
}

}  // namespace

void emit_to_window(AppState& app, std::string_view label, std::string_view event,
                    const Json& payload) {
  if (app.events) app.events->emit(label, event, payload);
}

void emit_to_window_or(AppState& app, std::string_view label, std::string_view event,
                       const Json& payload, std::function<void()> undelivered) {
  if (app.events)
    app.events->emit_or(label, event, payload, std::move(undelivered));
  else if (undelivered)
    undelivered();
}

void WindowEventSink::emit(std::string_view window, std::string_view event, const Json& payload) {
  shell::emit(window, event, payload);
}

void WindowEventSink::emit_or(std::string_view window, std::string_view event, const Json& payload,
                              std::function<void()> undelivered) {
  shell::emit_or(window, event, payload, std::move(undelivered));
}

std::optional<MonitorRect> monitor_logical_rect(std::optional<std::string_view> label) {
  std::optional<shell::MonitorInfo> monitor;
  if (label) monitor = shell::window_monitor(*label);
  if (!monitor) monitor = shell::primary_monitor();
  if (!monitor) return std::nullopt;
  return logical_monitor_rect(monitor->position.x, monitor->position.y, monitor->size.width,
                              monitor->size.height, monitor->scale);
}

bool open_setup_window(AppState& app) {
  WindowPlacement placement = setup_window_placement(get_config_value(*app.config, "setupBounds"),
                                                     monitor_logical_rect(std::nullopt));
  shell::WindowSpec desc = base_spec(kSetupLabel, kSetupPage, placement);
  // The equal minimum and maximum keep the size fixed.
  desc.min_size = desc.size;
  desc.max_size = desc.size;
  desc.keep_on_close = true;
  // Looked up and built in one step, so two callers at once both get the one window.
  auto created = shell::get_or_create_window(desc);
  if (!created) {
    log_line("[windows] setup: " + created.error());
    return false;
  }
  bring_window_to_front(kSetupLabel);
  if (*created)
    shell::set_window_event_handler(
        kSetupLabel, [&app](const shell::WindowEvent& e) { on_setup_window_event(app, e); });
  return true;
}

std::optional<OverlayOpened> open_overlay_window(AppState& app) {
  WindowPlacement placement = overlay_window_placement(
      get_config_value(*app.config, "overlayBounds"), monitor_logical_rect(std::nullopt));
  shell::WindowSpec desc = base_spec(kOverlayLabel, kOverlayPage, placement);
  desc.min_size = shell::Size{OVERLAY_MIN_WIDTH, OVERLAY_BAR_HEIGHT};
  desc.always_on_top = true;
  desc.overlay_layer = true;
  desc.keep_on_close = true;
  desc.focus_on_show = false;
  auto created = shell::get_or_create_window(desc);
  if (!created) {
    log_line("[windows] overlay: " + created.error());
    return std::nullopt;
  }
  if (!*created) {
    // It may have been minimised where no tray leads back to it.
    shell::unminimize_window(kOverlayLabel);
    shell::show_window(kOverlayLabel);
    shell::set_always_on_top(kOverlayLabel, true);
    return OverlayOpened{false};
  }
  shell::set_window_event_handler(
      kOverlayLabel, [&app](const shell::WindowEvent& e) { on_overlay_window_event(app, e); });
  return OverlayOpened{true};
}

void toggle_overlay(AppState& app) {
  if (!app.session_active.load()) {
    open_setup_window(app);
    refresh_cursor_masking(app);
    return;
  }
  if (!shell::window_exists(kOverlayLabel)) {
    refresh_cursor_masking(app);
    return;
  }
  std::optional<bool> visible = shell::is_window_visible(kOverlayLabel);
  bool hide = false;
  if (visible && *visible) {
    std::optional<bool> minimized = shell::is_window_minimized(kOverlayLabel);
    hide = !minimized || !*minimized;
  }
  if (hide) {
    hide_leaving_a_way_back(app, kOverlayLabel);
  } else {
    show_overlay(app);
  }
  refresh_cursor_masking(app);
}

void show_overlay(AppState&) {
  shell::unminimize_window(kOverlayLabel);
  shell::show_window(kOverlayLabel);
  shell::set_always_on_top(kOverlayLabel, true);
  shell::raise_window(kOverlayLabel);
}

void bring_forward_for_launch(AppState& app, const std::string& activation_token) {
  // During a session the bar is what the user comes back to (hidden or minimised it may have
  // no other way back on this desktop); the setup window would only say that a session runs.
  if (app.session_active.load() && shell::window_exists(kOverlayLabel)) {
    shell::set_always_on_top(kOverlayLabel, true);
    // The bar comes forward without the keyboard where the desktop allows it; the composer
    // click takes it.
    shell::present_window(kOverlayLabel, activation_token, false);
    return;
  }
  const bool existed = shell::window_exists(kSetupLabel);
  open_setup_window(app);
  // A window just built comes forward as new windows do; the token still helps it there.
  if (existed || !activation_token.empty())
    shell::present_window(kSetupLabel, activation_token, true);
}

void hide_leaving_a_way_back(AppState& app, std::string_view label) {
  if (app.tray_shown.load())
    shell::hide_window(label);
  else
    shell::minimize_window_to_taskbar(label);
}

void minimize_leaving_a_way_back(AppState& app, std::string_view label) {
  if (app.tray_shown.load())
    shell::minimize_window(label);
  else
    shell::minimize_window_to_taskbar(label);
}

void close_window_or_quit(AppState& app, std::string_view label) {
  Json minimize = get_config_value(*app.config, "minimizeToTray");
  bool to_tray = minimize.is_boolean() && minimize.get<bool>();
  // Without a tray icon, a setup window closed outside a session would leave nothing on screen
  // and a program running out of reach: the close quits. During a session the bar stays.
  if (!to_tray || (!app.tray_shown.load() && label == kSetupLabel && !app.session_active.load())) {
    quit_app(app);
    return;
  }
  hide_leaving_a_way_back(app, label);
  refresh_cursor_masking(app);
}

void close_setup_window(AppState&) { shell::close_window(kSetupLabel); }

void bring_window_to_front(std::string_view label) {
  shell::unminimize_window(label);
  shell::show_window(label);
  shell::set_always_on_top(label, true);
  shell::focus_window(label);
  std::string l(label);
  shell::run_after(kRefocusDelay, [l] { refocus_after_delay(l); });
}

void refocus_after_delay(std::string_view label) {
  // A hide or close that came after the raise (a page closed at once, or the raise itself came
  // late on a busy machine) stands: focusing again would show the window.
  shell::focus_window_if_shown(label);
  shell::set_always_on_top(label, false);
}

void save_overlay_bounds(AppState& app) {
  auto position = shell::window_outer_position(kOverlayLabel);
  auto size = shell::window_inner_size(kOverlayLabel);
  auto scale = shell::window_scale_factor(kOverlayLabel);
  if (!position || !size || !scale) return;
  double panel, shift;
  {
    std::lock_guard lock(app.transcript_panel_width_lock);
    panel = app.transcript_panel_width;
    shift = app.transcript_panel_shift;
  }
  // Taken now, written once the moves settle.
  OverlayBoundsToSave save =
      overlay_bounds_to_save(position->x, position->y, size->width, size->height, *scale, panel,
                             shift, app.panel_expanded.load());
  app.overlay_bounds_save.submit([config = app.config, save = std::move(save)] {
    set_config_value(*config, "overlayBounds", save.overlay_bounds);
    if (save.expanded_height)
      set_config_value(*config, "overlayExpandedHeight", *save.expanded_height);
  });
}

void refresh_cursor_masking(AppState& app) {
  Json hide = app.config ? get_config_value(*app.config, "hideCursorInShare") : Json();
  bool native = hide.is_boolean() ? !hide.get<bool>() : false;
  std::lock_guard lock(app.cursor_flags_lock);
  auto& flags = app.cursor_flags;
  if (flags && !flags->masked && flags->native == native) return;
  flags = CursorFlags{false, native};
  emit_to_window(app, kOverlayLabel, "vantrelo:cursorMasked", false);
  emit_to_window(app, kOverlayLabel, "vantrelo:cursorNative", native);
}

void cursor_refresh_task(AppState& app) {
  shell::run_every(kCursorRefreshInterval, [&app] { refresh_cursor_masking(app); });
}

}  // namespace vantrelo
