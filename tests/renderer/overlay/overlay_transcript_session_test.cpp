// The transcript sheet and the verbatim mode in the overlay page of the real program: the column
// widens the native window by 332 px (once, however quickly it is opened and closed), the sheet
// covers the conversation when the screen has no room, paragraphs and live words show and copy,
// and in verbatim mode settled heard text is stored in the conversation file as transcript
// lines, in order, saved as a text file and tidied by the back end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "convo/files.hpp"
#include "convo/service.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"
#include "support/fake_backend.hpp"
#include "support/files.hpp"
#include "support/overlay_session.hpp"
#include "support/page_app.hpp"
#include "support/screen_picture.hpp"
#include "token/token_store.hpp"
#include "transcript_lines.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::PageApp;
using testing::Reply;

// Logical width of the overlay with no column beside it. The first test asserts this width on
// entry, and the tests that widen the window wait for it again before they end, because they share
// one window.
constexpr double kWidth = 800;
// What the native window gains while the column stands beside the panel: 800 + 332 = 1132. The
// strip itself measures 320 of these pixels.
constexpr double kColumn = 332;

// The tests share one running program, so window width, saved settings and recorded calls carry
// over from one test to the next. SetUp resets the conversation, the sheet, the mode and the
// position; a test that changes anything else puts it back itself.
class OverlayTranscript : public testing::OverlayPageTest {
 protected:
  // Runs once, before the first test of the suite. The setting has to be written before the
  // session starts, since the overlay would otherwise load without it.
  static void SetUpTestSuite() {
    auto& app = PageApp::get();
    // The setup page offers the sheet; the overlay reads it when it loads.
    set_config_value(*app.state().config, "showTranscript", true);
    // A failed ASSERT inside the helper would only return from the helper; the wrapper makes it
    // end this function too.
    ASSERT_NO_FATAL_FAILURE(testing::start_signed_in_conversation(app));
  }

  // A fatal failure in here, also one inside move_to or expand, makes GoogleTest skip the test
  // body, so the tests can rely on the state described below.
  void SetUp() override {
    // Each test starts in a conversation of its own, panel open, sheet closed, left of centre
    // so that the column has room.
    page(
        "await toggleTranscript(false, {remember: false}); setChatMode('general');"
        " await newChat(); return null;");
    // Waits for the fresh conversation to have an id and to be empty, so that tests can count
    // entries and stored lines from zero.
    ASSERT_TRUE(page_until("conversationId && messages.length === 0 && txEntries.length === 0"));
    // With x = 20 the widened window ends at 20 + 1132 = 1152, so on a screen at least that wide
    // it can grow without moving.
    move_to(20);
    expand();
  }

  std::string status() {
    return page("return document.getElementById('status-text').textContent;");
  }
  // Dumping the text as JSON gives a quoted and escaped literal that can be pasted into the
  // script, even when the text holds quotes.
  bool status_becomes(const std::string& text) {
    return page_until("document.getElementById('status-text').textContent === " +
                      dump_compact(Json(text)));
  }

  // An unknown size becomes -1, which equals no width a test expects, so a waiting check goes on
  // waiting instead of reading an empty optional.
  double window_width() {
    auto size = shell::window_inner_size("overlay");
    return size ? size->width : -1;
  }
  // Returns as soon as the width matches once. It does not show that the width stays there; tests
  // that need this pump for a fixed time and compare again.
  bool width_becomes(double w) {
    return app.pump_until([&] { return window_width() == w; });
  }
  // The width the program itself has on record for the column, read under the lock that belongs to
  // it: 332 while the column is beside the panel, 0 when the sheet is closed or covers the
  // conversation.
  double panel_width() {
    std::lock_guard lock(app.state().transcript_panel_width_lock);
    return app.state().transcript_panel_width;
  }

  // Puts the overlay at x (logical pixels) and lets a resize asked just before settle, so the
  // next change starts from where the window is.
  void move_to(int x) {
    // Only x changes: the current y is read first and handed back with the new position.
    auto at = shell::window_outer_position("overlay");
    ASSERT_TRUE(at);
    shell::set_window_position("overlay", {static_cast<double>(x), at->y});
    ASSERT_TRUE(app.pump_until([&] {
      auto p = shell::window_outer_position("overlay");
      return p && p->x == x;
    }));
    app.pump(1200ms);
  }

  // The button toggles, so it is clicked only when the panel is closed; a click on an open panel
  // would collapse it.
  void expand() {
    if (page("return panelExpanded;") != true) app.click("overlay", "#btn-toggle-panel");
    ASSERT_TRUE(app.pump_until([&] {
      auto size = shell::window_inner_size("overlay");
      return size && size->height == 640;
    }));
    // The native window and the page learn of a new height separately. Waiting for both keeps
    // later measurements in the page from using the old layout.
    ASSERT_TRUE(page_until("innerHeight === 640"));
  }

  Json stored_lines() { return testing::stored_transcript_lines(app); }
};

TEST_F(OverlayTranscript, TheColumnWidensTheWindowBy332AndGivesItBack) {
  ASSERT_EQ(window_width(), kWidth);
  // Measured before the column opens, to show below that the conversation keeps its width and the
  // window's extra pixels go to the column.
  const double panel_before = page("return document.getElementById('response-panel').offsetWidth;");
  app.click("overlay", "#btn-toggle-transcript");
  ASSERT_TRUE(width_becomes(kWidth + kColumn));
  ASSERT_TRUE(
      page_until("txOpen && txSide && !document.getElementById('transcript-strip').hidden"
                 " && innerWidth === " +
                 std::to_string(static_cast<int>(kWidth + kColumn))));
  // Read in one script, so that the values describe the same moment. The panel's offsetTop is a
  // number and gets 'px' appended to compare with the strip's style.top, which is a string.
  Json placed = page(
      "const s = document.getElementById('transcript-strip');"
      "const p = document.getElementById('response-panel');"
      "return {parent: s.parentElement.id, cls: s.className, side: "
      "document.body.classList.contains("
      "'tx-side'), top: s.style.top, panelTop: p.offsetTop + 'px', width: s.offsetWidth,"
      " panel: p.offsetWidth, active: document.getElementById('btn-toggle-transcript').classList"
      ".contains('active'), empty: document.querySelector('#transcript-feed .tx__empty-title')"
      ".textContent};");
  EXPECT_EQ(placed["parent"], "app-shell");
  EXPECT_EQ(placed["cls"], "tx tx--side");
  EXPECT_EQ(placed["side"], true);
  EXPECT_EQ(placed["top"], placed["panelTop"]);
  EXPECT_EQ(placed["width"], 320);
  EXPECT_EQ(placed["panel"], panel_before);
  EXPECT_EQ(placed["active"], true);
  EXPECT_EQ(placed["empty"], "Nothing heard yet");
  EXPECT_EQ(panel_width(), kColumn);
  // The setting is not necessarily written by the time the window has its new width, so it is
  // polled for.
  ASSERT_TRUE(app.pump_until(
      [&] { return get_config_value(*app.state().config, "transcriptOpen") == true; }));
  snapshot("column-empty");

  app.click("overlay", "#btn-transcript-close");
  ASSERT_TRUE(width_becomes(kWidth));
  EXPECT_EQ(page("return [txOpen, txSide, document.getElementById('transcript-strip').hidden,"
                 " document.body.classList.contains('tx-side')];"),
            Json::array({false, false, true, false}));
  EXPECT_EQ(panel_width(), 0);
  ASSERT_TRUE(app.pump_until(
      [&] { return get_config_value(*app.state().config, "transcriptOpen") == false; }));
}

// Near the right edge of the screen the window moves left to make room for the column; closing
// the column brings it back to where it stood.
TEST_F(OverlayTranscript, ClosingTheColumnReturnsTheWindowToItsPlace) {
  auto monitor = shell::window_monitor("overlay");
  ASSERT_TRUE(monitor);
  // The monitor reports physical pixels; dividing by the scale gives logical ones, the unit of the
  // window positions used here.
  const double screen = monitor->size.width / monitor->scale;
  // Centred, as the overlay first opens: 800 + 332 does not fit to the right of it.
  const int centred = static_cast<int>((screen - kWidth) / 2);
  // The test needs a screen on which the centred window lacks room on its right. At 1280 logical
  // pixels, centred is (1280 - 800) / 2 = 240 and 240 + 1132 = 1372 exceeds 1280. From 1464 pixels
  // on the column would fit, and this assertion stops the test.
  ASSERT_GT(centred + kWidth + kColumn, screen);
  move_to(centred);
  const auto x = [] {
    auto at = shell::window_outer_position("overlay");
    return at ? at->x : -1;
  };
  testing::screen_picture(app, "column-before-screen");

  app.click("overlay", "#btn-toggle-transcript");
  ASSERT_TRUE(width_becomes(kWidth + kColumn));
  // The window moves left just far enough for its right edge to meet the screen's: on a 1280 pixel
  // screen x goes from 240 to 1280 - 1132 = 148.
  ASSERT_TRUE(app.pump_until([&] { return x() == screen - kWidth - kColumn; })) << x();
  ASSERT_TRUE(page_until("innerWidth === " + std::to_string(int(kWidth + kColumn))));
  testing::screen_picture(app, "column-open-screen");

  app.click("overlay", "#btn-transcript-close");
  ASSERT_TRUE(width_becomes(kWidth));
  // The width and the position are waited for separately, as the window can have its old width
  // before it is back at its old place.
  EXPECT_TRUE(app.pump_until([&] { return x() == centred; })) << x();
  ASSERT_TRUE(page_until("innerWidth === " + std::to_string(int(kWidth))));
  testing::screen_picture(app, "column-closed-screen");
  // What is remembered for the next start is that place too.
  EXPECT_TRUE(app.pump_until([&] {
    // The setting may not hold an object yet, so its type is checked before x is looked up. A
    // missing x reads as null, which does not equal the position.
    Json bounds = get_config_value(*app.state().config, "overlayBounds");
    return bounds.is_object() && bounds.value("x", Json()) == centred;
  })) << get_config_value(*app.state().config, "overlayBounds");
}

TEST_F(OverlayTranscript, OpenCloseAndOpenAgainQuicklyWidensOnce) {
  // Earlier tests may have made this call already, so only the increase is compared.
  const auto asked = app.calls("vantrelo:overlayTranscript").size();
  // The three toggles start without waiting for one another, so the later ones arrive while the
  // first is still under way. Promise.all then waits for them together.
  page(
      "const a = toggleTranscript(true); const b = toggleTranscript(false);"
      " const c = toggleTranscript(true); await Promise.all([a, b, c]); return null;");
  ASSERT_TRUE(page_until("txOpen && txSide"));
  ASSERT_TRUE(width_becomes(kWidth + kColumn));
  // width_becomes is content with the first moment at 1132. The extra time lets a second, late
  // widening show itself, which would bring the window to 800 + 2 * 332 = 1464.
  app.pump(1500ms);
  EXPECT_EQ(window_width(), kWidth + kColumn);
  EXPECT_EQ(panel_width(), kColumn);
  // Three toggles lead to one call to the program: the open and close that cancel out never reach
  // it.
  EXPECT_EQ(app.calls("vantrelo:overlayTranscript").size(), asked + 1);

  // Twice more, each closed and opened again before anything settles: still one column.
  page(
      "toggleTranscript(false); toggleTranscript(true); toggleTranscript(false);"
      " await toggleTranscript(true); return null;");
  ASSERT_TRUE(width_becomes(kWidth + kColumn));
  app.pump(1500ms);
  EXPECT_EQ(window_width(), kWidth + kColumn);
  EXPECT_EQ(panel_width(), kColumn);
  EXPECT_EQ(page("return [txOpen, txSide];"), Json::array({true, true}));

  page("await toggleTranscript(false); return null;");
  ASSERT_TRUE(width_becomes(kWidth));
  EXPECT_EQ(panel_width(), 0);
}

TEST_F(OverlayTranscript, WithoutRoomTheSheetCoversTheConversation) {
  // Wider than the screen less the column: the window cannot grow by 332 px anywhere.
  auto monitor = shell::window_monitor("overlay");
  ASSERT_TRUE(monitor);
  // On a work area 1280 wide this gives 1280 - 332 + 40 = 988. With the column the window would
  // need 1320, which is 40 more than there is, wherever it stands.
  const double wide = monitor->work_size.width / monitor->scale - kColumn + 40;
  shell::set_window_size("overlay", {wide, 640});
  ASSERT_TRUE(width_becomes(wide));
  move_to(0);
  app.click("overlay", "#btn-toggle-transcript");
  ASSERT_TRUE(page_until("txOpen && !document.getElementById('transcript-strip').hidden"));
  // The expected outcome is that the window does not change, so there is no condition to wait for;
  // a fixed time gives an unwanted resize the chance to happen.
  app.pump(500ms);
  EXPECT_EQ(window_width(), wide);
  EXPECT_EQ(panel_width(), 0);
  page(
      "addTranscriptLine('Could you walk me through the design of the cache?', 'interviewer');"
      " return null;");
  // As a covering sheet the strip sits inside the response panel, not in the app shell, and has no
  // top of its own; the body lacks the class that marks a column.
  EXPECT_EQ(page("const s = document.getElementById('transcript-strip');"
                 "return [txSide, s.className, s.parentElement.id, s.style.top,"
                 " document.body.classList.contains('tx-side')];"),
            Json::array({false, "tx tx--sheet", "response-panel", "", false}));
  snapshot("sheet-over-conversation");

  app.click("overlay", "#btn-transcript-close");
  ASSERT_TRUE(page_until("!txOpen && document.getElementById('transcript-strip').hidden"));
  app.pump(500ms);
  EXPECT_EQ(window_width(), wide);
  // Gives the shared window its usual width back, which SetUp does not do.
  shell::set_window_size("overlay", {kWidth, 640});
  ASSERT_TRUE(width_becomes(kWidth));
}

TEST_F(OverlayTranscript, ParagraphsLiveWordsUseAndCopyAll) {
  page("await toggleTranscript(true); return null;");
  ASSERT_TRUE(width_becomes(kWidth + kColumn));
  // The interviewer and system lines are both the other side and join into one paragraph; the
  // candidate line is a second. The angle brackets and the ampersand show that heard text is
  // displayed as text and not read as markup.
  page(
      "addTranscriptLine('Tell me about a system you <designed>.', 'interviewer');"
      " addTranscriptLine('What did it store?', 'system');"
      " addTranscriptLine('A queue of payments & refunds.', 'candidate');"
      " txLive.system = 'and how'; txLive.mic = 'we sharded'; renderTranscript(); return null;");
  Json feed = page(
      "return [...document.querySelectorAll('#transcript-feed .tx__g')].map((g) => ({"
      " cls: g.className, i: g.dataset.i === undefined ? null : Number(g.dataset.i),"
      " who: g.querySelector('.tx__who').textContent,"
      " text: g.querySelector('.tx__text').textContent,"
      " live: (g.querySelector('.tx__liveword') || {}).textContent || '',"
      " dots: !!g.querySelector('.tx__dots'), acts: g.querySelectorAll('[data-act]').length}));");
  // Two paragraphs give three rows. The live microphone words continue the last paragraph, which
  // is the same speaker's; the live system words come from the other side and get a row of their
  // own.
  ASSERT_EQ(feed.size(), 3u) << feed;
  EXPECT_EQ(feed[0]["cls"], "tx__g tx__g--them");
  EXPECT_EQ(feed[0]["text"], "Tell me about a system you <designed>. What did it store?");
  EXPECT_EQ(feed[0]["acts"], 2);
  EXPECT_EQ(feed[1]["who"], "You");
  EXPECT_EQ(feed[1]["i"], 1);
  EXPECT_EQ(feed[1]["live"], "we sharded");
  EXPECT_EQ(feed[1]["dots"], true);
  EXPECT_EQ(feed[2]["cls"], "tx__g tx__g--them");
  // The row of live words has no entry behind it yet, hence no index and no action buttons.
  EXPECT_EQ(feed[2]["i"], nullptr);
  EXPECT_EQ(feed[2]["live"], "and how");
  EXPECT_EQ(feed[2]["acts"], 0);
  // The count before the separator covers settled paragraphs, so the live row is left out.
  EXPECT_EQ(page("return [document.getElementById('tx-meta').textContent.split(' · ')[0],"
                 " document.getElementById('tx-copy').hidden];"),
            Json::array({"2 paragraphs", false}));
  snapshot("column-paragraphs");

  app.click("overlay", "#tx-copy");
  ASSERT_TRUE(status_becomes("Transcript copied"));
  // The times are taken from the entries through the page's own formatter, so the expected text
  // does not depend on when the test runs. The live words are not part of the copy.
  const std::string clock0 = page("return clockOf(txEntries[0].at);");
  const std::string clock1 = page("return clockOf(txEntries[1].at);");
  EXPECT_EQ(shell::clipboard_text(),
            "[" + clock0 + "] Them: Tell me about a system you <designed>. What did it store?\n[" +
                clock1 + "] You: A queue of payments & refunds.");

  // Use puts the paragraph into the composer and keeps it in the sheet.
  app.click("overlay", "#transcript-feed .tx__g[data-i=\"1\"] [data-act=use]");
  EXPECT_EQ(page("return [document.getElementById('question-input').value, txEntries.length];"),
            Json::array({"A queue of payments & refunds.", 2}));
  page(
      "document.getElementById('question-input').value = ''; txLive.system = '';"
      " txLive.mic = ''; return null;");

  // A reader who scrolled up is not pulled down: "New lines" shows instead.
  page(
      "for (let i = 0; i < 30; i++) addTranscriptLine('line ' + i, i % 2 ? 'mic' : 'system');"
      " const f = document.getElementById('transcript-feed'); f.scrollTop = 0;"
      " f.dispatchEvent(new Event('scroll')); return null;");
  ASSERT_TRUE(page_until("!txPinned"));
  page("addTranscriptLine('one more', 'system'); return null;");
  EXPECT_EQ(page("const f = document.getElementById('transcript-feed');"
                 "return [document.getElementById('tx-new').hidden, f.scrollTop];"),
            Json::array({false, 0}));
  snapshot("column-new-lines");
  app.click("overlay", "#tx-new");
  // Pressing the button returns to the end and follows new lines again. Up to 24 px from the
  // bottom counts as being at the end.
  EXPECT_EQ(page("const f = document.getElementById('transcript-feed');"
                 "return [document.getElementById('tx-new').hidden, txPinned,"
                 " f.scrollHeight - f.scrollTop - f.clientHeight <= 24];"),
            Json::array({true, true, true}));

  // Another conversation clears the sheet.
  page("await newChat(); return null;");
  ASSERT_TRUE(
      page_until("txEntries.length === 0 &&"
                 " document.querySelector('#transcript-feed .tx__empty') !== null"));
  page("await toggleTranscript(false); return null;");
  ASSERT_TRUE(width_becomes(kWidth));
}

TEST_F(OverlayTranscript, VerbatimLinesAreStoredInOrderAndSavedAsText) {
  page("setChatMode('verbatim'); return null;");
  ASSERT_TRUE(page_until("document.body.classList.contains('is-verbatim')"));
  // Settled blocks as the heard rows hand them over, not awaited, one right after another.
  page(
      "commitVerbatim('system', 'So tell me about yourself.');"
      " commitVerbatim('system', 'Take your time.');"
      " commitVerbatim('mic', 'Sure, I build payment systems.');"
      " commitVerbatim('system', 'Great.');"
      " paintVerbatimLive('mic', 'and before that I'); return null;");
  // Four blocks make three lines, because the first two come from the same speaker and are joined.
  // The size is tested before the last line is read, as the list may still be shorter.
  ASSERT_TRUE(app.pump_until([&] {
    Json lines = stored_lines();
    return lines.size() == 3 && lines[2].value("content", "") == "Great.";
  })) << stored_lines();
  Json lines = stored_lines();
  EXPECT_EQ(lines[0]["who"], "them");
  EXPECT_EQ(lines[0]["content"], "So tell me about yourself. Take your time.");
  // With tidying off, the shown text and the text as heard are the same.
  EXPECT_EQ(lines[0]["raw"], "So tell me about yourself. Take your time.");
  EXPECT_EQ(lines[1]["who"], "you");
  EXPECT_EQ(lines[1]["content"], "Sure, I build payment systems.");
  EXPECT_EQ(lines[2]["who"], "them");
  // The page and the file agree on ids and order, although the blocks were handed over without
  // waiting for the earlier ones to be stored.
  EXPECT_EQ(page("return messages.filter((m) => m.role === 'transcript').map((m) => m.id);"),
            Json::array({lines[0]["id"], lines[1]["id"], lines[2]["id"]}));
  // The first line names the conversation.
  ASSERT_TRUE(page_until(
      "document.getElementById('conversation-title').textContent.startsWith('Transcript ')"));
  const std::string id = page("return conversationId;");
  EXPECT_EQ(stored(id).value()["title"],
            page("return document.getElementById('conversation-title').textContent;"));
  // Four rows in the chat against three stored lines: the fourth holds the live words, which are
  // shown but not stored until they settle.
  EXPECT_EQ(page("const l = document.querySelector('#chat .vb-live');"
                 "return [l.className, l.dataset.source, l.querySelector('.vb-line__text')"
                 ".textContent, document.querySelectorAll('#chat .vb-line').length];"),
            Json::array({"vb-line vb-live vb-line--you", "mic", "and before that I", 4}));
  snapshot("verbatim-lines");

  app.click("overlay", "#vb-copy");
  ASSERT_TRUE(status_becomes("Transcript copied"));
  const std::string text = page("return verbatimText();");
  EXPECT_EQ(shell::clipboard_text(), text);
  EXPECT_NE(text.find("] Them: So tell me about yourself. Take your time.\n["), std::string::npos);

  app.click("overlay", "#vb-save");
  ASSERT_TRUE(
      page_until("document.getElementById('status-text').textContent.startsWith('Saved "
                 "vantrelo-transcript-')"));
  const std::string saved = status();
  // The status reads "Saved <name> to <folder>". "Saved " has 6 characters, so the name starts at
  // index 6, and its length is the index of " to " less those 6.
  const std::string name = saved.substr(6, saved.find(" to ") - 6);
  EXPECT_EQ(name.substr(name.size() - 4), ".txt");
  // The file holds the same text as the clipboard, with a closing newline added.
  EXPECT_EQ(testing::read_file(download_folder() / name), text + "\n");
  // Saving must not navigate the overlay away from its own page.
  EXPECT_EQ(page("return location.pathname;"), "/src/renderer/overlay/index.html");

  // Nothing to copy or save in a conversation without lines.
  page("paintVerbatimLive('mic', ''); await newChat(); return null;");
  ASSERT_TRUE(page_until("messages.length === 0"));
  for (const char* button : {"#vb-copy", "#vb-save"}) {
    // Resets the status before each click; otherwise the message left by the first button would
    // satisfy the check for the second.
    page("setStatus('idle', 'Ready'); return null;");
    app.click("overlay", button);
    EXPECT_EQ(status(), "Nothing transcribed yet") << button;
  }
  EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{});
}

TEST_F(OverlayTranscript, TidyWithAIStoresTheTidiedTextBesideWhatWasHeard) {
  // The reply depends on the text sent: anything containing "fail" gets an error, the rest comes
  // back with a prefix, so tidied text can be told from heard text.
  app.backend().on("POST", "/v1/tidy", [](const testing::RecordedRequest& r) {
    std::string text = r.json().value_or(Json()).value("text", "");
    if (text.find("fail") != std::string::npos) return Reply::json(500, {{"error", "busy"}});
    return Reply::json(200, {{"tidied", "Tidied: " + text}});
  });
  page("setChatMode('verbatim'); return null;");
  const auto before = app.backend().requests_to("/v1/tidy").size();
  page("commitVerbatim('system', 'um so we uh shipped it'); return null;");
  ASSERT_TRUE(app.pump_until([&] { return stored_lines().size() == 1; }));
  // The stored line shows that the commit went through; the extra time lets an unwanted request
  // arrive before the count is compared.
  app.pump(300ms);
  EXPECT_EQ(app.backend().requests_to("/v1/tidy").size(), before) << "off by default";

  // Switching on tidies the existing line now.
  page(
      "const b = document.getElementById('vb-tidy'); b.checked = true;"
      " b.dispatchEvent(new Event('change')); return null;");
  EXPECT_EQ(page("return [document.getElementById('vb-status').textContent,"
                 " document.body.classList.contains('vb-tidy-on')];"),
            Json::array({"Transcribing. Each paragraph is tidied by AI (billed).", true}));
  ASSERT_TRUE(app.pump_until([&] {
    Json lines = stored_lines();
    return lines.size() == 1 && lines[0].value("content", "") == "Tidied: um so we uh shipped it";
  })) << stored_lines();
  // Tidying replaces the shown content and leaves the raw text as it was heard.
  EXPECT_EQ(stored_lines()[0]["raw"], "um so we uh shipped it");
  ASSERT_TRUE(app.pump_until(
      [&] { return get_config_value(*app.state().config, "verbatimTidy") == true; }));
  snapshot("verbatim-tidied");

  // The other speaker's words finish the paragraph: it is tidied at once. An error reply shows.
  page("commitVerbatim('mic', 'this will fail'); commitVerbatim('system', 'next'); return null;");
  ASSERT_TRUE(
      page_until("document.getElementById('status-text').textContent.startsWith('Tidy failed: ')"));
  // A failed tidy loses nothing: the line keeps its heard words as content, and the next speaker's
  // line is stored after it.
  ASSERT_TRUE(app.pump_until([&] {
    Json lines = stored_lines();
    return lines.size() == 3 && lines[1].value("content", "") == "this will fail";
  }));

  // Switched off again and waited for below, because the setting is saved in the configuration
  // that the tests share.
  page(
      "const b = document.getElementById('vb-tidy'); b.checked = false;"
      " b.dispatchEvent(new Event('change')); return null;");
  EXPECT_EQ(page("return document.getElementById('vb-status').textContent;"),
            "Transcribing. Nothing is sent to the AI.");
  ASSERT_TRUE(app.pump_until(
      [&] { return get_config_value(*app.state().config, "verbatimTidy") == false; }));
}

}  // namespace
}  // namespace vantrelo
