// What the pages offer and say on a desktop that keeps the bar neither on top nor gives it
// shortcuts (GNOME on Wayland), in the real program's web views: the overlay says so once in
// its status line and its composer offers no key; the setup page's sharing note offers none.
#include <gtest/gtest.h>

#include <string>

#include "app/app_state.hpp"
#include "support/overlay_session.hpp"
#include "support/page_app.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::PageApp;

constexpr const char* kNotice = "This desktop: no bar on top, no shortcuts";

TEST(DesktopNotice, SaidOnceInTheStatusLineAndNoKeyOffered) {
  auto& app = PageApp::get();
  ASSERT_TRUE(app.wait_loaded("setup"));
  {
    // What the start found on such a desktop.
    std::lock_guard lock(app.state().desktop_lock);
    app.state().desktop = DesktopSupport{false, {}};
  }
  // The setup page offers Ctrl+Shift+H in its sharing note only where it works.
  app.run("setup", "location.reload(); return true;");
  ASSERT_TRUE(app.wait_loaded("setup"));
  ASSERT_TRUE(app.wait_for("setup",
                           "document.getElementById('share-check-note').textContent.endsWith("
                           "'Share a single window instead.')"))
      << app.run("setup", "return document.getElementById('share-check-note').textContent;");

  ASSERT_NO_FATAL_FAILURE(testing::start_overlay_session(app));
  ASSERT_TRUE(app.wait_for(
      "overlay",
      std::string("document.getElementById('status-text').textContent === '") + kNotice + "'"))
      << app.run("overlay", "return document.getElementById('status-text').textContent;");
  Json got = app.run("overlay",
                     "return {placeholder: document.getElementById('question-input').placeholder,"
                     " label: document.getElementById('status-pill').getAttribute('aria-label'),"
                     " pill: document.getElementById('status-pill').className};");
  EXPECT_EQ(got["placeholder"], "Type a message or question…");
  EXPECT_EQ(got["label"], kNotice);
  EXPECT_EQ(got["pill"], "status-pill status-pill--idle");
  // On one line in the bar at its default width (one line is 11 px tall), nothing cut.
  ASSERT_EQ(app.run("overlay", "return innerWidth;"), 800);
  Json text = app.run("overlay",
                      "const t = document.getElementById('status-text');"
                      "return {height: t.offsetHeight,"
                      " cut: t.scrollWidth > t.clientWidth || t.scrollHeight > t.clientHeight,"
                      " width: t.clientWidth, oneLine: (() => {"
                      "  const c = t.cloneNode(true); c.style.cssText ="
                      "    'position: absolute; display: inline; white-space: nowrap';"
                      "  t.parentNode.appendChild(c); const w = c.offsetWidth; c.remove();"
                      "  return w; })()};");
  EXPECT_EQ(text["height"], 11) << text;
  EXPECT_EQ(text["cut"], false) << text;
  app.snapshot("overlay", "desktop-notice");

  // Once: the next status replaces it, and the next session does not say it again.
  app.click("overlay", "#btn-end-session");
  ASSERT_TRUE(app.wait_for("overlay", "sessionEnded"));
  ASSERT_TRUE(app.wait_loaded("setup"));
  ASSERT_EQ(app.start_session({{"conversation", "new"}, {"autoListen", false}})["success"], true);
  ASSERT_TRUE(app.wait_for(
      "overlay",
      "!sessionEnded && document.getElementById('status-text').textContent === 'Ready'"));
  app.pump(3s);
  EXPECT_EQ(app.run("overlay", "return document.getElementById('status-text').textContent;"),
            "Ready");
  EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrelo
