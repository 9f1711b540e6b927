// The shared page modules and the theme in the real pages of the real application: both pages
// load the modules without an error, the theme's surfaces compute to their colours in both
// palettes, the custom select works under a real pointer and real keys, and the title bar
// reaches the native window.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "context/asset_table.hpp"
#include "shell/shell.hpp"
#include "support/page_app.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::PageApp;

// Loads the shared modules a page does not load itself (yet), in the page's order; gives the
// type of each module's global.
std::string load_modules(const std::string& label) {
  // The script walks the list in order and waits for each file before the next, so a module may
  // rely on those listed before it. A global that is already on window is skipped, so a page that
  // loads the module itself does not run it twice. A file that does not load rejects with its
  // name, while one that loads without setting its global shows up as "undefined" in the result.
  // Any label other than "setup" gets the second list.
  return "const want = " +
         std::string(label == "setup"
                         ? "[['CSelect', 'cselect'], ['renderCapabilityBadges', 'capabilities'],"
                           " ['SpeechLanguages', 'speechLanguages'], ['ChatModes', 'chatModes'],"
                           " ['initTitlebar', 'titlebar']]"
                         : "[['CSelect', 'cselect'], ['ChatModes', 'chatModes'],"
                           " ['Conversation', 'conversation'], ['HistoryStrip', 'historyStrip'],"
                           " ['initTitlebar', 'titlebar']]") +
         ";"
         "for (const [global, file] of want) {"
         "  if (window[global] !== undefined) continue;"
         "  await new Promise((res, rej) => { const s = document.createElement('script');"
         "    s.src = '../shared/' + file + '.js'; s.onload = res;"
         "    s.onerror = () => rej('could not load ' + file); document.body.append(s); }); }"
         "return want.map(([g]) => typeof window[g]);";
}

// A window-filling shell over the page for the pieces a test builds.
constexpr const char* kLab =
    "let lab = document.getElementById('lab'); if (lab) lab.remove();"
    "lab = document.createElement('div'); lab.id = 'lab'; lab.className = 'app-shell';"
    "lab.style.cssText = 'position: fixed; inset: 0; z-index: 1000; width: auto; height: auto';"
    "document.body.append(lab);";

// The files this test is about: the shared modules and the theme.
bool is_module_or_theme(const std::string& path) {
  // The whole path has to match, so a file of the same name in another folder does not count. A
  // shared module added to the lists in load_modules needs its name here too, or its failed load
  // goes unnoticed.
  for (const char* name : {"capabilities.js", "chatModes.js", "conversation.js", "cselect.js",
                           "historyStrip.js", "speechLanguages.js", "titlebar.js", "theme.css"})
    if (path == std::string("src/renderer/shared/") + name) return true;
  return false;
}

// The custom select's styles belong to the pages' own styling; without them the menu has no
// place on screen to check.
bool have_cselect_styles() {
  // The asset table is asked with a leading slash, unlike the paths is_module_or_theme compares.
  return find_asset(asset_table(), "/src/renderer/shared/cselect.css") != nullptr;
}

// All tests here work in the one running application and the same setup page, so whatever a test
// leaves in the page is there for the next. The modules are loaded once for the suite; each test
// then gets an empty error record and has its lab removed at the end.
class SharedModules : public ::testing::Test {
 protected:
  // The order matters: the page's own errors are copied first, then the modules are loaded, then
  // the errors are copied again. The first test compares the two copies, and they have to be taken
  // here because SetUp empties the record before each test.
  static void SetUpTestSuite() {
    auto& app = PageApp::get();
    ASSERT_TRUE(app.wait_loaded("setup"));
    page_errors() = app.console_errors("setup");
    // The types stand in the order of the setup list in load_modules: CSelect,
    // renderCapabilityBadges, SpeechLanguages, ChatModes, initTitlebar.
    ASSERT_EQ(app.run("setup", load_modules("setup")),
              Json::array({"object", "function", "object", "object", "function"}));
    module_errors() = app.console_errors("setup");
  }
  // What each test does starts from a clean record.
  void SetUp() override { (void)app.try_run("setup", kClearConsole); }
  // The lab covers the whole window at a high z-index, so one left behind would take the real
  // clicks meant for the page under it. A test that built none is fine, as the call is skipped
  // when the element is missing. Listeners on document and values on window are not undone here.
  void TearDown() override {
    (void)app.try_run("setup", "document.getElementById('lab')?.remove(); return null;");
  }
  // Kept in a function's static because googletest makes a new fixture object for each test, while
  // this list is filled once in SetUpTestSuite and read later.
  static std::vector<std::string>& page_errors() {
    static std::vector<std::string> v;
    return v;
  }
  static std::vector<std::string>& module_errors() {
    static std::vector<std::string> v;
    return v;
  }
  // Setting the length to 0 empties the probe's array in place, so code that already holds the
  // array goes on adding to the same one.
  static constexpr const char* kClearConsole =
      "window.__vantreloTestProbe.errors.length = 0; return null;";
  PageApp& app = PageApp::get();
};

// Whatever the page itself reports as it loads, the shared modules add nothing to it.
TEST_F(SharedModules, TheSetupPageLoadsItsModulesWithoutAnError) {
  // The lists are compared whole: an error the page had before the modules came is in both and
  // passes, one more after loading fails.
  EXPECT_EQ(module_errors(), page_errors());
  // Other assets may fail to load without failing this test; only the files named in
  // is_module_or_theme count.
  for (const auto& path : app.failed_assets()) EXPECT_FALSE(is_module_or_theme(path)) << path;
  // One value from each of four modules shows that their code ran, beyond the globals being there.
  // The 65 and the 8 come back in later tests, as the number of items in the speech picker and as
  // the option count from which a search row appears.
  EXPECT_EQ(app.run("setup",
                    "return [ChatModes.labelOf('system'), SpeechLanguages.LANGS.length,"
                    " CSelect.SEARCH_FROM, typeof CAPABILITY_LABELS];"),
            Json::array({"System design", 65, 8, "object"}));
}

// Each palette is switched on through data-theme on the root element and the computed colours are
// read back at once, since getComputedStyle works out pending style changes first. The attribute
// is removed at the end so that the next test starts in the default palette.
TEST_F(SharedModules, ThemeSurfacesComputeToTheirColoursInBothPalettes) {
  // A token is read through the probe element because the computed value of a custom property is
  // its text, not a resolved colour. Setting cssText drops the previous token's rule, and an
  // undefined variable falls back to the property's initial or inherited value. The two hidden
  // elements must compute to "none"; the badge carries an inline display of flex, so the theme's
  // rule has to outrank inline styles.
  Json got = app.run("setup", std::string(kLab) + R"JS(
    lab.innerHTML =
      '<div class="glass-panel"></div><div class="glass-panel glass-panel--subtle"></div>' +
      '<div class="titlebar"></div><div class="app-footer"></div><div class="dropdown-menu open"></div>' +
      '<div class="badge" hidden style="display: flex"></div><div class="btn" hidden></div>';
    const probe = document.createElement('div'); lab.append(probe);
    const out = {};
    for (const theme of [null, 'dark', 'sepia', 'light']) {
      if (theme === null) document.documentElement.removeAttribute('data-theme');
      else document.documentElement.setAttribute('data-theme', theme);
      const bg = (el) => getComputedStyle(el).backgroundColor;
      const token = (name, prop) => { probe.style.cssText = prop + ': var(' + name + ')';
        return getComputedStyle(probe)[prop === 'color' ? 'color' : 'backgroundColor']; };
      out[String(theme)] = {
        panels: [...lab.children].slice(0, 5).map(bg).concat([bg(lab)]),
        tokens: ['--bg-base', '--bg-elevated', '--bg-surface', '--bg-hover', '--code-bg']
          .map((t) => token(t, 'background')),
        aliases: ['--speaker-interviewer', '--speaker-candidate', '--status-thinking',
          '--status-error', '--code-fg'].map((t) => token(t, 'color')),
        root: getComputedStyle(document.documentElement).backgroundColor,
        hidden: [...lab.querySelectorAll('[hidden]')].map((el) => getComputedStyle(el).display),
      };
    }
    document.documentElement.removeAttribute('data-theme');
    return out;)JS");
  // The panels are the lab's first five children in the order of the markup, then the lab itself.
  // They can be checked against the tokens below: the plain glass panel has the colour of
  // --bg-base, the subtle one that of --bg-surface, and the other four that of --bg-elevated.
  const Json dark = {
      {"panels", Json::array({"rgb(0, 0, 0)", "rgb(17, 17, 17)", "rgb(10, 10, 10)",
                              "rgb(10, 10, 10)", "rgb(10, 10, 10)", "rgb(10, 10, 10)"})},
      {"tokens", Json::array({"rgb(0, 0, 0)", "rgb(10, 10, 10)", "rgb(17, 17, 17)",
                              "rgba(255, 245, 230, 0.055)", "rgb(13, 17, 23)"})},
      {"aliases", Json::array({"rgb(123, 167, 224)", "rgb(240, 166, 74)", "rgb(255, 241, 214)",
                               "rgb(239, 123, 123)", "rgb(201, 209, 217)"})},
      {"root", "rgba(0, 0, 0, 0)"},
      {"hidden", Json::array({"none", "none"})}};
  // The code colours are the same as in the dark palette, rgb(13, 17, 23) behind rgb(201, 209,
  // 217), so a code block stays dark on a light page. The root element has no background of its
  // own in either palette.
  const Json light = {
      {"panels", Json::array({"rgb(255, 255, 255)", "rgb(255, 255, 255)", "rgb(250, 250, 247)",
                              "rgb(250, 250, 247)", "rgb(250, 250, 247)", "rgb(250, 250, 247)"})},
      {"tokens", Json::array({"rgb(255, 255, 255)", "rgb(250, 250, 247)", "rgb(255, 255, 255)",
                              "rgba(17, 24, 39, 0.05)", "rgb(13, 17, 23)"})},
      {"aliases", Json::array({"rgb(29, 95, 199)", "rgb(179, 90, 0)", "rgb(133, 77, 14)",
                               "rgb(198, 40, 40)", "rgb(201, 209, 217)"})},
      {"root", "rgba(0, 0, 0, 0)"},
      {"hidden", Json::array({"none", "none"})}};
  // The key is the text "null" because the script names each result with String(theme); it stands
  // for a root element without the attribute.
  EXPECT_EQ(got["null"], dark);
  EXPECT_EQ(got["dark"], dark);
  // A theme name the style sheet does not know must end in the dark palette, just like no name at
  // all.
  EXPECT_EQ(got["sepia"], dark);
  EXPECT_EQ(got["light"], light);
}

// The components of the theme on one screen, in both palettes, to look at.
TEST_F(SharedModules, ThemeGallery) {
  // No colours are checked here. What can fail is building the markup or an error on the console;
  // the looks are for whoever opens the snapshots.
  for (const char* theme : {"dark", "light"}) {
    // kLab removes the old lab and builds a new one, so the second pass does not draw over the
    // first. The theme's name is joined in between the two literals, and the raw string begins
    // with the end of the setAttribute call.
    app.run("setup", std::string(kLab) + "document.documentElement.setAttribute('data-theme', '" +
                         theme + R"JS(');
      lab.innerHTML = `
        <header class="titlebar"><div class="titlebar__brand">
          <img src="../../../assets/brand/figure-small.svg" alt="Vantrelo">
          <span class="titlebar__name">Vantrelo</span></div>
          <div class="titlebar__actions">
            <button class="titlebar__btn" aria-label="Minimize"><svg viewBox="0 0 24 24"><path d="M5 12h14"/></svg></button>
            <button class="titlebar__btn titlebar__btn--close" aria-label="Close"><svg viewBox="0 0 24 24"><path d="M6 6l12 12M18 6L6 18"/></svg></button>
          </div></header>
        <div class="thinking-bar"></div>
        <main style="flex: 1; padding: 20px; display: flex; flex-direction: column; gap: 14px; overflow: auto">
          <div class="step__header"><span class="step__title">Theme</span>
            <span class="badge">Badge</span><span class="badge badge--success">Connected</span>
            <span class="badge badge--error">Offline</span></div>
          <div style="display: flex; gap: 10px">
            <button class="btn btn--primary">Start session</button><button class="btn">Button</button>
            <button class="btn btn--ghost">Ghost</button><button class="btn btn--sm">Small</button>
            <button class="btn" disabled>Disabled</button></div>
          <div><label class="label">E-mail</label><input class="input" placeholder="you@example.com"></div>
          <div><label class="label">Notes</label><textarea class="textarea">Some text</textarea></div>
          <p class="hint">A hint under a field. <a class="link">A link</a></p>
          <div class="glass-panel" style="padding: 14px; border-radius: 18px">
            <span style="color: var(--them)">Them: steel blue</span> &middot;
            <span style="color: var(--me)">You: amber</span> &middot;
            <span style="color: var(--accent)">accent</span> &middot;
            <span style="color: var(--warn)">warn</span> &middot;
            <span style="color: var(--ok)">ok</span> &middot;
            <span style="color: var(--danger)">danger</span></div>
          <div style="position: relative; height: 120px">
            <div class="dropdown-menu open" style="bottom: auto; top: 0">
              <button class="dropdown-menu__item">First item</button>
              <div class="dropdown-menu__sep"></div>
              <button class="dropdown-menu__item">Second item</button></div></div>
          <pre style="background: var(--code-bg); color: var(--code-fg); padding: 10px; border-radius: 12px; font-family: var(--font-mono)">const x = 1;</pre>
        </main>
        <footer class="app-footer"><span class="app-footer__status">Ready.</span>
          <span class="app-footer__meta"><span>Vantrelo</span><span class="dot"></span><span>1.1.10</span></span></footer>`;
      return null;)JS");
    app.snapshot("setup", std::string("theme-") + theme);
  }
  // Without this the later tests in the same page would run in the light palette, the last one of
  // the loop.
  app.run("setup", "document.documentElement.removeAttribute('data-theme'); return null;");
  EXPECT_EQ(app.console_errors("setup"), std::vector<std::string>{});
}

// The threshold is tried on both sides, 7 and 8 options, and then overruled in both directions:
// three options with search on, sixty with search off.
TEST_F(SharedModules, EnhancingBuildsOneViewWithASearchRowFromEightOptions) {
  // Both rows are read while the menu is open. The select is then enhanced a second time to see
  // that it is left alone.
  Json got = app.run("setup", std::string(kLab) + R"JS(
    const make = (n, opts) => {
      const s = document.createElement('select');
      for (let i = 0; i < n; i++) s.add(new Option('Option ' + i, 'v' + i));
      lab.append(s);
      const h = CSelect.enhance(s, opts);
      h.open();
      const row = !s.parentElement.querySelector('.cselect__search').hidden;
      const keys = !s.parentElement.querySelector('.cselect__keys').hidden;
      h.close();
      return [row, keys];
    };
    const rows = [[7], [8], [3, {search: true}], [60, {search: false}]].map(([n, o]) => make(n, o));
    const s = lab.querySelector('select');
    const again = CSelect.enhance(s, {});
    const w = s.parentElement;
    return {rows, again, wrappers: lab.querySelectorAll('.cselect').length,
      structure: [...w.children].map((c) => [c.tagName, c.classList[0]].join(' ').trim()),
      button: [w.querySelector('button').getAttribute('aria-haspopup'),
               w.querySelector('button').getAttribute('aria-expanded')]};)JS");
  // Each pair is the search row and the row of key hints, which appear together: 7 options give
  // neither, 8 give both, and an explicit search option wins over the count.
  EXPECT_EQ(got["rows"], Json::parse("[[false,false],[true,true],[true,true],[false,false]]"));
  // A select that is already enhanced gives null instead of a second handle, so a caller has to
  // keep the handle from the first call.
  EXPECT_EQ(got["again"], nullptr);
  // Four selects were made, so a fifth wrapper would mean that the repeated call had wrapped one
  // of them again.
  EXPECT_EQ(got["wrappers"], 4);
  // The select stays in the wrapper as its first child. It has no class, and join turns the
  // missing name into an empty text, which trim then cuts down to "SELECT".
  EXPECT_EQ(got["structure"], Json::array({"SELECT", "BUTTON cselect__btn", "DIV cselect__menu"}));
  EXPECT_EQ(got["button"], Json::array({"listbox", "false"}));
}

TEST_F(SharedModules, ThePlaceholderShowsWhileNoOptionIsSelected) {
  // A select starts on its first option, so the label begins as Alpha. Setting the value to "x"
  // matches no option and leaves nothing selected. Assigning a value fires no change event, so the
  // label follows only after sync or a change event sent by hand; the script tries one of each. An
  // option added later reaches the menu through refresh.
  Json got = app.run("setup", std::string(kLab) + R"JS(
    const s = document.createElement('select');
    s.innerHTML = '<option value="a">Alpha</option><option value="b">Beta</option>';
    lab.append(s);
    const h = CSelect.enhance(s, {placeholder: 'Model', ariaLabel: 'Model'});
    const label = () => { const l = h.button.querySelector('.cselect__label');
      return [l.textContent, l.classList.contains('is-empty')]; };
    const out = [label()];
    s.value = 'x'; h.sync(); out.push(label());
    s.value = 'b'; s.dispatchEvent(new Event('change')); out.push(label());
    s.add(new Option('Gamma', 'g')); h.open(); h.refresh();
    out.push([...lab.querySelectorAll('.cselect__item')].map((i) => i.dataset.value));
    out.push(h.button.getAttribute('aria-label'));
    h.close();
    return out;)JS");
  // The second entry is the placeholder with the is-empty class, and the third shows that the
  // class goes away again once an option is selected.
  EXPECT_EQ(
      got, Json::parse(R"([["Alpha",false],["Model",true],["Beta",false],["a","b","g"],"Model"])"));
}

// The speech-language picker's select in the lab, enhanced as the setup page does it.
constexpr const char* kSpeechPicker = R"JS(
    lab.innerHTML = '<div id="outside" style="position: absolute; left: 600px; top: 500px;' +
      ' width: 100px; height: 40px">outside</div>' +
      '<div style="position: absolute; left: 40px; top: 60px; width: 300px">' +
      '<select id="lang"></select></div>';
    const s = document.getElementById('lang');
    s.innerHTML = SpeechLanguages.optionsHtml();
    s.value = 'en';
    window.__changes = [];
    s.addEventListener('change', () => __changes.push(s.value));
    window.__docKeys = [];
    document.addEventListener('keydown', (e) => __docKeys.push(e.key));
    window.__picker = CSelect.enhance(s, {ariaLabel: 'Speech language', search: true,
      onOpen: () => { window.__opened = (window.__opened || 0) + 1; }});
    return null;)JS";

// A snapshot of the picker as plain data. Missing elements are turned into null because JSON drops
// undefined members, and a test could not tell those from a misspelt key. The focus is given as
// the class of the focused element, or its tag name when it has no class.
constexpr const char* kMenuState =
    "const m = document.querySelector('#lab .cselect__menu');"
    "return {open: m.classList.contains('open'),"
    " expanded: document.querySelector('#lab .cselect__btn').getAttribute('aria-expanded'),"
    " items: [...m.querySelectorAll('.cselect__item')].map((i) => i.textContent),"
    " marked: [...m.querySelectorAll('.cselect__item b')].map((b) => b.textContent),"
    " groups: [...m.querySelectorAll('.cselect__group')].map((g) => g.textContent),"
    " none: m.querySelector('.cselect__none')?.textContent ?? null,"
    " active: m.querySelector('.is-active')?.dataset.value ?? null,"
    " focus: document.activeElement.className || document.activeElement.tagName,"
    " value: document.getElementById('lang').value,"
    " label: document.querySelector('#lab .cselect__label').textContent,"
    " changes: window.__changes};";

// The steps build on each other: each relies on the value, the focus and the open or closed state
// the one before left. The list of changes is never emptied, so it shows every change event since
// the picker was built.
TEST_F(SharedModules, TheSpeechPickerWorksWithARealPointerAndRealKeys) {
  app.run("setup", std::string(kLab) + kSpeechPicker);
  ASSERT_TRUE(app.xclick("setup", "#lab .cselect__btn"));
  // The keys go to whatever has the focus, so typing has to wait until the search field has it.
  ASSERT_TRUE(
      app.wait_for("setup", "document.activeElement.getAttribute('aria-label') === 'Search'"));
  Json state = app.run("setup", kMenuState);
  EXPECT_EQ(state["open"], true);
  EXPECT_EQ(state["expanded"], "true");
  // The count equals SpeechLanguages.LANGS.length from the first test, so a language listed in
  // both groups would make it too high.
  EXPECT_EQ(state["items"].size(), 65u);
  EXPECT_EQ(state["groups"], Json::array({"Suggested", "All languages"}));
  EXPECT_EQ(state["active"], "en");
  EXPECT_EQ(app.run("setup", "return window.__opened;"), 1);

  ASSERT_TRUE(app.xtype("setup", "en"));
  state = app.run("setup", kMenuState);
  // English comes first because it starts with the typed text. The others only contain it, as in
  // Arm-en-ian and Fr-en-ch, and follow in alphabetical order.
  EXPECT_EQ(state["items"], Json::array({"English", "Armenian", "Bengali", "French", "Slovenian"}));
  // The matching part keeps the spelling of the name, hence "En" for English although "en" was
  // typed.
  EXPECT_EQ(state["marked"], Json::array({"En", "en", "en", "en", "en"}));
  EXPECT_EQ(state["groups"], Json::array({"Matches"}));
  EXPECT_EQ(state["active"], "en");
  app.snapshot("setup", "cselect-search");

  ASSERT_TRUE(app.xkey("setup", "Down"));
  // Armenian is the second match, so one step down from English lands on its value, "hy".
  EXPECT_EQ(app.run("setup", kMenuState)["active"], "hy");
  ASSERT_TRUE(app.xkey("setup", "Return"));
  state = app.run("setup", kMenuState);
  EXPECT_EQ(state["open"], false);
  EXPECT_EQ(state["value"], "hy");
  EXPECT_EQ(state["label"], "Armenian");
  EXPECT_EQ(state["changes"], Json::array({"hy"}));
  // The focus has to return to the button, since the next Down key is sent without a click and
  // would otherwise go nowhere useful.
  EXPECT_EQ(state["focus"], "cselect__btn");

  // From the keyboard: Down opens, Up stops at the first item, Escape closes and goes no further.
  app.run("setup", "window.__docKeys.length = 0; return null;");
  ASSERT_TRUE(app.xkey("setup", "Down"));
  ASSERT_TRUE(
      app.wait_for("setup", "document.activeElement.getAttribute('aria-label') === 'Search'"));
  // A reopened menu starts at the current value, not at the first item, and the search typed
  // before the choice no longer filters it.
  EXPECT_EQ(app.run("setup", kMenuState)["active"], "hy");
  ASSERT_TRUE(app.xtype("setup", "zzz"));
  state = app.run("setup", kMenuState);
  EXPECT_EQ(state["none"], "No matches");
  ASSERT_TRUE(app.xkey("setup", "Return"));  // chooses nothing
  // With no match there is no active item, so Return must leave the value as it was.
  EXPECT_EQ(app.run("setup", kMenuState)["value"], "hy");
  ASSERT_TRUE(app.xkey("setup", "Escape"));
  state = app.run("setup", kMenuState);
  EXPECT_EQ(state["open"], false);
  EXPECT_EQ(state["focus"], "cselect__btn");
  EXPECT_EQ(state["changes"], Json::array({"hy"}));
  // The listener on document sees the keys that bubble up. The record was emptied before Down, so
  // it holds that key, the three letters and Return, but no Escape: the picker must stop that one,
  // or a page that listens for Escape would react as well.
  EXPECT_EQ(app.run("setup", "return window.__docKeys;"),
            Json::array({"ArrowDown", "z", "z", "z", "Enter"}))
      << "Escape reached the page";

  // A click outside closes; choosing the current value closes and fires nothing.
  ASSERT_TRUE(app.xclick("setup", "#lab .cselect__btn"));
  EXPECT_EQ(app.run("setup", kMenuState)["open"], true);
  // The target starts at 600, 500, while the picker's box spans 40 to 340 across, so the click
  // falls well beside the button.
  ASSERT_TRUE(app.xclick("setup", "#outside"));
  EXPECT_EQ(app.run("setup", kMenuState)["open"], false);
  ASSERT_TRUE(app.xclick("setup", "#lab .cselect__btn"));
  ASSERT_TRUE(app.xclick("setup", "#lab .cselect__item[data-value='hy']"));
  state = app.run("setup", kMenuState);
  EXPECT_EQ(state["open"], false);
  // Still the single entry from the first choice: picking "hy" while it is already the value fires
  // no second change event.
  EXPECT_EQ(state["changes"], Json::array({"hy"}));
  // The button toggles.
  ASSERT_TRUE(app.xclick("setup", "#lab .cselect__btn"));
  // The press on the button must not count as a click outside as well; the menu would then close
  // and the button open it again.
  ASSERT_TRUE(app.xclick("setup", "#lab .cselect__btn"));
  EXPECT_EQ(app.run("setup", kMenuState)["open"], false);
  EXPECT_EQ(app.console_errors("setup"), std::vector<std::string>{});
}

// Four boxes of the same width stand at the top left and close to the right edge, the bottom edge
// and both. Each menu must pick its side on its own and end up inside the window, with 2 pixels to
// spare at the right and the bottom.
TEST_F(SharedModules, TheMenuFlipsToStayInsideTheWindow) {
  if (!have_cselect_styles()) GTEST_SKIP() << "cselect.css is not in the asset table";
  // Each menu is closed before the next box is built, except the one in the corner, which stays
  // open for the snapshot below.
  Json got = app.run("setup", std::string(kLab) + R"JS(
    const spots = {plain: 'left: 40px; top: 60px', right: 'right: 12px; top: 60px',
      bottom: 'left: 40px; bottom: 24px', corner: 'right: 12px; bottom: 24px'};
    const out = {};
    for (const [name, where] of Object.entries(spots)) {
      const box = document.createElement('div');
      box.style.cssText = 'position: absolute; width: 160px; ' + where;
      const s = document.createElement('select');
      s.innerHTML = SpeechLanguages.translateOptionsHtml();
      box.append(s); lab.append(box);
      const h = CSelect.enhance(s, {});
      h.open();
      const menu = box.querySelector('.cselect__menu');
      const r = menu.getBoundingClientRect();
      out[name] = {right: menu.classList.contains('cselect__menu--right'),
        up: menu.classList.contains('cselect__menu--up'),
        inside: r.left >= 0 && r.top >= 0 && r.right <= innerWidth - 2 && r.bottom <= innerHeight - 2};
      if (name !== 'corner') h.close();
    }
    return out;)JS");
  EXPECT_EQ(got["plain"], (Json{{"right", false}, {"up", false}, {"inside", true}}));
  // From the box's left edge to the lab's right edge there are 160 + 12 = 172 pixels. A wider menu
  // cannot hang from the left edge and has to line up with the right one.
  EXPECT_EQ(got["right"], (Json{{"right", true}, {"up", false}, {"inside", true}}));
  // Only 24 pixels are left under this box, so the menu opens upwards, while to the right there is
  // room enough.
  EXPECT_EQ(got["bottom"], (Json{{"right", false}, {"up", true}, {"inside", true}}));
  EXPECT_EQ(got["corner"], (Json{{"right", true}, {"up", true}, {"inside", true}}));
  app.snapshot("setup", "cselect-flipped");
}

// Here the limit is a scrolling column and not the window: a menu may fit on the screen and still
// be cut off by the column or make it scroll sideways.
TEST_F(SharedModules, TheMenuStaysInsideAClippingColumn) {
  if (!have_cselect_styles()) GTEST_SKIP() << "cselect.css is not in the asset table";
  // The column spans 40 to 340. The select's box starts at 40 + 120 = 160 and ends at 330, so only
  // 180 pixels lie between its left edge and the column's edge. The width is measured again after
  // closing, because a hidden menu that still takes part in the layout could widen the column too.
  Json got = app.run("setup", std::string(kLab) + R"JS(
    const col = document.createElement('div');
    col.style.cssText = 'position: absolute; left: 40px; top: 40px; width: 300px; height: 500px; overflow: auto';
    col.innerHTML = '<div style="margin-left: 120px; width: 170px"><select></select></div>';
    lab.append(col);
    const s = col.querySelector('select');
    s.innerHTML = '<option>One</option><option>Two</option>';
    const h = CSelect.enhance(s, {});
    h.open();
    const menu = col.querySelector('.cselect__menu');
    const out = {right: menu.classList.contains('cselect__menu--right'),
      within: menu.getBoundingClientRect().right <= col.getBoundingClientRect().right,
      scroll: col.scrollWidth <= col.clientWidth};
    h.close();
    out.closedScroll = col.scrollWidth <= col.clientWidth;
    return out;)JS");
  EXPECT_EQ(got,
            (Json{{"right", true}, {"within", true}, {"scroll", true}, {"closedScroll", true}}));
}

// The setup page's own title bar once it has one; until then one in the page's markup.
constexpr const char* kTitlebar = R"JS(
    if (!document.getElementById('tb-minimize')) {
      const bar = document.createElement('header');
      bar.className = 'titlebar'; bar.id = 'lab-titlebar';
      bar.innerHTML = '<div class="titlebar__brand"><img src="../../../assets/brand/figure-small.svg"' +
        ' alt="Vantrelo"><span class="titlebar__name">Vantrelo</span></div>' +
        '<div class="titlebar__actions"><button id="tb-minimize" class="titlebar__btn"' +
        ' aria-label="Minimize">_</button><button id="tb-close" class="titlebar__btn' +
        ' titlebar__btn--close" aria-label="CLOSE">x</button></div>';
      document.body.prepend(bar);
      initTitlebar(MODE);
    }
    return null;)JS";

// Both placeholders are found by their capital letters, so the lower-case "close" in the ids and
// classes is left alone. An empty argument gives a plain initTitlebar() call and the label
// "Close"; any other gives "Hide". If a placeholder were taken out of kTitlebar, find would return
// npos and replace would throw.
std::string titlebar(const std::string& mode_arg) {
  std::string s = kTitlebar;
  s.replace(s.find("MODE"), 4, mode_arg);
  s.replace(s.find("CLOSE"), 5, mode_arg.empty() ? "Close" : "Hide");
  return s;
}

// The application records calls from all its windows per channel, so they are told apart by label
// here. Each comparison adds 0 or 1 to the count.
std::size_t calls_from(PageApp& app, const char* channel, const char* label) {
  std::size_t n = 0;
  for (const auto& c : app.calls(channel)) n += c["label"] == label;
  return n;
}

// The title bar is used with a real pointer and the outcome is read from the native window and the
// recorded calls, not from the page.
TEST_F(SharedModules, TheSetupTitleBarDragsMinimisesAndCloses) {
  app.run("setup", titlebar(""));
  auto before = shell::window_outer_position("setup");
  ASSERT_TRUE(before);
  ASSERT_TRUE(app.xdrag("setup", ".titlebar__brand", 60, 40));
  // The window is moved outside this thread's control, so the position is asked again while events
  // are pumped, for up to ten seconds. Two pixels of difference are allowed: from x = 100,
  // anything from 158 to 162 passes.
  EXPECT_TRUE(app.pump_until(
      [&] {
        auto now = shell::window_outer_position("setup");
        return now && std::abs(now->x - before->x - 60) <= 2 &&
               std::abs(now->y - before->y - 40) <= 2;
      },
      10s))
      << "the window did not move with the drag";

  // Counted before the click so that minimise calls already on record do not matter; only the one
  // more is checked.
  const std::size_t minimized = calls_from(app, "vantrelo:minimize", "setup");
  ASSERT_TRUE(app.xclick("setup", "#tb-minimize"));
  EXPECT_TRUE(app.pump_until(
      [&] { return calls_from(app, "vantrelo:minimize", "setup") == minimized + 1; }));
  // The close button is clicked next with a real pointer, which needs the window back on screen.
  shell::unminimize_window("setup");

  // With "minimizeToTray" on, closing hides the window and the program goes on.
  set_config_value(*app.state().config, "minimizeToTray", true);
  ASSERT_TRUE(app.xclick("setup", "#tb-close"));
  EXPECT_TRUE(app.pump_until([] { return shell::is_window_visible("setup") == false; }));
  // This count has no starting value to compare with, so it holds only while no earlier test
  // closes the setup window by its button.
  EXPECT_EQ(calls_from(app, "vantrelo:closeWindow", "setup"), 1u);
  // The other tests share this window, so it has to be visible again before they send clicks to
  // it.
  open_setup_window(app.state());
  EXPECT_TRUE(app.pump_until([] { return shell::is_window_visible("setup") == true; }));
  // Only the bar kTitlebar added carries this id; a title bar of the page's own is left in place.
  app.run("setup", "document.getElementById('lab-titlebar')?.remove(); return null;");
}

// The overlay's page needs a session, so one is started first. The close button there is wired by
// the overlay mode to another channel than in the setup window.
TEST_F(SharedModules, TheOverlayLoadsItsModulesAndItsCloseOnlyHides) {
  Json reply = app.start_session({{"conversation", "new"}});
  ASSERT_EQ(reply["success"], true) << reply;
  // SetUp clears the record of the setup page only, so the overlay's own errors are taken as the
  // starting point and only new ones fail.
  auto before = app.console_errors("overlay");
  ASSERT_EQ(app.run("overlay", load_modules("overlay")),
            Json::array({"object", "object", "object", "object", "function"}));
  EXPECT_EQ(app.console_errors("overlay"), before);
  app.run("overlay", titlebar("{mode: 'overlay'}"));

  ASSERT_TRUE(app.xclick("overlay", "#tb-minimize"));
  EXPECT_TRUE(app.pump_until([&] { return calls_from(app, "vantrelo:minimize", "overlay") == 1; }));
  shell::unminimize_window("overlay");
  ASSERT_TRUE(app.xclick("overlay", "#tb-close"));
  EXPECT_TRUE(app.pump_until([] { return shell::is_window_visible("overlay") == false; }));
  // The next two counts belong together: the click must send one hide call and no closeWindow
  // call.
  EXPECT_EQ(calls_from(app, "vantrelo:hide", "overlay"), 1u);
  EXPECT_EQ(calls_from(app, "vantrelo:closeWindow", "overlay"), 0u);
  // Hiding is meant to be reversible, so the session must still be running after the window has
  // gone.
  EXPECT_TRUE(app.state().session_active.load()) << "hiding the overlay ended the session";
  // Asked again at the end because the overlay has loaded its own modules since the first test
  // looked at this list.
  for (const auto& path : app.failed_assets()) EXPECT_FALSE(is_module_or_theme(path)) << path;
}

}  // namespace
}  // namespace vantrelo
