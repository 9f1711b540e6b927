#include "windows/layout.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "config/config_store.hpp"
#include "shell/tasks.hpp"
#include "util/log.hpp"
#include "windows/windows.hpp"

namespace vantrelo {

WindowRect clamp_to_monitor(WindowRect r, const std::optional<MonitorRect>& m) {
  if (!m) return r;
  r.width = std::min(r.width, m->width);
  r.height = std::min(r.height, m->height);
  r.x = std::min(std::max(r.x, m->x), m->x + m->width - r.width);
  r.y = std::min(std::max(r.y, m->y), m->y + m->height - r.height);
  return r;
}

shell::Size setup_stage_size(std::string_view stage) {
  if (stage == "gate") return {kSetupGateWidth, kSetupGateHeight};
  return {SETUP_WINDOW_WIDTH, SETUP_WINDOW_HEIGHT};
}

std::optional<shell::Size> setup_stage_resize(std::string_view stage,
                                              const std::optional<MonitorRect>& monitor,
                                              std::optional<double> scale,
                                              std::optional<shell::Size> physical_inner) {
  shell::Size wanted = setup_stage_size(stage);
  if (monitor) {
    wanted.width = std::min(wanted.width, monitor->width);
    wanted.height = std::min(wanted.height, monitor->height);
  }
  double s = scale.value_or(1);
  if (physical_inner && std::abs(physical_inner->width / s - wanted.width) < kSizeTolerance &&
      std::abs(physical_inner->height / s - wanted.height) < kSizeTolerance)
    return std::nullopt;
  return wanted;
}

shell::Point centred_position(shell::Size size, const MonitorRect& monitor) {
  return {monitor.x + (monitor.width - size.width) / 2,
          monitor.y + (monitor.height - size.height) / 2};
}

double overlay_target_height(bool expanded, const Json& setting) {
  if (!expanded) return OVERLAY_BAR_HEIGHT;
  if (setting.is_number() && setting.get<double>() > OVERLAY_BAR_HEIGHT)
    return setting.get<double>();
  return OVERLAY_EXPANDED_HEIGHT;
}

WindowRect overlay_expanded_rect(bool expanded, const Json& setting, shell::Point outer,
                                 shell::Size inner, double scale,
                                 const std::optional<MonitorRect>& monitor) {
  WindowRect r{outer.x / scale, outer.y / scale, inner.width / scale,
               overlay_target_height(expanded, setting)};
  return clamp_to_monitor(r, monitor);
}

std::optional<TranscriptPanelPlan> transcript_panel_plan(
    bool open, shell::Point outer, shell::Size inner, double scale, double current_panel_width,
    double current_shift, const std::optional<MonitorRect>& monitor) {
  double base = inner.width / scale - current_panel_width;
  double wanted = open ? base + TRANSCRIPT_PANEL_WIDTH : base;
  double x = outer.x / scale;
  // A window the user moved meanwhile keeps that move: the shift is given back from where it is.
  if (!open) x += current_shift;
  WindowRect r = clamp_to_monitor({x, outer.y / scale, wanted, inner.height / scale}, monitor);
  if (open && wanted > r.width + kSizeTolerance) return std::nullopt;
  if (!open) return TranscriptPanelPlan{r, 0, 0};
  return TranscriptPanelPlan{r, r.width - base, current_shift + (x - r.x)};
}

std::optional<WindowRect> parse_region_bounds(const Json& bounds) {
  auto x = json_number(bounds, "x"), y = json_number(bounds, "y"), w = json_number(bounds, "width"),
       h = json_number(bounds, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  return WindowRect{*x, *y, *w, *h};
}

namespace {

struct Geometry {
  shell::Point outer;
  shell::Size inner;
  double scale;
};

std::optional<Geometry> read_geometry(std::string_view label) {
  auto outer = shell::window_outer_position(label);
  auto inner = shell::window_inner_size(label);
  auto scale = shell::window_scale_factor(label);
  if (!outer || !inner || !scale || !(*scale > 0)) return std::nullopt;
  return Geometry{*outer, *inner, *scale};
}

// How long the GUI thread must have run after an ask of the overlay before the window's own
// size counts again (the window system may have kept another size). Until then the rectangle
// asked stands in for what the window reports: the window system applies a resize a little
// later, and a change built on the size shown meanwhile would undo the one before it. Counted
// on the GUI thread, not the clock: while that thread is busy elsewhere nothing is applied, and
// the short tail lets it handle the display's events that queued behind such a stall.
constexpr auto kResizeSettle = std::chrono::milliseconds(1000);
constexpr auto kResizeSettleTail = std::chrono::milliseconds(100);
// A burst of asks remembers at most this many rectangles.
constexpr std::size_t kRectsInFlight = 16;

WindowRect logical_rect(const Geometry& g) {
  return {g.outer.x / g.scale, g.outer.y / g.scale, g.inner.width / g.scale,
          g.inner.height / g.scale};
}

bool near(double a, double b) { return std::abs(a - b) < kSizeTolerance; }

// Whether asks of the overlay were in flight, noted before its geometry is read: a geometry
// read then may show a size on the way to them, however long the read took to be answered.
struct AskMark {
  std::uint64_t asks = 0;
  bool in_flight = false;
};

AskMark mark_asks(AppState& app) {
  std::lock_guard lock(app.transcript_panel_width_lock);
  return {app.overlay_asks, app.overlay_asks_settled->load() != app.overlay_asks};
}

// Under the layout lock.
bool asks_in_flight(const AppState& app, const AskMark& mark) {
  return app.overlay_requested_rect && (mark.in_flight || app.overlay_asks != mark.asks);
}

// Marks `ask` settled once the GUI thread has run for the settling time after it.
void settle_later(std::shared_ptr<std::atomic<std::uint64_t>> settled, std::uint64_t ask) {
  shell::run_after(kResizeSettle, [settled, ask] {
    shell::post_to_gui([settled, ask] {
      shell::run_after(kResizeSettleTail, [settled, ask] {
        shell::post_to_gui([settled, ask] {
          std::uint64_t seen = settled->load();
          while (seen < ask && !settled->compare_exchange_weak(seen, ask)) {
          }
        });
      });
    });
  });
}

// The overlay's geometry as the next change starts from: the rectangle last asked of it while
// the window still shows one it had on the way there, else what it reports. Its position and
// its size are told apart, since the window system may apply one before the other; one that
// matches nothing in flight was set by someone else (the user, the window system) and counts.
// Called under the layout lock; `mark` was taken before `reported` was read.
Geometry overlay_geometry_now(const AppState& app, const Geometry& reported, const AskMark& mark) {
  if (!asks_in_flight(app, mark)) return reported;
  const WindowRect shown = logical_rect(reported);
  const WindowRect& asked = *app.overlay_requested_rect;
  const double s = reported.scale;
  Geometry g{{asked.x * s, asked.y * s}, {asked.width * s, asked.height * s}, s};
  const auto& seen = app.overlay_rects_in_flight;
  if (std::none_of(seen.begin(), seen.end(),
                   [&](const WindowRect& r) { return near(r.x, shown.x) && near(r.y, shown.y); }))
    g.outer = reported.outer;
  if (std::none_of(seen.begin(), seen.end(), [&](const WindowRect& r) {
        return near(r.width, shown.width) && near(r.height, shown.height);
      }))
    g.inner = reported.inner;
  return g;
}

// Remembers `r` as asked of the overlay now; `shown` is what the window reported just before.
// Called under the layout lock; nothing here waits for the GUI thread.
void remember_overlay_rect(AppState& app, const WindowRect& r, const std::optional<Geometry>& shown,
                           const AskMark& mark) {
  auto& seen = app.overlay_rects_in_flight;
  // Only a window read after every ask settled shows none of them any more.
  if (!asks_in_flight(app, mark)) seen.clear();
  if (shown) seen.push_back(logical_rect(*shown));
  seen.push_back(r);
  if (seen.size() > kRectsInFlight) seen.erase(seen.begin(), seen.end() - kRectsInFlight);
  app.overlay_requested_rect = r;
  settle_later(app.overlay_asks_settled, ++app.overlay_asks);
}

void request_overlay_rect(AppState& app, const WindowRect& r, const Geometry& shown,
                          const AskMark& mark) {
  shell::set_window_size(kOverlayLabel, {r.width, r.height});
  shell::set_window_position(kOverlayLabel, {r.x, r.y});
  remember_overlay_rect(app, r, shown, mark);
}

void centre_window(std::string_view label, shell::Size size) {
  auto monitor = monitor_logical_rect(label);
  if (!monitor) return;
  shell::set_window_position(label, centred_position(size, *monitor));
}

}  // namespace

void apply_setup_stage(AppState&, std::string_view stage) {
  if (!shell::window_exists(kSetupLabel)) return;
  auto wanted = setup_stage_resize(stage, monitor_logical_rect(kSetupLabel),
                                   shell::window_scale_factor(kSetupLabel),
                                   shell::window_inner_size(kSetupLabel));
  if (!wanted) return;
  shell::set_window_min_size(kSetupLabel, std::nullopt);
  shell::set_window_max_size(kSetupLabel, std::nullopt);
  shell::set_window_size(kSetupLabel, *wanted);
  shell::set_window_min_size(kSetupLabel, *wanted);
  shell::set_window_max_size(kSetupLabel, *wanted);
  centre_window(kSetupLabel, *wanted);
  recenter_after_delay(kSetupLabel);
}

void recenter_after_delay(std::string_view label) {
  shell::run_after(kRecenterDelay, [l = std::string(label)] {
    auto inner = shell::window_inner_size(l);
    auto scale = shell::window_scale_factor(l);
    if (!inner || !scale || !(*scale > 0)) return;
    centre_window(l, {inner->width / *scale, inner->height / *scale});
  });
}

void set_overlay_expanded(AppState& app, bool expanded) {
  if (!shell::window_exists(kOverlayLabel)) return;
  app.panel_expanded = expanded;
  Json setting = app.config ? get_config_value(*app.config, "overlayExpandedHeight") : Json();
  const AskMark mark = mark_asks(app);
  auto reported = read_geometry(kOverlayLabel);
  if (!reported) return;
  // Every GUI query comes before the lock: the GUI thread takes it to save the overlay's bounds.
  auto monitor = monitor_logical_rect(kOverlayLabel);
  std::lock_guard lock(app.transcript_panel_width_lock);
  Geometry g = overlay_geometry_now(app, *reported, mark);
  request_overlay_rect(app,
                       overlay_expanded_rect(expanded, setting, g.outer, g.inner, g.scale, monitor),
                       *reported, mark);
}

bool set_transcript_panel_open(AppState& app, bool open) {
  if (!shell::window_exists(kOverlayLabel)) return false;
  const AskMark mark = mark_asks(app);
  auto reported = read_geometry(kOverlayLabel);
  if (!reported) return false;
  // Every GUI query comes before the lock: the GUI thread takes it to save the overlay's bounds.
  auto monitor = monitor_logical_rect(kOverlayLabel);
  std::lock_guard lock(app.transcript_panel_width_lock);
  Geometry g = overlay_geometry_now(app, *reported, mark);
  auto plan = transcript_panel_plan(open, g.outer, g.inner, g.scale, app.transcript_panel_width,
                                    app.transcript_panel_shift, monitor);
  if (!plan) return false;
  request_overlay_rect(app, plan->rect, *reported, mark);
  app.transcript_panel_width = plan->panel_width;
  app.transcript_panel_shift = plan->shift;
  return true;
}

namespace {

// The longest the overlay is given to leave the screen for a region's picture, the screen
// under it drawn again included: past it the picture is of the screen as it is.
constexpr std::chrono::seconds kOffScreenLimit{5};
// Where the desktop cannot show what lies under the overlay: the longest a selection, as it
// begins, waits for the programs under the bar to draw themselves again. What they have not
// drawn by then is blank in the picture the selection is made on.
constexpr std::chrono::milliseconds kRedrawLimit{1000};

// A picture taken with the overlay off the screen for the selection it covers the display
// for. While that selection is on, its end brings the overlay back (in its own place rather
// than over the display); for a selection ended meanwhile, the picture's end does. Made under
// the lock, after counting itself in `region_grabs`.
struct RegionGrab {
  AppState& app;
  std::uint64_t selection;
  ~RegionGrab() {
    bool back;
    {
      std::lock_guard lock(app.region_capture_bounds_lock);
      back = --app.region_grabs == 0 &&
             (!app.region_capture_bounds || app.region_selections != selection);
    }
    if (back) shell::bring_back_on_screen(kOverlayLabel);
  }
};

// The overlay over the region: its size pinned, above the other windows.
void cover_region(const WindowRect& region) {
  shell::Size size{region.width, region.height};
  // A tooltip of the bar would stay drawn over the display being selected on.
  shell::hide_tooltip(kOverlayLabel);
  shell::set_window_min_size(kOverlayLabel, std::nullopt);
  shell::set_window_resizable(kOverlayLabel, true);
  shell::set_window_position(kOverlayLabel, {region.x, region.y});
  shell::set_window_size(kOverlayLabel, size);
  // Not resizable while it covers the region. GTK would size a non-resizable window to at
  // least its default size, so equal minimum and maximum sizes pin it instead.
  shell::set_window_min_size(kOverlayLabel, size);
  shell::set_window_max_size(kOverlayLabel, size);
  shell::set_always_on_top(kOverlayLabel, true);
}

// The screen as the selection begins, taken with the overlay off it; null when it cannot be
// taken so.
std::shared_ptr<const FrozenScreen> freeze_screen() {
  const auto window = shell::x11_window_id(kOverlayLabel);
  if (!window) return nullptr;
  auto frozen = freeze_screen_under(
      *window, [] { return shell::take_off_screen_and_wait(kOverlayLabel, kOffScreenLimit); },
      kRedrawLimit);
  if (!frozen) {
    log_line("[capture] the screen could not be taken for the selection: " + frozen.error());
    return nullptr;
  }
  return std::make_shared<const FrozenScreen>(std::move(*frozen));
}

}  // namespace

void enter_region_capture(AppState& app, const Json& bounds) {
  if (!shell::window_exists(kOverlayLabel)) return;
  auto region = parse_region_bounds(bounds);
  if (!region) return;
  // Read before the locks, which the GUI thread takes on every move of the overlay.
  const AskMark mark = mark_asks(app);
  auto g = read_geometry(kOverlayLabel);
  if (g) {
    std::lock_guard lock(app.transcript_panel_width_lock);
    const Geometry shown = *g;
    g = overlay_geometry_now(app, shown, mark);
    remember_overlay_rect(app, *region, shown, mark);
  }
  std::uint64_t selection = 0;
  {
    std::lock_guard lock(app.region_capture_bounds_lock);
    if (!app.region_capture_bounds) {
      if (!g) return;
      app.region_capture_bounds = WindowRect{g->outer.x / g->scale, g->outer.y / g->scale,
                                             g->inner.width / g->scale, g->inner.height / g->scale};
      selection = ++app.region_selections;
    }
  }
  // A desktop that shows what lies under the overlay shows it while the user selects, and the
  // region is taken from the screen once the overlay is off it.
  if (!selection || shell::window_shows_through(kOverlayLabel).value_or(true)) {
    cover_region(*region);
    return;
  }
  // Elsewhere the user would select on black: the selection is made on the screen as it
  // stood, taken before the overlay covers it, shown under the selector and cut for the region.
  {
    std::lock_guard lock(app.region_capture_bounds_lock);
    ++app.region_grabs;
  }
  RegionGrab grab{app, selection};
  auto frozen = freeze_screen();
  // Made ready here, not under the lock, which the GUI thread takes.
  if (frozen)
    shell::set_window_backdrop(kOverlayLabel, frozen->image.width, frozen->image.height,
                               frozen->image.pixels);
  // Posted under the lock: an end of the selection meanwhile comes after all of it, or came
  // before, and then the picture goes again.
  std::lock_guard lock(app.region_capture_bounds_lock);
  if (!app.region_capture_bounds || app.region_selections != selection) {
    shell::clear_window_backdrop(kOverlayLabel);
    return;
  }
  app.region_frozen = frozen;
  cover_region(*region);
  // Where it was not off the screen for the picture, this leaves it as it is.
  shell::bring_back_on_screen(kOverlayLabel);
}

void exit_region_capture(AppState& app) {
  const bool window = shell::window_exists(kOverlayLabel);
  std::optional<WindowRect> held;
  bool grabbing;
  {
    std::lock_guard lock(app.region_capture_bounds_lock);
    // The picture of the screen is kept no longer than its selection, window or no window.
    app.region_frozen.reset();
    if (!window) return;
    held = std::exchange(app.region_capture_bounds, std::nullopt);
    grabbing = app.region_grabs > 0;
    if (held) app.region_returning = true;
  }
  if (!held) return;
  {
    // Read before the lock, which the GUI thread takes on every move of the overlay.
    const AskMark mark = mark_asks(app);
    auto shown = read_geometry(kOverlayLabel);
    std::lock_guard lock(app.transcript_panel_width_lock);
    remember_overlay_rect(app, *held, shown, mark);
  }
  // Given its own shape back off the screen: shown, the window manager would move and resize
  // it in steps, each reported as a place of the user's (the bar at the display's corner, or
  // its size). Off the screen already for the selection's picture, it stays so.
  shell::take_off_screen(kOverlayLabel);
  // Once it is off the screen: the bar shows none of the picture the selection was made on.
  shell::clear_window_backdrop(kOverlayLabel);
  // After the hide on the GUI thread, where the window's reports are handled: those before it
  // are of covering the display, and a hidden window reports nothing.
  shell::post_to_gui([&app] {
    std::lock_guard lock(app.region_capture_bounds_lock);
    app.region_returning = false;
  });
  shell::set_window_resizable(kOverlayLabel, true);
  shell::set_window_max_size(kOverlayLabel, std::nullopt);
  shell::set_window_min_size(kOverlayLabel, shell::Size{OVERLAY_MIN_WIDTH, OVERLAY_BAR_HEIGHT});
  shell::set_window_position(kOverlayLabel, {held->x, held->y});
  shell::set_window_size(kOverlayLabel, {held->width, held->height});
  // Back where it was; while a picture is still being taken, once that is done.
  if (!grabbing) shell::bring_back_on_screen(kOverlayLabel);
}

std::optional<Result<ScreenshotPayload>> capture_region_under_overlay(AppState& app,
                                                                      const CaptureRegion& region) {
  std::uint64_t selection;
  std::shared_ptr<const FrozenScreen> frozen;
  {
    std::lock_guard lock(app.region_capture_bounds_lock);
    if (!app.region_capture_bounds) return std::nullopt;
    ++app.region_grabs;
    selection = app.region_selections;
    frozen = app.region_frozen;
  }
  // However the picture ends.
  RegionGrab grab{app, selection};
  if (frozen) {
    // Cut from what the user saw while selecting: nothing waits for the programs under the
    // region, and the overlay leaves the display at once.
    shell::take_off_screen(kOverlayLabel);
    return cut_frozen_screen(*frozen, region);
  }
  return capture_screen_under(
      region, shell::x11_window_id(kOverlayLabel),
      [] { return shell::take_off_screen_and_wait(kOverlayLabel, kOffScreenLimit); },
      std::chrono::steady_clock::now() + kOffScreenLimit);
}

void enter_typing_mode(AppState& app) {
  if (!shell::window_exists(kOverlayLabel)) return;
  shell::set_window_focusable(kOverlayLabel, true);
  shell::show_window(kOverlayLabel);
  // Gives keyboard focus to the window and then to its web view.
  shell::focus_window(kOverlayLabel);
  emit_to_window(app, kOverlayLabel, "vantrelo:triggerFocusComposer", nullptr);
}

void exit_typing_mode(AppState&) {
  // Nothing to undo on this platform: the overlay keeps its focusability.
}

}  // namespace vantrelo
