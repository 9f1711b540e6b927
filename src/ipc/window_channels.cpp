// Window and desktop channels: the pages' title bars and layout changes, the primary display
// and links opened in the browser.
#include <cmath>

#include "app/app_state.hpp"
#include "app/lifecycle.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/replies.hpp"
#include "shell/shell.hpp"
#include "util/url.hpp"
#include "windows/layout.hpp"
#include "windows/windows.hpp"

namespace vantrelo {

namespace {

// JSON has no infinity or NaN. A scale of 0 would produce them in rect_json, 1920 / 0.0 being
// infinite and 0 / 0.0 not a number, and the page then gets null for that member.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(); }

// Divides physical pixels by the scale without rounding: a width of 3840 at scale 2 becomes 1920,
// and 1366 at 1.25 becomes 1092.8.
Json rect_json(shell::Point position, shell::Size size, double scale) {
  return Json{{"x", finite_or_null(position.x / scale)},
              {"y", finite_or_null(position.y / scale)},
              {"width", finite_or_null(size.width / scale)},
              {"height", finite_or_null(size.height / scale)}};
}

}  // namespace

// Display info of the primary monitor in logical pixels, or null without one.
Json primary_display_info() {
  auto monitor = shell::primary_monitor();
  if (!monitor) return Json();
  double s = monitor->scale;
  return Json{{"bounds", rect_json(monitor->position, monitor->size, s)},
              {"scaleFactor", finite_or_null(s)},
              {"workArea", rect_json(monitor->work_position, monitor->work_size, s)}};
}

// The normalised http(s) URL to open, or nullopt for any other text.
std::optional<std::string> external_url(const Json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : std::string();
  auto url = parse_http_url(text);
  // The scheme is tested here as well, so whatever else the parser might let through does not
  // reach the browser.
  if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
  // Returns the parsed URL written out again, not the page's text, so what is opened is exactly
  // what was checked.
  return url->serialize();
}

namespace {

// Runs `op` on the app and answers null.
template <class F>
ChannelHandler act(F op) {
  // `op` is captured by copy because the table calls the handler after add_window_channels has
  // returned; a reference would dangle by then.
  return [op](CallContext& call) -> Json {
    op(*call.app, call);
    return Json();
  };
}

}  // namespace

void add_window_channels(ChannelTable& table) {
  table.add("vantrelo:hide", act([](AppState& app, CallContext& call) {
              // The calling window is the one hidden. The cursor masking is refreshed afterwards,
              // once the change of windows has been requested; minimising keeps the same order.
              hide_leaving_a_way_back(app, call.caller);
              refresh_cursor_masking(app);
            }));
  table.add("vantrelo:minimize", act([](AppState& app, CallContext& call) {
              minimize_leaving_a_way_back(app, call.caller);
              refresh_cursor_masking(app);
            }));
  // Does nothing, in keeping with getWindowState, which reports "maximized" as false.
  table.add("vantrelo:maximize", [](CallContext&) { return Json(); });
  table.add("vantrelo:toggleOverlay",
            act([](AppState& app, CallContext&) { toggle_overlay(app); }));
  table.add("vantrelo:openSetup", act([](AppState& app, CallContext&) { open_setup_window(app); }));
  table.add("vantrelo:closeWindow",
            act([](AppState& app, CallContext& call) { close_window_or_quit(app, call.caller); }));
  table.add("vantrelo:quit", act([](AppState& app, CallContext&) { quit_app(app); }));
  table.add("vantrelo:setupStage", act([](AppState& app, CallContext& call) {
              // The type is tested first because get<std::string>() throws on any other type.
              // Anything but the exact text "gate" selects "setup".
              bool gate = call.payload.is_string() && call.payload.get<std::string>() == "gate";
              apply_setup_stage(app, gate ? "gate" : "setup");
            }));
  table.add("vantrelo:overlayExpanded", act([](AppState& app, CallContext& call) {
              // Only a JSON true expands the bar; 1, "true" and null all collapse it.
              set_overlay_expanded(app, call.payload.is_boolean() && call.payload.get<bool>());
            }));
  table.add("vantrelo:overlayTranscript", [](CallContext& call) {
    bool open = call.payload.is_boolean() && call.payload.get<bool>();
    // Registered without act because the page needs the result of the call, which act would
    // replace with null.
    return Json(set_transcript_panel_open(*call.app, open));
  });
  table.add("vantrelo:enterTyping",
            act([](AppState& app, CallContext&) { enter_typing_mode(app); }));
  table.add("vantrelo:exitTyping", act([](AppState& app, CallContext&) { exit_typing_mode(app); }));
  table.add("vantrelo:focusForTyping", [](CallContext&) { return Json(false); });
  table.add("vantrelo:enterRegionCapture",
            act([](AppState& app, CallContext& call) { enter_region_capture(app, call.payload); }));
  table.add("vantrelo:exitRegionCapture",
            act([](AppState& app, CallContext&) { exit_region_capture(app); }));
  table.add("vantrelo:getPrimaryDisplay", [](CallContext&) { return primary_display_info(); });
  // A fixed list of one entry, whatever monitors are connected.
  table.add("vantrelo:getScreenSources", [](CallContext&) {
    return Json::array({Json{{"id", "screen:0:0"}, {"name", "Entire screen"}, {"thumbnail", ""}}});
  });
  // A refused URL, or an app with no open_url set, is passed over silently: the page gets null in
  // either case, just as when the link was opened.
  table.add("vantrelo:openExternal", act([](AppState& app, CallContext& call) {
              if (auto url = external_url(call.payload); url && app.open_url) app.open_url(*url);
            }));
}

}  // namespace vantrelo
