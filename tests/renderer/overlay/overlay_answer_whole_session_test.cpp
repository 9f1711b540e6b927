// An answer once it has streamed into the overlay page of the real program, read as the user and
// assistive technology read it: a long answer after an unclosed tag, streamed by the fake back
// end at its own pace while the page's thread is held at random moments, holds every word of
// one pass soon after its end and still holds them later; a paint of the piece painter lost,
// put in the wrong place or failing half-way is mended once the answer's paints settle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/desktop.hpp"
#include "support/files.hpp"
#include "support/overlay_session.hpp"
#include "support/page_app.hpp"
#include "support/wait.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::answer_stream;
using testing::PageApp;
using testing::Reply;

// Assistive technology reads the page through this process's accessibility bridge, which the
// session turns off for the other page tests; on before the application starts.
const bool kAccessible = [] {
  unsetenv("NO_AT_BRIDGE");
  return true;
}();

// Minified script leaving `<b>` open, the paragraph "And again in a list:" and a two-item list
// whose 20 KB first item names the open tag again.
std::string unclosed_tag_list() {
  const char* src = std::getenv("VANTRELO_SOURCE_DIR");
  return testing::read_file(std::string(src ? src : ".") +
                            "/tests/renderer/fixtures/answer-unclosed-tag-list.md");
}

// Page script: `ONE`, the markup of one pass over `TEXT`; `WANT`, the words it shows in a bubble
// of the chat; `BLOCKS`, the text of each of its innermost blocks without white space, in order,
// its links left out (assistive technology reads a link as an object of its own, and reading
// each costs the test a few calls); `bubble()`, the newest answer's bubble; `words(t)`.
constexpr std::string_view kExpected =
    "window.words = (t) => t.split(/\\s+/).filter(Boolean);"
    "window.bubble = () => document.querySelector(`#chat [data-msg-id=\"${messages.at(-1).id}\"] "
    ".msg__bubble`);"
    "const d = document.createElement('div'); d.className = 'msg__bubble';"
    " d.style.cssText = 'position: absolute; left: -20000px; width: 600px';"
    " document.getElementById('chat').appendChild(d);"
    " window.ONE = onePass(TEXT); d.innerHTML = ONE; window.WANT = words(d.innerText).join(' ');"
    " const kinds = 'p, li, pre, h1, h2, h3, h4, h5, h6, td, th';"
    " window.BLOCKS = [...d.querySelectorAll(kinds)].filter((b) => !b.querySelector(kinds))"
    ".map((b) => { const c = b.cloneNode(true); for (const a of c.querySelectorAll('a')) "
    "a.remove();"
    " return c.textContent.replace(/\\s/g, ''); }); d.remove(); return null;";

// Page script: what the newest answer's bubble shows, in words, against one pass.
constexpr std::string_view kShown =
    "const b = bubble(); const got = b ? words(b.innerText).join(' ') : '';"
    " let same = 0; while (same < got.length && got[same] === WANT[same]) same++;"
    " return {whole: got === WANT, one: !!b && b.innerHTML === ONE, chars: got.length,"
    " want: WANT.length, same, end: got.slice(-40)};";

// Holds the page's thread for 20 to 200 ms at random moments until HOLD is false.
constexpr std::string_view kHold =
    "window.HOLD = true; const hold = () => { if (!window.HOLD) return;"
    " const until = performance.now() + 20 + Math.random() * 180;"
    " while (performance.now() < until) {} setTimeout(hold, Math.random() * 300); };"
    " setTimeout(hold, 0); return null;";

std::string said(const Json& shown) {
  return std::to_string(shown.value("chars", 0)) + " of " + std::to_string(shown.value("want", 0)) +
         " characters of words, the same up to " + std::to_string(shown.value("same", 0)) +
         ", ending \"" + shown.value("end", std::string()) + "\"";
}

class OverlayAnswerWhole : public testing::OverlayPageTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(testing::start_signed_in_conversation(PageApp::get()));
  }

  // The fixture, with ONE, WANT and BLOCKS made from it in the page (see kExpected).
  std::string fixture_and_expected() {
    const std::string text = unclosed_tag_list();
    page(std::string(testing::kOnePassScript) + "window.TEXT = " + dump_compact(Json(text)) + ";" +
         std::string(kExpected));
    return text;
  }

  // Asks in a conversation of its own.
  void ask(const std::string& question) {
    page("await newChat(); return null;");
    ASSERT_TRUE(page_until("conversationId && messages.length === 0 && !streaming"));
    app.type("overlay", "#question-input", question);
    app.key("overlay", "#question-input", "Enter");
  }

  // Until the answer has ended: its status and the page's.
  void wait_end() {
    ASSERT_TRUE(
        page_until("messages.length === 2 && messages[1].status === 'complete' && "
                   "document.getElementById('status-text').textContent === 'Ready'"));
  }

  // The overlay's document as assistive technology reads it, by a process of its own while
  // this one's loop answers for the top of the tree.
  std::string read_aloud() {
    // Built beside this program (build/tests/e2e, this one in build/tests/renderer/overlay).
    const std::string reader = (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                "../../e2e/accessible_text")
                                   .string();
    // Each call of the reader waits while the engine works on the page's thread, which on a busy
    // machine holds it for tens of seconds: it has the test's own deadline.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(testing::test_time_left());
    std::string text;
    std::atomic<bool> done{false};
    std::thread run([&] {
      text = testing::output_of({"timeout", std::to_string(std::max<long>(left.count(), 1)), reader,
                                 std::to_string(getpid()), "Vantrelo", "--without-objects"});
      done = true;
    });
    app.pump_until([&] { return done.load(); }, left + 10s);
    run.join();
    return text;
  }

  // What showing one pass of TEXT at once in a bubble of the chat costs the page: from the call
  // that inserts it until the page's thread is free again (two calls in a row answered at once;
  // a call waits while the engine works on the page's thread).
  std::chrono::milliseconds whole_at_once() {
    const auto start = Clock::now();
    page(
        "const d = document.createElement('div'); d.className = 'msg__bubble';"
        " d.innerHTML = ONE; document.getElementById('chat').appendChild(d); window.ONCE = d;"
        " return null;");
    auto free_since = Clock::now();
    for (int quick = 0; quick < 2 && Clock::now() - start < 120s;) {
      app.pump(200ms);
      const auto asked = Clock::now();
      page("return null;");
      const bool at_once = Clock::now() - asked < 50ms;
      if (at_once && quick == 0) free_since = asked;
      quick = at_once ? quick + 1 : 0;
    }
    page("ONCE.remove(); return null;");
    return std::chrono::duration_cast<std::chrono::milliseconds>(free_since - start);
  }

  // The blocks of one pass that assistive technology does not read, in order (white space and
  // links aside), each as its first characters and its length.
  std::vector<std::string> unread_blocks() {
    std::string aloud = read_aloud();
    read_chars_ = aloud.size();
    std::erase_if(aloud, [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; });
    std::vector<std::string> missing;
    std::size_t from = 0;
    for (const Json& block : page("return BLOCKS;")) {
      const std::string b = block.get<std::string>();
      const std::size_t at = aloud.find(b, from);
      if (at == std::string::npos) {
        missing.push_back("\"" + b.substr(0, 30) + "\" (" + std::to_string(b.size()) + ")");
      } else {
        from = at + b.size();
      }
    }
    return missing;
  }

  // How soon after its end an answer must show whole, and what that is counted against.
  struct Soon {
    std::chrono::milliseconds once;  // what showing the whole answer at once costs the page now
    std::chrono::milliseconds span;  // max(5 s, 3 x once)
  };

  // With the bar open and assistive technology reading the page (its accessibility tree live,
  // as once any reader has looked), what showing one pass of TEXT at once costs the engine now:
  // for a document of thousands of nested inline elements its own work holds the page's thread
  // for seconds after the script that inserts it, and no painter can show the answer sooner.
  Soon soon() {
    page("expandPanel(); return null;");
    read_aloud();
    const auto once = whole_at_once();
    return {once, std::max<std::chrono::milliseconds>(5s, 3 * once)};
  }

  // What the newest bubble shows (kShown), looked at until `key` holds or `span` has passed
  // since `end`.
  Json shown_until(const char* key, Clock::time_point end, std::chrono::milliseconds span) {
    Json shown = page(std::string(kShown));
    while (shown.value(key, false) == false && Clock::now() - end < span) {
      app.pump(100ms);
      shown = page(std::string(kShown));
    }
    return shown;
  }

  // The blocks assistive technology does not read (unread_blocks), read again until there are
  // none or `span` has passed since `end`.
  std::vector<std::string> unread_until(Clock::time_point end, std::chrono::milliseconds span) {
    std::vector<std::string> unread = unread_blocks();
    while (!unread.empty() && Clock::now() - end < span) {
      app.pump(200ms);
      unread = unread_blocks();
    }
    return unread;
  }

  // The length of what assistive technology read last.
  std::size_t read_chars_ = 0;
};

// The fixture through the real page in pieces of 101 and 7 characters, with reads as the page
// makes them and with every read running past its slice of the frame (as on a machine busy
// enough that no read of a long block fits in one), the page's thread held at random moments
// while it streams, and assistive technology reading the page (as the user who found the fault
// did). Soon after the end the bubble shows every word of one pass, and assistive technology
// reads every block of it; 5 s on it still does. "Soon" is counted against what showing the
// whole answer at once costs this engine now: with the accessibility tree live, the engine's own
// work for a document of thousands of nested inline elements holds the page's thread for seconds
// after the script that inserts it, and no painter can show the answer sooner than that. The
// wait is the test's own: the page's flags that say its paints are done are not waited for, and
// nothing is flushed that the program would not run.
TEST_F(OverlayAnswerWhole, ALongAnswerAfterAnUnclosedTagShowsWholeSoonAfterItsEnd) {
  const std::string text = fixture_and_expected();
  ASSERT_GT(text.size(), 50000u);
  const auto [once, span] = soon();
  app.clear_console("overlay");
  for (const char* slice : {"8", "-1"}) {
    for (std::size_t piece : {101, 7}) {
      const std::string name = "pieces of " + std::to_string(piece) +
                               (slice[0] == '-' ? ", every read past its slice" : "");
      page(std::string("mdSliceMs = ") + slice + "; return null;");
      app.backend().on("POST", "/v1/ask", answer_stream(text, piece));
      page(std::string(kHold));
      ASSERT_NO_FATAL_FAILURE(ask(name));
      ASSERT_NO_FATAL_FAILURE(wait_end());
      page("window.HOLD = false; return null;");
      const auto end = Clock::now();
      const Json at_end = page(std::string(kShown));
      const Json shown = shown_until("whole", end, span);
      EXPECT_EQ(shown.value("whole", false), true)
          << name << ": at the end " << said(at_end) << "; " << span.count()
          << " ms later (the whole answer at once costs the page " << once.count() << " ms) "
          << said(shown);
      const auto whole = Clock::now();
      EXPECT_EQ(unread_until(end, span), std::vector<std::string>{})
          << name << ": not read aloud (the last read gave " << read_chars_ << " characters)";
      // And still so 5 s on, with nothing asked of the page meanwhile.
      if (Clock::now() - whole < 5s)
        app.pump(
            std::chrono::duration_cast<std::chrono::milliseconds>(5s - (Clock::now() - whole)));
      const Json later = page(std::string(kShown));
      EXPECT_EQ(later.value("whole", false), true) << name << ": 5 s on " << said(later);
    }
  }
  page("mdSliceMs = 8; return null;");
  // The painter showed each answer whole by itself: nothing had to be mended.
  for (const std::string& w : app.console_warnings("overlay"))
    EXPECT_EQ(w.find("painted again whole"), std::string::npos) << w;
  page("dom.chat.scrollTo({top: 0, behavior: 'instant'}); return null;");
  snapshot("answer-unclosed-tag-list");
}

// A slip of the piece painter made through the page's own painter: the second piece it is
// given is not painted; the last piece (the list) is painted and then its element moved to the
// top of the bubble; or the second piece's paint fails half-way. Once the answer's paints
// settle, the bubble is painted again whole: soon after the end, counted as in the test above,
// it is one pass, read aloud whole.
TEST_F(OverlayAnswerWhole, APaintLostOrMisplacedIsMendedOnceTheAnswerSettles) {
  const std::string text = fixture_and_expected();
  const auto [once, span] = soon();
  // The first painter made after SLIP is set slips once.
  page(
      "const own = makeMarkdownPainter; makeMarkdownPainter = (container) => {"
      " const p = own(container); const kind = window.SLIP; window.SLIP = null;"
      " if (!kind) return p; const settle = p.settle; let n = 0;"
      " p.settle = (piece, clean) => { n++;"
      "  if (kind === 'lost' && n === 2) return;"
      "  if (kind === 'failing' && n === 2) throw new Error('a paint failed half-way');"
      "  settle(piece, clean);"
      "  if (kind === 'misplaced' && piece.html.includes('<ul>'))"
      "   container.insertBefore(container.lastElementChild, container.firstChild);"
      " }; return p; }; return null;");
  app.backend().on("POST", "/v1/ask", answer_stream(text, 101));
  for (const char* slip : {"lost", "misplaced", "failing"}) {
    page(std::string("window.SLIP = '") + slip + "'; return null;");
    ASSERT_NO_FATAL_FAILURE(ask(std::string("a paint ") + slip));
    ASSERT_NO_FATAL_FAILURE(wait_end());
    EXPECT_EQ(page("return window.SLIP;"), Json()) << "the painter never slipped";
    const auto end = Clock::now();
    const Json shown = shown_until("one", end, span);
    EXPECT_EQ(shown.value("one", false), true)
        << "a paint " << slip << ": " << span.count()
        << " ms after the end (the whole answer at once costs the page " << once.count() << " ms) "
        << said(shown);
    EXPECT_EQ(unread_until(end, span), std::vector<std::string>{})
        << "a paint " << slip << ": not read aloud (the last read gave " << read_chars_
        << " characters)";
  }
}

}  // namespace
}  // namespace vantrelo
