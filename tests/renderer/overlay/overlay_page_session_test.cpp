// The overlay page in the real program (the fixture's application in this process), driven by
// the real native side: its window sizes, its settings on disk, the tray and shortcut actions,
// the cursor flags, a session's end and the next session on the same page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"
#include "support/fake_backend.hpp"
#include "support/files.hpp"
#include "support/overlay_session.hpp"
#include "support/page_app.hpp"
#include "support/screen_picture.hpp"
#include "token/token_store.hpp"
#include "tray/tray.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::PageApp;
using testing::Reply;

// The text of the first label under `widget`.
std::string label_text(GtkWidget* widget) {
  // An empty result means either that there is no label below or that the label found holds no
  // text. The caller's loop treats both alike and moves on to the next child.
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (!GTK_IS_CONTAINER(widget)) return "";
  std::string text;
  // GTK hands over a newly allocated list whose elements still belong to the container, so the
  // list is freed at the end and the widgets are not.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  // Depth first and in child order: the loop stops as soon as a child yields text, so a window
  // holding a box with an image and then a label gives that label's text.
  for (GList* c = children; c && text.empty(); c = c->next) text = label_text(GTK_WIDGET(c->data));
  g_list_free(children);
  return text;
}

// The tooltips the window system shows now, by their texts.
std::vector<std::string> tooltips_shown() {
  std::vector<std::string> texts;
  // As with the children above, only the list itself belongs to the caller.
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    GtkWidget* window = GTK_WIDGET(w->data);
    // GTK keeps its tooltip window type private, with no public cast macro to test for, so the
    // type is recognised by its name. The mapped test matters as well: GTK keeps a tooltip window
    // for reuse after hiding it, and a hidden one would otherwise count as shown.
    if (std::string_view(G_OBJECT_TYPE_NAME(window)) == "GtkTooltipWindow" &&
        gtk_widget_get_mapped(window))
      texts.push_back(label_text(window));
  }
  g_list_free(windows);
  return texts;
}

// Real pointer input on the test's X server.
bool xdotool(std::vector<std::string> args) {
  // The arguments are taken by value because the program name is put in front and argv then points
  // into these very strings. The vector must not change after the pointers are collected, or they
  // would dangle.
  args.insert(args.begin(), "xdotool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // GLib finds the end of the argument vector by its null entry.
  argv.push_back(nullptr);
  gint status = -1;
  // True only if the program could be started and also exited with success. The call blocks
  // without running the main loop, so the window system's events are handled only when the caller
  // pumps afterwards.
  return g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                      nullptr, &status, nullptr) &&
         g_spawn_check_wait_status(status, nullptr);
}

// The tests share one running program and, for the most part, one overlay page, because the
// suite's setup runs once. Each test therefore brings the window to the height it needs, and tests
// that change the theme, type scale, opacity or width put back what the others expect: dark, scale
// 1, opacity 1 and 800 px.
class OverlayPage : public testing::OverlayPageTest {
 protected:
  // The order counts: the backend's answers are registered before the token is set and the session
  // starts, so that the program's first requests already find them. The two models, one with the
  // vision capability and one without, are what the model picker tests expect.
  static void SetUpTestSuite() {
    auto& app = PageApp::get();
    app.backend().on("GET", "/health", Reply::json(200, {{"ok", true}}));
    app.backend().on(
        "GET", "/v1/models",
        Reply::json(200, {{"models", Json::array({{{"id", "m-fast"}, {"label", "Fast"}},
                                                  {{"id", "m-vision"},
                                                   {"label", "Vision"},
                                                   {"capabilities", {{"vision", true}}}}})}}));
    // The model list is asked for with the token.
    app.state().token->set_token("page-token");
    // The setup page has to be up before a session can be started in its place.
    ASSERT_TRUE(app.wait_loaded("setup"));
    Json reply = app.start_session(session_choices("new"));
    ASSERT_EQ(reply["success"], true) << reply;
    ASSERT_TRUE(
        app.wait_for("overlay", "document.getElementById('status-text').textContent === 'Ready'"));
  }

  // With autoListen off, a session starts with nothing live, so the status is "Ready" and the
  // timer stands at 00:00 until a test switches something on.
  static Json session_choices(const std::string& conversation) {
    return {{"conversation", conversation}, {"chatMode", "general"}, {"autoListen", false}};
  }

  // Without a size the result is -1, which equals no height that a test asks for, so a wait on it
  // runs out instead of passing by accident.
  double window_height() {
    auto size = shell::window_inner_size("overlay");
    return size ? size->height : -1;
  }
  // The comparison is exact. That works because the heights asked for, 66 and 640, are whole
  // pixels.
  bool height_becomes(double h) {
    return app.pump_until([&] { return window_height() == h; });
  }

  // Reads the program's own configuration object. Tests that care about what survives a restart
  // use settings_file() instead.
  Json setting(const std::string& key) { return get_config_value(*app.state().config, key); }
  // The settings file as the program wrote it.
  Json settings_file() {
    auto text = testing::read_file(app.state().config->path());
    return parse_json(text).value_or(Json());
  }

  // Whether the tray shows anything live, as the page reported it (none without a tray).
  std::optional<bool> tray_recording() {
    // The shared pointer is copied under tray_lock and the lock is dropped before recording_lock
    // is taken. The two locks are thus never held together here, and the copy keeps the handles
    // alive meanwhile.
    std::shared_ptr<TrayHandles> tray;
    {
      std::lock_guard lock(app.state().tray_lock);
      tray = app.state().tray;
    }
    // Callers compare with != because of this case: an empty optional differs from both true and
    // false, so "!= false" and "!= true" both hold on a machine without a tray, while "== true"
    // would fail there.
    if (!tray) return std::nullopt;
    // Both flags are read under the same lock, so the answer does not mix two moments.
    std::lock_guard lock(tray->recording_lock);
    return tray->listening || tray->mic;
  }

  // Sends an event to the page the way the native side does, for cases where a test needs the
  // event without the work that normally leads to it.
  void push(const std::string& event, const Json& payload) {
    emit_to_window(app.state(), "overlay", event, payload);
  }

  void collapse() {
    // The button is a toggle, so it is clicked only when the panel is open; otherwise this would
    // open it. The native height is awaited first and the page's innerHeight second, because the
    // page learns of a resize later than the window does.
    if (page("return panelExpanded;") == true) app.click("overlay", "#btn-toggle-panel");
    ASSERT_TRUE(height_becomes(66));
    ASSERT_TRUE(page_until("innerHeight === 66"));
  }

  // Opens the panel and waits until the page has the window's new height and the panel has
  // finished appearing.
  void expand() {
    // Like collapse(), this does nothing to a panel already in the wanted state. Waiting for the
    // animations to end keeps measured positions and snapshots from catching the panel halfway.
    if (page("return panelExpanded;") != true) app.click("overlay", "#btn-toggle-panel");
    ASSERT_TRUE(height_becomes(640));
    ASSERT_TRUE(
        page_until("innerHeight === 640 &&"
                   " document.getElementById('response-panel').getAnimations().length === 0"));
  }

  // Ends the session on screen (when it has not ended) and starts a new one in which nothing
  // is live.
  void fresh_session() {
    // Works from either state: a session that has already ended is not ended twice. The setup page
    // must be back before the next start, and the last wait asks for both conditions because the
    // ended page still shows "Session ended".
    if (page("return sessionEnded;") != true) app.click("overlay", "#btn-end-session");
    ASSERT_TRUE(page_until("sessionEnded"));
    ASSERT_TRUE(app.wait_loaded("setup"));
    ASSERT_EQ(app.start_session(session_choices("new"))["success"], true);
    ASSERT_TRUE(page_until(
        "!sessionEnded && document.getElementById('status-text').textContent === 'Ready'"));
  }

  void expect_clean_page() {
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // messages themselves.
    EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{});
    EXPECT_EQ(app.failed_assets(), std::vector<std::string>{});
  }
};

TEST_F(OverlayPage, BootsCollapsedWithTheBarInItsGutterAndNoErrors) {
  // An earlier test may have left the panel open, so the closed state is set up rather than
  // assumed.
  collapse();
  // One script gathers the values, so they describe a single moment of the page and need only one
  // round trip.
  Json got = page(
      "const bar = document.getElementById('hud-bar').getBoundingClientRect();"
      "const shell = document.getElementById('app-shell');"
      "return {bar: [bar.left, bar.top, bar.width, bar.height],"
      " view: [innerWidth, innerHeight], panel: document.getElementById('response-panel').hidden,"
      " timer: document.getElementById('session-timer').textContent,"
      " status: document.getElementById('status-text').textContent,"
      " pill: document.getElementById('status-pill').className,"
      " mode: chatMode, label: document.getElementById('mode-label').textContent,"
      " modes: [...document.querySelectorAll('#chat-mode [data-mode]')].map((b) => b.dataset.mode),"
      " thinking: document.getElementById('thinking-bar').hidden,"
      " cursor: document.documentElement.className,"
      " shellCursor: getComputedStyle(shell).cursor,"
      " ground: getComputedStyle(document.body).backgroundColor,"
      " menusInShell: [...document.querySelectorAll('.dropdown-menu')].every((m) => "
      "m.parentElement === shell)};");
  EXPECT_EQ(got["view"], Json::array({800, 66}));
  // The gutter is 10 px on each side: 800 - 2 * 10 = 780 wide and 66 - 2 * 10 = 46 high.
  EXPECT_EQ(got["bar"], Json::array({10, 10, 780, 46}));
  EXPECT_EQ(got["panel"], true);
  EXPECT_EQ(got["timer"], "00:00");
  EXPECT_EQ(got["status"], "Ready");
  EXPECT_EQ(got["pill"], "status-pill status-pill--idle");
  EXPECT_EQ(got["mode"], "general");
  EXPECT_EQ(got["label"], "Chat");
  // The modes are read in document order, so this fixes their order in the menu as well as their
  // names.
  EXPECT_EQ(got["modes"], Json::array({"general", "meeting", "interview", "coding", "translate",
                                       "system", "verbatim"}));
  EXPECT_EQ(got["thinking"], true);
  EXPECT_EQ(got["cursor"], "cursor-native");
  EXPECT_EQ(got["shellCursor"], "auto");
  // Fully transparent: the desktop shows through wherever the window has no panel of its own.
  EXPECT_EQ(got["ground"], "rgba(0, 0, 0, 0)");
  EXPECT_EQ(got["menusInShell"], true);
  snapshot("collapsed-dark");
  expect_clean_page();
}

TEST_F(OverlayPage, ThePanelOpensAndClosesTheNativeWindow) {
  collapse();
  expand();
  // The native side keeps its own flag, and it has to agree with the page's panelExpanded after
  // each toggle.
  EXPECT_EQ(app.state().panel_expanded.load(), true);
  Json open = page(
      "const rect = (id) => { const r = document.getElementById(id).getBoundingClientRect();"
      "  return [Math.round(r.top), Math.round(r.height)]; };"
      "return {chevron: document.querySelector('#panel-toggle-icon "
      "polyline').getAttribute('points'),"
      " panel: rect('response-panel'), strip: rect('panel-strip'), view: innerHeight};");
  // SVG's y axis points down, so a middle point at 9 between ends at 15 is an arrow pointing up.
  // Closed, the middle lies at 15 between ends at 9 and the arrow points down.
  EXPECT_EQ(open["chevron"], "6 15 12 9 18 15");
  EXPECT_EQ(open["view"], 640);
  // 640 - 10 - 46 - 8 - 10, under the bar and its 8 px gap.
  EXPECT_EQ(open["panel"], Json::array({64, 566}));
  // Only the height is checked; the strip's top, at index 0, is left open.
  EXPECT_EQ(open["strip"][1], 37);
  snapshot("expanded-dark");

  // The thinking bar lies in the gap under the bar: the panel does not move when it shows.
  const std::string thinking =
      "const rect = (id) => { const r = document.getElementById(id).getBoundingClientRect();"
      "  return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];"
      "};"
      "return {panel: rect('response-panel'), bar: rect('thinking-bar'),"
      " hud: rect('hud-bar')};";
  // The page's own function is called directly, so the thinking state can be measured without a
  // question being asked.
  page("setStatus('thinking'); return null;");
  Json shown = page(thinking);
  EXPECT_EQ(shown["panel"], Json::array({10, 64, 780, 566}));
  // The bar ends at 10 + 46 = 56 and the panel begins at 64. A 2 px line at 59 leaves 3 px free on
  // either side of it in that 8 px gap.
  EXPECT_EQ(shown["bar"], Json::array({10, 59, 780, 2}));
  EXPECT_EQ(shown["hud"], Json::array({10, 10, 780, 46}));
  snapshot("thinking-expanded");
  page("setStatus('idle'); return null;");
  // Measured again after the line is gone: hiding it must not move the panel either.
  EXPECT_EQ(page(thinking)["panel"], shown["panel"]);

  app.click("overlay", "#btn-toggle-panel");
  ASSERT_TRUE(height_becomes(66));
  EXPECT_EQ(app.state().panel_expanded.load(), false);
  EXPECT_EQ(
      page("return document.querySelector('#panel-toggle-icon polyline').getAttribute('points');"),
      "6 9 12 15 18 9");
  // Collapsed, it is a line in the bottom gutter, inside the 66 px window.
  ASSERT_TRUE(page_until("innerHeight === 66"));
  // A second status, "answering", shows the same line as "thinking" does.
  page("setStatus('answering'); return null;");
  // The line ends at 59 + 2 = 61, so the 66 px window does not cut it off.
  EXPECT_EQ(page(thinking)["bar"], Json::array({10, 59, 780, 2}));
  snapshot("thinking-collapsed");
  page("setStatus('idle'); return null;");
}

TEST_F(OverlayPage, BothThemesCollapsedAndExpanded) {
  collapse();
  // The first click gives light only because the page starts out dark. A test that left the light
  // theme behind would turn the expectations here around.
  app.click("overlay", "#btn-theme");
  ASSERT_TRUE(page_until("document.documentElement.dataset.theme === 'light'"));
  // The button shows the moon (the theme a click switches to) and only the moon.
  const std::string icons =
      "const b = document.getElementById('btn-theme');"
      "const shown = (icon) => getComputedStyle(b.querySelector(`[data-icon=${icon}]`)).display"
      " !== 'none';"
      "return [b.getAttribute('aria-label'), shown('sun'), shown('moon')];";
  EXPECT_EQ(page(icons), Json::array({"Switch to dark theme", false, true}));
  snapshot("collapsed-light");
  expand();
  // The window stays see-through around the panels in both themes.
  EXPECT_EQ(page("return [getComputedStyle(document.documentElement).backgroundColor,"
                 " getComputedStyle(document.body).backgroundColor];"),
            Json::array({"rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"}));
  snapshot("expanded-light");

  // The second click returns to dark, which checks the other direction and also leaves the theme
  // that later tests start from.
  app.click("overlay", "#btn-theme");
  ASSERT_TRUE(page_until("document.documentElement.dataset.theme === 'dark'"));
  EXPECT_EQ(page(icons), Json::array({"Switch to light theme", true, false}));
  // The page saves the choice after showing it.
  EXPECT_TRUE(app.pump_until([&] { return setting("theme") == "dark"; }));
  collapse();
}

TEST_F(OverlayPage, TheModeMenuOpensUnderItsTriggerAndPicksAMode) {
  collapse();
  expand();
  app.click("overlay", "#btn-mode");
  // The offsets count from the shell, the menu's parent, while getBoundingClientRect counts from
  // the viewport. Subtracting the shell's corner from the trigger's brings both into one system.
  // The menu must then line up with the trigger's left edge and start 6 px below it.
  Json placed = page(
      "const m = document.getElementById('chat-mode');"
      "const t = document.getElementById('btn-mode').getBoundingClientRect();"
      "const s = document.getElementById('app-shell').getBoundingClientRect();"
      "return {open: m.classList.contains('open'), left: m.offsetLeft - Math.round(t.left - "
      "s.left),"
      " gap: m.offsetTop - Math.round(t.bottom - s.top)};");
  // The outer parentheses keep the commas inside the braces from being read as separators between
  // the macro's arguments.
  EXPECT_EQ(placed, (Json{{"open", true}, {"left", 0}, {"gap", 6}}));
  snapshot("mode-menu");
  // A second click on the trigger closes it; a click elsewhere closes it too.
  app.click("overlay", "#btn-mode");
  EXPECT_EQ(page("return document.getElementById('chat-mode').classList.contains('open');"), false);
  app.click("overlay", "#btn-mode");
  app.click("overlay", "#conversation-title");
  EXPECT_EQ(page("return document.getElementById('chat-mode').classList.contains('open');"), false);

  app.click("overlay", "#btn-mode");
  app.click("overlay", "#chat-mode [data-mode=coding]");
  // The variable, the label and the marked item must agree, and picking must also have closed the
  // menu.
  EXPECT_EQ(page("return [chatMode, document.getElementById('mode-label').textContent,"
                 " document.querySelector('#chat-mode .active').dataset.mode,"
                 " document.getElementById('chat-mode').classList.contains('open')];"),
            Json::array({"coding", "Coding", "coding", false}));
  // The page has already changed by now; the setting follows later through the native side, so it
  // is awaited rather than read once.
  ASSERT_TRUE(app.pump_until([&] { return setting("chatMode") == "coding"; }));

  // Verbatim shows its bar instead of the composer.
  app.click("overlay", "#btn-mode");
  app.click("overlay", "#chat-mode [data-mode=verbatim]");
  EXPECT_EQ(page("return [document.body.classList.contains('is-verbatim'),"
                 " getComputedStyle(document.getElementById('composer')).display,"
                 " getComputedStyle(document.getElementById('vb-bar')).display];"),
            Json::array({true, "none", "flex"}));
  snapshot("verbatim");
  // Leaves general as the mode, which the test of loadConversation expects to find in the
  // settings.
  app.click("overlay", "#btn-mode");
  app.click("overlay", "#chat-mode [data-mode=general]");
  EXPECT_EQ(page("return document.body.classList.contains('is-verbatim');"), false);
  collapse();
}

// A trigger's tooltip shows on hover, but never while its menu is open: drawn under the pointer,
// it would cover the menu's first items.
TEST_F(OverlayPage, NoTooltipCoversAnOpenMenu) {
  collapse();
  expand();
  // The sign follows the screen's y axis, which grows downwards: 3 moves down to the mode menu
  // below its trigger, -3 moves up to the attach menu above the composer.
  struct Case {
    std::string trigger, menu, title;
    int towards_menu;  // pixels the hand moves on after the click, towards the menu
  } cases[] = {
      {"btn-mode", "chat-mode", "Chat mode", 3},
      {"cmp-attach", "menu-attach", "Attach file", -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    // xdotool works in screen coordinates, so the element's place in the page has to be translated
    // first.
    auto at = app.screen_point("overlay", "#" + c.trigger);
    ASSERT_TRUE(at);
    const std::string x = std::to_string(at->first), y = std::to_string(at->second);
    // Away first, so the hover starts afresh.
    ASSERT_TRUE(xdotool({"mousemove", "2", "790"}));
    ASSERT_TRUE(app.pump_until([] { return tooltips_shown().empty(); }));
    ASSERT_TRUE(xdotool({"mousemove", x, y}));
    // The whole list is compared: exactly one tooltip, with this text. This also proves that
    // hovering does raise a tooltip here, without which its absence further down would mean
    // nothing.
    ASSERT_TRUE(app.pump_until([&] { return tooltips_shown() == std::vector{c.title}; }))
        << dump_compact(Json(tooltips_shown()));
    // The click is real input too, so the pointer stays over the trigger while the menu opens,
    // just as under a hand.
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(page_until("document.getElementById('" + c.menu + "').classList.contains('open')"));
    // The small move makes a new motion event over the page, the occasion on which a tooltip could
    // come up again.
    ASSERT_TRUE(xdotool({"mousemove", x, std::to_string(at->second + c.towards_menu)}));
    // Absence cannot be awaited as a condition, so the test lets enough time pass for a tooltip to
    // appear and only then looks.
    app.pump(1500ms);
    EXPECT_EQ(tooltips_shown(), std::vector<std::string>{});
    snapshot(c.menu + "-open");
    testing::screen_picture(app, c.menu + "-open-screen");
    // Closed, the trigger has its tooltip back.
    app.click("overlay", "#" + c.trigger);
    // The tooltip's text comes from the title attribute, so the attribute has to hold the full
    // text again once the menu is closed.
    EXPECT_EQ(page("const m = document.getElementById('" + c.menu +
                   "');"
                   "return [m.classList.contains('open'),"
                   " document.getElementById('" +
                   c.trigger + "').getAttribute('title')];"),
              Json::array({false, c.title}));
  }
  // Parks the pointer away from the controls, so that no hover reaches into a later test.
  ASSERT_TRUE(xdotool({"mousemove", "2", "790"}));
  collapse();
}

TEST_F(OverlayPage, TheModelPickerSavesTheChosenModel) {
  collapse();
  expand();
  app.click("overlay", "#model-pick .cselect__btn");
  // Two options stand for the two models in the backend's answer. Waiting for them keeps the next
  // read from seeing a list that is still being filled.
  ASSERT_TRUE(page_until("document.querySelectorAll('#model-select option').length === 2"));
  // The tag comes from the model's capabilities: "vision" for the one that has it, and an empty
  // string where the option carries no tag.
  EXPECT_EQ(page("return [...document.querySelectorAll('#model-select option')]"
                 ".map((o) => [o.value, o.textContent, o.dataset.tag || '']);"),
            Json::parse(R"([["m-fast","Fast",""],["m-vision","Vision","vision"]])"));
  snapshot("model-picker");
  app.click("overlay", ".cselect__item[data-value=m-vision]");
  ASSERT_TRUE(app.pump_until([&] { return setting("model") == "m-vision"; }));
  // The status tells that the choice applies from the next answer on, and here it names the model
  // by its id.
  EXPECT_EQ(page("return document.getElementById('status-text').textContent;"),
            "Next answers use m-vision");
  collapse();
}

TEST_F(OverlayPage, ThemeTypeScaleAndOpacityAreSavedAndRestoredOnTheNextStart) {
  collapse();
  app.click("overlay", "#btn-theme");  // light
  expand();
  // Two steps up from 14: the first shows 16, the second 18, which is stored as the factor 1.3.
  app.click("overlay", "#font-scale-up");
  app.click("overlay", "#font-scale-up");
  // Setting a slider's value from a script fires no event, so the input event is sent by hand;
  // without it the page would not notice. The slider counts in percent while the setting is a
  // fraction: 40 becomes 0.4.
  page(
      "const s = document.getElementById('tb-opacity-slider'); s.value = '40';"
      "s.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  // The file is read, not the configuration in memory, because only what is on disk outlives a
  // restart. The wait covers the three values together, since no single one shows that the others
  // have been written.
  ASSERT_TRUE(app.pump_until([&] {
    Json f = settings_file();
    return f.value("theme", Json()) == "light" && f.value("chatFontScale", Json()) == 1.3 &&
           f.value("overlayOpacity", Json()) == 0.4;
  })) << settings_file().dump();
  EXPECT_EQ(page("return [document.getElementById('font-scale-value').textContent,"
                 " document.getElementById('tb-opacity-value').textContent,"
                 " document.getElementById('app-shell').style.opacity];"),
            Json::array({"18", "40", "0.4"}));

  // A fresh overlay page (a new window, as after a restart) reads them back.
  app.click("overlay", "#btn-end-session");
  ASSERT_TRUE(app.wait_loaded("setup"));
  // A session normally continues on the page that is already there, whose variables would still
  // hold the values. Once the window is closed and gone, whatever the new page shows must have
  // come from the settings.
  shell::close_window("overlay");
  ASSERT_TRUE(app.pump_until([] { return !shell::window_exists("overlay"); }));
  Json reply = app.start_session(session_choices("new"));
  ASSERT_EQ(reply["success"], true);
  // dump_compact writes the id with its quotes, so it can stand in the script as a string literal.
  ASSERT_TRUE(page_until("conversationId === " + dump_compact(reply["conversationId"])));
  // The conversation can be set before the settings have been applied. The readout of 40 shows
  // that they have, so the values below can be read at once.
  ASSERT_TRUE(page_until("document.getElementById('tb-opacity-value').textContent === '40'"));
  Json restored = page(
      "return [document.documentElement.dataset.theme,"
      " document.documentElement.style.getPropertyValue('--chat-font-scale'),"
      " document.getElementById('font-scale-value').textContent,"
      " document.getElementById('tb-opacity-slider').value,"
      " document.getElementById('app-shell').style.opacity];");
  EXPECT_EQ(restored, Json::array({"light", "1.3", "18", "40", "0.4"}));
  expect_clean_page();

  // Back to the defaults for the other tests, through the same controls and keys.
  app.click("overlay", "#btn-theme");
  // Ctrl+0 puts the type scale back to 1.
  page(
      "window.dispatchEvent(new KeyboardEvent('keydown', {key: '0', ctrlKey: true})); return "
      "null;");
  page(
      "const s = document.getElementById('tb-opacity-slider'); s.value = '100';"
      "s.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  // Waits until the defaults are saved, since later tests load them again from the settings.
  ASSERT_TRUE(app.pump_until([&] {
    return setting("theme") == "dark" && setting("chatFontScale") == 1 &&
           setting("overlayOpacity") == 1;
  }));
}

TEST_F(OverlayPage, StoredValuesOffTheLaddersAreHeldToThem) {
  // In the first row, 1.2 is no step of the type ladder and falls back to 14, and 0.02 is raised
  // to the lowest opacity, 15 percent. In the second, 0.85 shows as 12, the lowest step, while an
  // opacity of 0 sets the slider to 15 but leaves the shell at full opacity.
  struct Case {
    Json scale, opacity;
    std::string shown_scale, slider, readout, applied;
  } cases[] = {
      {1.2, 0.02, "14", "15", "15", "0.15"},
      {0.85, 0, "12", "15", "15", "1"},
  };
  for (const auto& c : cases) {
    // The values go straight into the settings, past the page's controls, because those would only
    // produce steps of the ladder. The page then has to load the configuration anew to see them.
    set_config_value(*app.state().config, "chatFontScale", c.scale);
    set_config_value(*app.state().config, "overlayOpacity", c.opacity);
    page("loadConfig(); return null;");
    ASSERT_TRUE(page_until("document.getElementById('font-scale-value').textContent === '" +
                           c.shown_scale + "'"));
    // Leaves time after the size has appeared, so that a wrong write-back would have happened
    // before the setting is compared below.
    app.pump(100ms);
    // The last value is whether the button for smaller text is disabled, which is expected only at
    // 12, where there is no smaller step.
    EXPECT_EQ(page("return [document.getElementById('tb-opacity-slider').value,"
                   " document.getElementById('tb-opacity-value').textContent,"
                   " document.getElementById('app-shell').style.opacity,"
                   " document.getElementById('font-scale-down').disabled];"),
              Json::array({c.slider, c.readout, c.applied, c.shown_scale == "12"}))
        << c.scale << " " << c.opacity;
    // Nothing off the ladder was written back.
    EXPECT_EQ(setting("chatFontScale"), c.scale);
  }
  // Puts the defaults back and has the page load them, as the following tests count from 14 and
  // full opacity.
  set_config_value(*app.state().config, "chatFontScale", 1);
  set_config_value(*app.state().config, "overlayOpacity", 1);
  page("loadConfig(); return null;");
  ASSERT_TRUE(page_until("document.getElementById('tb-opacity-value').textContent === '100'"));
}

TEST_F(OverlayPage, TypeScaleKeysAndTheirEnds) {
  // The rows build on one another, starting from 14: 16, 18, no change with Shift, no change
  // without Ctrl, 21, still 21 at the top, back to 18, then 14 and still 14. Moving or removing a
  // row changes what the later ones must show.
  struct Case {
    const char* key;
    bool ctrl, shift;
    const char* shown;
  } cases[] = {
      {"=", true, false, "16"},  {"+", true, false, "18"}, {"+", true, true, "18"},
      {"=", false, false, "18"}, {"+", true, false, "21"}, {"+", true, false, "21"},
      {"-", true, false, "18"},  {"0", true, false, "14"}, {"0", true, false, "14"},
  };
  for (const auto& c : cases) {
    // The event is cancelable so that the page can hold back the browser's own zoom, as with a
    // real key press.
    page(std::string("window.dispatchEvent(new KeyboardEvent('keydown', {key: '") + c.key +
         "', ctrlKey: " + (c.ctrl ? "true" : "false") +
         ", shiftKey: " + (c.shift ? "true" : "false") + ", cancelable: true})); return null;");
    // Can be read at once, because dispatchEvent runs the listeners before it returns.
    EXPECT_EQ(page("return document.getElementById('font-scale-value').textContent;"), c.shown)
        << c.key << " ctrl " << c.ctrl << " shift " << c.shift;
  }
  // Only the final value is awaited: after the last reset the saved scale has to settle at 1.
  EXPECT_TRUE(app.pump_until([&] { return setting("chatFontScale") == 1; }));
}

TEST_F(OverlayPage, TheComposerGrowsWithItsTextUpTo120Pixels) {
  collapse();
  expand();
  // The four texts are measured in one go, since the input handler has run by the time
  // dispatchEvent returns. The list ends with an empty text to see whether the field shrinks
  // again.
  Json heights = page(
      "const q = document.getElementById('question-input');"
      "const h = [];"
      "for (const text of ['one line', 'a\\nb\\nc', 'x\\n'.repeat(40), '']) {"
      "  q.value = text; q.dispatchEvent(new Event('input', {bubbles: true}));"
      "  h.push(Math.round(q.getBoundingClientRect().height)); }"
      "return h;");
  // Stops here if the list is short, since the lines below index into it.
  ASSERT_EQ(heights.size(), 4u);
  // One line is given as a range because its exact height depends on the font.
  EXPECT_GE(heights[0].get<double>(), 22);
  EXPECT_LT(heights[0].get<double>(), 30);
  EXPECT_GT(heights[1].get<double>(), heights[0].get<double>());
  // Forty line breaks would need far more room, so this shows the limit at work.
  EXPECT_EQ(heights[2], 120);
  // Emptied, the field is back at the height of one line; a height that could only grow would stay
  // at 120.
  EXPECT_EQ(heights[3], heights[0]);
  collapse();
}

TEST_F(OverlayPage, TrayAndShortcutActionsReachThePage) {
  collapse();
  // Text left over in the composer would be sent by the "ask" action below.
  page("document.getElementById('question-input').value = ''; return null;");
  // The backend's record may already hold questions from earlier tests, so the count is compared
  // with its value at this point and not with zero.
  const auto asks = app.backend().requests_to("/v1/ask").size();

  // "pause": the listen switch flips and its own handler reports to the tray.
  run_tray_action(app.state(), "pause");
  ASSERT_TRUE(page_until("document.getElementById('listen-toggle').checked"));
  EXPECT_TRUE(
      page_until("document.getElementById('btn-end-session').classList.contains('active')"));
  EXPECT_EQ(page("return isListening;"), true);
  // Written with != so that it also holds where there is no tray and the result is empty.
  EXPECT_TRUE(app.pump_until([&] { return tray_recording() != false; }));
  // The same action switches listening off again, so it acts as a toggle.
  run_tray_action(app.state(), "pause");
  ASSERT_TRUE(page_until("!document.getElementById('listen-toggle').checked"));
  EXPECT_EQ(page("return [isListening, document.getElementById('status-text').textContent];"),
            Json::array({false, "Ready"}));
  EXPECT_TRUE(app.pump_until([&] { return tray_recording() != true; }));

  // "ask" with an empty composer asks nothing.
  run_tray_action(app.state(), "ask");
  // Gives a wrongly sent question time to arrive before the requests are counted.
  app.pump(300ms);
  EXPECT_EQ(app.backend().requests_to("/v1/ask").size(), asks);

  // "type": the panel opens and the caret lands in the composer.
  run_tray_action(app.state(), "type");
  // The window was closed before, so the full height shows that the action itself opened the
  // panel.
  ASSERT_TRUE(height_becomes(640));
  EXPECT_TRUE(
      page_until("document.activeElement && document.activeElement.id === 'question-input'"));

  // A pushed text of work under way shows in the thinking state; one that reports an ended step
  // leaves the bar idle, with no thinking bar.
  const std::string pill =
      "return [document.getElementById('status-pill').className,"
      " document.getElementById('thinking-bar').hidden,"
      " document.getElementById('status-pill').getAttribute('aria-label')];";
  push("vantrelo:statusUpdate", "Capturing screen...");
  ASSERT_TRUE(
      page_until("document.getElementById('status-text').textContent === 'Capturing screen...'"));
  // The pushed words also become the pill's aria-label, so the status can be read out where the
  // text is not displayed.
  EXPECT_EQ(page(pill),
            Json::array({"status-pill status-pill--thinking", false, "Capturing screen..."}));
  push("vantrelo:statusUpdate", "Screen capture failed");
  ASSERT_TRUE(
      page_until("document.getElementById('status-text').textContent === 'Screen capture failed'"));
  EXPECT_EQ(page(pill),
            Json::array({"status-pill status-pill--idle", true, "Screen capture failed"}));
  snapshot("status-pushed");
  // Clears the pushed text, so that the next test does not start with a failure on the bar.
  page("setStatus('idle'); return null;");

  // A theme saved by the other window.
  push("vantrelo:themeChanged", "light");
  ASSERT_TRUE(page_until("document.documentElement.dataset.theme === 'light'"));
  // The page's copy of the settings must follow as well; otherwise it would still hold the old
  // theme while showing the new one.
  EXPECT_EQ(page("return config.theme;"), "light");
  push("vantrelo:themeChanged", "dark");
  ASSERT_TRUE(page_until("document.documentElement.dataset.theme === 'dark'"));
  collapse();
}

TEST_F(OverlayPage, ThePointerShowsUnlessTheNativeSideMasksIt) {
  // The native cursor task pushes the flags when the setting changes.
  set_config_value(*app.state().config, "hideCursorInShare", false);
  // Setting false and then true makes sure that the value changes at least once, whatever it was
  // before. The pauses let the pushed flags reach the page.
  refresh_cursor_masking(app.state());
  app.pump(200ms);
  set_config_value(*app.state().config, "hideCursorInShare", true);
  refresh_cursor_masking(app.state());
  app.pump(200ms);
  const std::string state =
      "return [document.documentElement.classList.contains('cursor-native'),"
      " document.documentElement.classList.contains('cursor-masked'),"
      " getComputedStyle(document.getElementById('btn-ask')).cursor];";
  // The native flag is kept whatever its value: this platform shows the normal pointer.
  EXPECT_EQ(page(state)[0], true);
  EXPECT_EQ(page(state)[1], false);
  EXPECT_NE(page(state)[2], "none");
  // The masked flag is pushed by hand, because on this platform the native side leaves it off.
  push("vantrelo:cursorMasked", true);
  ASSERT_TRUE(page_until("document.documentElement.classList.contains('cursor-masked')"));
  EXPECT_EQ(page(state)[2], "none");
  push("vantrelo:cursorMasked", false);
  ASSERT_TRUE(page_until("!document.documentElement.classList.contains('cursor-masked')"));
  // Without any class (a page whose script failed) the pointer still shows.
  EXPECT_EQ(
      page("const c = document.documentElement.className; document.documentElement.className = '';"
           "const v = getComputedStyle(document.getElementById('app-shell')).cursor;"
           "document.documentElement.className = c; return v;"),
      "auto");
}

TEST_F(OverlayPage, LoadConversationShowsTheOneGivenOrTheHistory) {
  // The conversation is made through the native service and its files, so the page knows nothing
  // of it until the event arrives.
  auto& service = *app.state().conversation_service;
  auto made = service.create_conversation("coding");
  // The id is read out of the result next, which is only possible if the creation succeeded.
  ASSERT_TRUE(made.ok());
  const std::string id = (*made)["id"];
  ASSERT_TRUE(append_message(service.files(), id,
                             {{"id", "q1"}, {"role", "user"}, {"content", "What is a heap?"}})
                  .ok());
  ASSERT_TRUE(append_message(service.files(), id,
                             {{"id", "a1"},
                              {"role", "ai"},
                              {"content", "A **tree** kept in order."},
                              {"status", "complete"}})
                  .ok());

  push("vantrelo:loadConversation", {{"id", id}, {"openHistory", false}});
  ASSERT_TRUE(page_until("conversationId === '" + id + "'"));
  Json shown = page(
      "return {ids: [...document.querySelectorAll('#chat [data-msg-id]')].map((e) => "
      "e.dataset.msgId),"
      " mode: chatMode, title: document.getElementById('conversation-title').textContent,"
      " bold: document.querySelector('#chat [data-msg-id=a1] strong').textContent};");
  // The messages must appear in the order in which they were stored: question first, then answer.
  EXPECT_EQ(shown["ids"], Json::array({"q1", "a1"}));
  EXPECT_EQ(shown["mode"], "coding");
  // No title was given, so the user's question serves as one.
  EXPECT_EQ(shown["title"], "What is a heap?");
  // The stored text is Markdown: the words between the double asterisks must arrive as a strong
  // element.
  EXPECT_EQ(shown["bold"], "tree");
  // The native side has to follow the page's choice of conversation.
  EXPECT_EQ(service.get_active_conversation_id(), id);
  // The mode came with the conversation; the settings' default mode stays.
  EXPECT_EQ(setting("chatMode"), "general");

  // The history choice: no conversation on screen, the list open over an empty chat.
  push("vantrelo:loadConversation", {{"id", nullptr}, {"openHistory", true}});
  ASSERT_TRUE(page_until("!document.getElementById('history-panel').hidden"));
  // The list must hold exactly this conversation. The panel is open too, though no test step
  // opened it: the history is shown inside it, so the event has to open it.
  EXPECT_EQ(page("return [conversationId, messages.length, panelExpanded,"
                 " [...document.querySelectorAll('#history-list .history-item__open')].map((b) => "
                 "b.dataset.id)];"),
            Json::array({nullptr, 0, true, Json::array({id})}));
  ASSERT_TRUE(height_becomes(640));
  snapshot("history-choice");

  // A conversation that is gone.
  push("vantrelo:loadConversation", {{"id", "no-such-conversation"}, {"openHistory", false}});
  ASSERT_TRUE(
      page_until("document.getElementById('status-text').textContent === 'That conversation is no "
                 "longer available'"));
  // The failure leaves the history open, so that another conversation can be chosen.
  EXPECT_EQ(page("return document.getElementById('history-panel').hidden;"), false);
  // The history is closed before the panel is folded, so later tests do not find it open.
  app.click("overlay", "#btn-history-close");
  collapse();
  expect_clean_page();
}

TEST_F(OverlayPage, EndThenTheNextSessionOnTheSamePage) {
  // Other tests may have run the timer, so the check for 00:00 needs a session in which nothing
  // has been live yet.
  fresh_session();
  collapse();
  // A mark on the window object is lost when a page is loaded anew. Finding it after the next
  // start proves that the same document was used again.
  page("window.__sameDocument = true; return null;");
  // The server's model list, just fetched: the next session's configuration load must keep it.
  page("modelsFetchedAt = 0; await refreshModels(dom.modelSelect); return null;");
  ASSERT_TRUE(page_until("document.querySelectorAll('#model-select option').length === 2"));
  EXPECT_EQ(page("return document.getElementById('session-timer').textContent;"), "00:00");
  // The timer starts at the first report that finds anything live.
  app.click("overlay", "#listen-toggle");
  ASSERT_TRUE(
      page_until("document.getElementById('btn-end-session').classList.contains('active')"));
  // Waits for a full second, so that the time frozen at the end can be told apart from a timer set
  // back to zero.
  ASSERT_TRUE(page_until("document.getElementById('session-timer').textContent === '00:01'"));

  app.click("overlay", "#btn-end-session");
  ASSERT_TRUE(page_until("sessionEnded"));
  // Ending must also switch listening off, on the toggle, on the end button and in the page's own
  // state.
  Json ended = page(
      "const t = document.getElementById('session-timer');"
      "return [document.getElementById('status-text').textContent, t.textContent,"
      " t.classList.contains('hud-timer--stopped'), "
      "document.getElementById('listen-toggle').checked,"
      " document.getElementById('btn-end-session').classList.contains('active'), isListening];");
  EXPECT_EQ(ended[0], "Session ended");
  // Not compared with 00:01, since another second may have passed before the end.
  EXPECT_NE(ended[1], "00:00");
  EXPECT_EQ(ended[2], true);
  EXPECT_EQ(ended[3], false);
  EXPECT_EQ(ended[4], false);
  EXPECT_EQ(ended[5], false);
  ASSERT_TRUE(app.wait_loaded("setup"));
  // The window is hidden, not closed: the page lives on behind it and still answers the scripts
  // below.
  EXPECT_TRUE(app.pump_until([] { return shell::is_window_visible("overlay") == false; }));
  EXPECT_FALSE(app.state().session_active.load());
  EXPECT_NE(tray_recording(), true);
  const std::string frozen = ended[1];
  // Longer than one second, so a timer that was still running would have moved on at least once.
  app.pump(1200ms);
  EXPECT_EQ(page("return document.getElementById('session-timer').textContent;"), frozen);

  // A setting changed in the setup window takes effect in the next session.
  set_config_value(*app.state().config, "theme", "light");
  Json reply = app.start_session(session_choices("new"));
  ASSERT_EQ(reply["success"], true);
  // The new conversation's id is awaited together with the end flag, so the checks that follow
  // cannot read what the previous session left behind.
  ASSERT_TRUE(page_until("!sessionEnded && conversationId === '" +
                         reply["conversationId"].get<std::string>() + "'"));
  ASSERT_TRUE(page_until("document.documentElement.dataset.theme === 'light'"));
  EXPECT_EQ(page("return [...document.querySelectorAll('#model-select option')]"
                 ".map((o) => o.textContent);"),
            Json::parse(R"(["Fast","Vision"])"))
      << "the models keep their names, not their ids";
  // The same document, yet with a clean start: timer at zero and running style, no messages and
  // the title of a new chat.
  Json next = page(
      "const t = document.getElementById('session-timer');"
      "return [window.__sameDocument === true, document.getElementById('status-text').textContent,"
      " t.textContent, t.classList.contains('hud-timer--stopped'), messages.length,"
      " document.getElementById('conversation-title').textContent];");
  EXPECT_EQ(next, Json::array({true, "Ready", "00:00", false, 0, "New chat"}));
  snapshot("next-session");
  // Changing the setting does not reach the running page by itself here, so it is told to load the
  // configuration again; later tests start from dark.
  set_config_value(*app.state().config, "theme", "dark");
  page("loadConfig(); return null;");
  ASSERT_TRUE(page_until("document.documentElement.dataset.theme === 'dark'"));
}

TEST_F(OverlayPage, EndWithNothingLiveAndTheShortcutsEnd) {
  fresh_session();
  collapse();
  run_tray_action(app.state(), "end");
  ASSERT_TRUE(page_until("sessionEnded"));
  // The timer never started, so it stays at 00:00, but it is still marked as stopped.
  EXPECT_EQ(
      page("return [document.getElementById('status-text').textContent,"
           " document.getElementById('session-timer').textContent,"
           " document.getElementById('session-timer').classList.contains('hud-timer--stopped')];"),
      Json::array({"Session ended", "00:00", true}));
  ASSERT_TRUE(app.wait_loaded("setup"));
  EXPECT_TRUE(app.pump_until([] { return shell::is_window_visible("overlay") == false; }));
  // With the launch setting on, the next session starts listening again.
  Json choices = session_choices("new");
  // The only start in these tests that asks for listening; session_choices() leaves it off.
  choices["autoListen"] = true;
  ASSERT_EQ(app.start_session(choices)["success"], true);
  ASSERT_TRUE(page_until("!sessionEnded && document.getElementById('listen-toggle').checked"));
  EXPECT_EQ(page("return isListening;"), true);
  // Listening and the setting are both switched off again, so that later sessions start with
  // nothing live.
  app.click("overlay", "#listen-toggle");
  ASSERT_TRUE(page_until("!document.getElementById('listen-toggle').checked"));
  set_config_value(*app.state().config, "autoListen", false);
}

TEST_F(OverlayPage, AtTheNarrowestWidthTheBarHoldsEveryControl) {
  collapse();
  const std::string pill_height =
      "return document.getElementById('status-pill').getBoundingClientRect().height;";
  // One line of status: a 20 px pill (its 10 px text on a 12 px line, 3 px above and below).
  EXPECT_EQ(page(pill_height), 20);
  // Only the width shrinks; 66 is the height of the closed window.
  shell::set_window_size("overlay", {700, 66});
  ASSERT_TRUE(page_until("innerWidth === 700"));
  // The ids stand in their order from left to right, because each box is compared only with the
  // one before it. An end button whose scrollWidth fits its clientWidth shows its whole text, and
  // the right group must keep clear of the 10 px gutter.
  Json got = page(
      "const r = (el) => el.getBoundingClientRect();"
      "const left = r(document.querySelector('.hud-bar__left'));"
      "const right = r(document.querySelector('.hud-bar__actions'));"
      "const end = r(document.getElementById('btn-end-session'));"
      "const ids = ['session-timer', 'btn-end-session', 'tb-opacity-slider', 'btn-theme',"
      "  'btn-toggle-panel', 'tb-minimize', 'tb-close'];"
      "const boxes = ids.map((id) => r(document.getElementById(id)));"
      "let overlap = false;"
      "for (let i = 1; i < boxes.length; i++) if (boxes[i].left < boxes[i - 1].right) overlap = "
      "true;"
      "return {apart: left.right <= right.left, overlap, inside: right.right <= innerWidth - 10,"
      " word: getComputedStyle(document.getElementById('status-text')).display,"
      " label: document.getElementById('status-pill').getAttribute('aria-label'),"
      " end: [end.width > 40, document.getElementById('btn-end-session').scrollWidth <="
      "   document.getElementById('btn-end-session').clientWidth]};");
  EXPECT_EQ(got["apart"], true);
  EXPECT_EQ(got["overlap"], false);
  EXPECT_EQ(got["inside"], true);
  // At this width the status word gives way to save room, and the aria-label still carries it. The
  // pill shrinks with it: 14 px less 3 px above and below leaves a dot of 8 px.
  EXPECT_EQ(got["word"], "none");
  EXPECT_EQ(got["label"], "Ready");
  EXPECT_EQ(got["end"], Json::array({true, true}));
  // The dot alone, 3 px above and below.
  EXPECT_EQ(page(pill_height), 14);
  snapshot("collapsed-700");
  // Back to the normal width, on which the positions measured in the other tests depend.
  shell::set_window_size("overlay", {800, 66});
  ASSERT_TRUE(page_until("innerWidth === 800"));
}

}  // namespace
}  // namespace vantrelo
