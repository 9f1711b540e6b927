// The page-test fixture itself: the real application in this process, its setup page, the
// overlay through a real session start, real and dispatched input, and what the fixture
// records of a page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "config/config_store.hpp"
#include "shell/shell.hpp"
#include "support/files.hpp"
#include "support/page_app.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::PageApp;

// Joins four bytes, most significant first: 00 00 03 20 gives 3 * 256 + 32 = 800. The cast to
// unsigned char matters, since a plain char of 0x80 or more may sign-extend and fill the higher
// bits with ones. There is no bounds check, so the caller must know that at + 4 does not pass the
// end.
std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// A substring is enough for a match, so callers name the telling part of a message. An empty list
// gives false.
bool has(const std::vector<std::string>& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

class PageAppFixture : public ::testing::Test {
 protected:
  // The wait comes once for the suite. The tests after it share one running program, and what one
  // test leaves on the page is there for the next.
  static void SetUpTestSuite() { ASSERT_TRUE(PageApp::get().wait_loaded("setup")); }
  PageApp& app = PageApp::get();
};

TEST_F(PageAppFixture, TheRealSetupPageLoadsAsTheProgramStarts) {
  EXPECT_EQ(app.identifier(), "app.vantrelo.test.test_page_app_session");
  EXPECT_EQ(app.run("setup", "return document.title;"), "Vantrelo: Setup");
  EXPECT_EQ(app.run("setup", "return typeof window.Vantrelo.start;"), "function");
  // The program's stores sit under the fixture's own directories.
  auto config = app.run("setup", "return await Vantrelo.getConfig();");
  EXPECT_TRUE(config.is_object()) << config;
  // The address the program resolves from its own config must be the fake back end's, or its
  // requests would go elsewhere.
  EXPECT_EQ(resolve_server_url(*app.state().config), app.backend().base_url());
  EXPECT_FALSE(has(app.failed_assets(), "theme.css"));

  auto png = testing::read_file(app.snapshot("setup", "setup"));
  // The width sits at bytes 16 to 19 of a PNG and the height at 20 to 23, so both reads below need
  // 24 bytes. The assertion ends the test before be32 could run past a short file.
  ASSERT_GT(png.size(), 24u);
  // Byte 0 of the signature is not a letter, so the comparison starts at byte 1.
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto size = shell::window_inner_size("setup");
  ASSERT_TRUE(size);
  EXPECT_EQ(be32(png, 16), size->width);
  EXPECT_EQ(be32(png, 20), size->height);
}

TEST_F(PageAppFixture, TheRecorderKeepsWhatThePageReportsAsGoingWrong) {
  app.clear_console("setup");
  // The throw sits in a timer so that it happens outside this script and counts as uncaught
  // instead of failing the run. The rejected promise has no handler for the same reason.
  app.run("setup",
          "console.error('boom', {a: 1}); console.warn('careful');"
          "setTimeout(() => { throw new Error('thrown'); });"
          "Promise.reject('refused');"
          "const img = document.createElement('img'); img.src = 'missing.png';"
          "document.body.append(img);"
          "const s = document.createElement('script'); s.textContent = '1';"
          "document.head.append(s);"
          "return null;");
  // Five entries are due: the console error, the thrown error, the rejection, the missing image
  // and the refused inline script. They arrive at different times, so the page is polled before
  // the list is read.
  ASSERT_TRUE(app.wait_for("setup", "window.__vantreloTestProbe.errors.length >= 5"));
  auto errors = app.console_errors("setup");
  EXPECT_TRUE(has(errors, "boom {\"a\":1}"));
  EXPECT_TRUE(has(errors, "uncaught: Error: thrown"));
  EXPECT_TRUE(has(errors, "unhandled rejection: refused"));
  EXPECT_TRUE(has(errors, "failed to load: vantrelo://app/src/renderer/setup/missing.png"));
  EXPECT_TRUE(has(errors, "refused by the policy: script-src"));
  // Compared as a whole list: the warning is kept apart from the errors, and none of the five may
  // show up here.
  EXPECT_EQ(app.console_warnings("setup"), std::vector<std::string>{"careful"});
  EXPECT_TRUE(has(app.failed_assets(), "src/renderer/setup/missing.png"));

  app.clear_console("setup");
  EXPECT_TRUE(app.console_errors("setup").empty());
  // A later test uses the same page, so the broken image is taken out again.
  app.run("setup", "document.querySelector('img[src=\"missing.png\"]').remove(); return null;");
}

TEST_F(PageAppFixture, DispatchedAndRealInputReachThePage) {
  // Fixed positions and a high z-index keep both controls in view and above the page's own
  // content, where a real pointer can hit them. The counters live on window because later scripts
  // read them.
  app.run("setup",
          "const b = document.createElement('button'); b.id = 'probe-btn'; b.textContent = 'Go';"
          "b.style.cssText = 'position: fixed; left: 100px; top: 120px; width: 120px;"
          "  height: 40px; z-index: 1000'; window.__clicks = 0; b.addEventListener('click', () => "
          "__clicks++);"
          "const i = document.createElement('input'); i.id = 'probe-input';"
          "i.style.cssText = 'position: fixed; left: 100px; top: 200px; width: 200px;"
          "  z-index: 1000';"
          "window.__keys = []; i.addEventListener('keydown', (e) => __keys.push(e.key));"
          "document.body.append(b, i); return null;");

  // A dispatched click runs its listener before the call returns, so the count can be read at
  // once. The real click further down has to be waited for.
  EXPECT_TRUE(app.click("setup", "#probe-btn"));
  EXPECT_EQ(app.run("setup", "return __clicks;"), 1);
  EXPECT_TRUE(app.type("setup", "#probe-input", "typed"));
  // The focus left here decides where the next key goes, as that call names no element.
  EXPECT_EQ(app.run("setup", "return document.activeElement.id;"), "probe-input");
  // (Escape is the page's own: it closes popups and keeps its default from running.)
  EXPECT_EQ(app.key("setup", "", "x"), true);
  // The single entry shows that typing "typed" sent no keydown events; the one key press after it
  // did.
  EXPECT_EQ(app.run("setup", "return __keys;"), Json::array({"x"}));

  ASSERT_TRUE(app.xclick("setup", "#probe-btn"));
  // One dispatched click and one real click make 2.
  EXPECT_TRUE(app.wait_for("setup", "__clicks === 2"));
  ASSERT_TRUE(app.xclick("setup", "#probe-input"));
  ASSERT_TRUE(app.wait_for("setup", "document.activeElement.id === 'probe-input'"));
  // Drops the text of the dispatched typing, so that what the real keys enter starts from an empty
  // field.
  app.run("setup", "document.querySelector('#probe-input').value = ''; return null;");
  ASSERT_TRUE(app.xtype("setup", "Hi there"));
  ASSERT_TRUE(app.xkey("setup", "BackSpace"));
  // "Hi there" less its last letter is "Hi ther". Real keys reach the page with a delay, hence the
  // poll.
  EXPECT_TRUE(app.wait_for("setup", "document.querySelector('#probe-input').value === 'Hi ther'"))
      << app.run("setup", "return document.querySelector('#probe-input').value;");
  app.snapshot("setup", "setup-with-input");
  app.run("setup",
          "document.querySelector('#probe-btn').remove();"
          "document.querySelector('#probe-input').remove(); return null;");
}

TEST_F(PageAppFixture, ASessionStartOpensTheOverlayAndItsFinishReturnsToSetup) {
  Json reply = app.start_session({{"conversation", "new"}, {"chatMode", "general"}});
  EXPECT_EQ(reply["success"], true) << reply;
  auto starts = app.calls("vantrelo:start");
  // Stops here unless there was exactly one start, which also keeps starts[0] within range.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0],
            (Json{{"label", "setup"},
                  {"channel", "vantrelo:start"},
                  {"args", Json::array({{{"chatMode", "general"}, {"conversation", "new"}}})}}));
  EXPECT_EQ(app.run("overlay", "return document.title;"), "Vantrelo");
  app.snapshot("overlay", "overlay");
  // The setup window closes shortly after a start.
  EXPECT_TRUE(app.pump_until([] { return !shell::window_exists("setup"); }));

  app.run("overlay", "Vantrelo.finishSession(); return null;");
  // The setup window was gone a moment ago, so a loaded setup page here means that finishing the
  // session opened it again.
  EXPECT_TRUE(app.wait_loaded("setup"));
  EXPECT_EQ(shell::is_window_visible("overlay"), false);
  // Only entries with "uncaught" fail the test; other console errors of the overlay are let
  // through and printed if it does fail.
  EXPECT_FALSE(has(app.console_errors("overlay"), "uncaught"))
      << ::testing::PrintToString(app.console_errors("overlay"));
}

}  // namespace
}  // namespace vantrelo
