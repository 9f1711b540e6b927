// Asking in the overlay page of the real program, answered by the fake back end: the answer
// streams in as markdown with highlighted code, a second question waits for the first answer,
// End interrupts, failures show their text, links open in the browser, code blocks copy and
// save, and the page's own rules for claims, errors and sanitising hold.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"
#include "tray/tray.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::answer_stream;
using testing::PageApp;
using testing::RecordedRequest;
using testing::Reply;
using testing::sse_done;
using testing::sse_line;

constexpr std::string_view kCodeAnswer =
    "Use a **heap** here.\n\n"
    "```python\n"
    "import heapq\n"
    "def top(k, xs):\n"
    "    return heapq.nlargest(k, xs)\n"
    "```\n\n"
    "It runs in O(n log k).";

// An answer streamed in pieces of `piece` bytes that are also cut at each of `cuts`, then done.
Reply answer_stream_cut(std::string_view text, std::size_t piece, std::vector<std::size_t> cuts) {
  for (std::size_t at = piece; at < text.size(); at += piece) cuts.push_back(at);
  cuts.push_back(text.size());
  std::sort(cuts.begin(), cuts.end());
  Reply r = Reply::stream();
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    if (to <= from) continue;
    r.write(sse_line({{"type", "chunk"}, {"text", std::string(text.substr(from, to - from))}}));
    from = to;
  }
  r.write(sse_line({{"type", "done"}, {"model", "m-fast"}, {"usage", {{"in", 10}, {"out", 5}}}}));
  r.write(sse_done());
  return r;
}

std::string question_of(const RecordedRequest& r) {
  auto body = r.json();
  return body ? body->value("question", "") : "";
}

class OverlayAsking : public testing::OverlayPageTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(testing::start_signed_in_conversation(PageApp::get()));
  }

  void SetUp() override {
    // Each test asks in a conversation of its own.
    page("await newChat(); return null;");
    ASSERT_TRUE(page_until("conversationId && messages.length === 0 && !streaming"));
  }

  std::size_t asks() { return app.backend().requests_to("/v1/ask").size(); }

  // The shortcut's "type" opens the panel and puts the caret in the composer; the question is
  // typed there and sent with Enter. (Input is dispatched in the page: real keys can lose the
  // focus to the windows of other test programs of the session.)
  void ask_typed(const std::string& text) {
    run_tray_action(app.state(), "type");
    ASSERT_TRUE(
        page_until("document.activeElement && document.activeElement.id === 'question-input'"));
    ask_scripted(text);
  }
  // Enter also sends while Send is disabled during an answer.
  void ask_scripted(const std::string& text) {
    app.type("overlay", "#question-input", text);
    app.key("overlay", "#question-input", "Enter");
  }
};

TEST_F(OverlayAsking, ATypedQuestionStreamsAMarkdownAnswerWithHighlightedCode) {
  app.backend().on("POST", "/v1/ask", answer_stream(kCodeAnswer, 7, "first-piece"));
  ask_typed("How do I keep the top k?");
  ASSERT_TRUE(page_until("messages.length === 2 && messages[1].content.length > 0"));
  // While the answer arrives: answering, Send disabled, the thinking bar shown.
  Json during = page(
      "return [document.getElementById('status-text').textContent,"
      " document.getElementById('btn-ask').disabled, "
      "document.getElementById('thinking-bar').hidden,"
      " document.getElementById('question-input').value, document.activeElement.id];");
  EXPECT_EQ(during, Json::array({"Answering", true, false, "", "question-input"}));
  snapshot("answer-streaming");
  app.backend().signal("first-piece");
  ASSERT_TRUE(
      page_until("!streaming && messages[1].status === 'complete' && answerViews.size === 0"));

  Json done = page(
      "const el = document.querySelector(`#chat [data-msg-id=\"${messages[1].id}\"]`);"
      "const pre = el.querySelector('pre');"
      "return {bold: el.querySelector('.msg__bubble strong').textContent,"
      " lang: pre.querySelector('.code-block__lang').textContent,"
      " buttons: [...pre.querySelectorAll('.code-block__btn')].map((b) => b.textContent),"
      " coloured: pre.querySelectorAll('code .hljs-keyword').length > 0,"
      " clamped: pre.classList.contains('clamped'),"
      " user: document.querySelector(`#chat [data-msg-id=\"${messages[0].id}\"] "
      ".msg__bubble`).textContent,"
      " tokens: document.getElementById('token-badge').textContent,"
      " latency: /^\\d+ ms$/.test(document.getElementById('latency-badge').textContent),"
      " status: document.getElementById('status-text').textContent,"
      " send: document.getElementById('btn-ask').disabled,"
      " thinking: document.getElementById('thinking-bar').hidden};");
  EXPECT_EQ(done["bold"], "heap");
  EXPECT_EQ(done["lang"], "python");
  EXPECT_EQ(done["buttons"], Json::array({"Copy", "Download"}));
  EXPECT_EQ(done["coloured"], true);
  EXPECT_EQ(done["clamped"], false);
  EXPECT_EQ(done["user"], "How do I keep the top k?");
  EXPECT_EQ(done["tokens"], "15 tok");
  EXPECT_EQ(done["latency"], true);
  EXPECT_EQ(done["status"], "Ready");
  EXPECT_EQ(done["send"], false);
  EXPECT_EQ(done["thinking"], true);
  // Painted a block at a time while it streamed, it reads as a whole paint of its text does.
  EXPECT_EQ(page("const bubble = document.querySelector(`#chat [data-msg-id=\"${messages[1].id}\"] "
                 ".msg__bubble`);"
                 "const whole = document.createElement('div'); whole.innerHTML = "
                 "renderAiContent(messages[1].content);"
                 "enhanceCodeBlocksForElement(whole); return [bubble.children.length, "
                 "whole.textContent === bubble.textContent];"),
            Json::array({3, true}));
  snapshot("answer-done");

  // What the back end and the store received.
  auto sent = app.backend().requests_to("/v1/ask");
  ASSERT_FALSE(sent.empty());
  auto body = sent.back().json().value_or(Json());
  EXPECT_EQ(body["question"], "How do I keep the top k?");
  EXPECT_EQ(body["chatMode"], "general");
  EXPECT_EQ(body["conversationHistory"], Json::array());
  const std::string cid = page("return conversationId;");
  auto conversation = stored(cid);
  ASSERT_TRUE(conversation);
  ASSERT_EQ((*conversation)["messages"].size(), 2u);
  EXPECT_EQ((*conversation)["messages"][1]["content"], kCodeAnswer);
  EXPECT_EQ(page("return messages[1].content;"), kCodeAnswer);
  EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{});
}

TEST_F(OverlayAsking, ASecondQuestionDuringAnAnswerIsSentAfterIt) {
  app.backend().on("POST", "/v1/ask", [](const RecordedRequest& r) {
    if (question_of(r) == "first") return answer_stream("First answer.", 5, "release-first");
    return answer_stream("Second answer.", 5);
  });
  const auto before = asks();
  ask_scripted("first");
  ASSERT_TRUE(page_until("messages.length === 2 && messages[1].content.length > 0"));
  ask_scripted("second");
  EXPECT_EQ(page("return [sendQueued, document.getElementById('status-text').textContent,"
                 " document.getElementById('question-input').value];"),
            Json::array({true, "Sends when this answer finishes", "second"}));
  // Two presses in the same moment while idle would still make one ask; here none goes yet.
  app.pump(300ms);
  EXPECT_EQ(asks(), before + 1);

  app.backend().signal("release-first");
  ASSERT_TRUE(
      page_until("messages.length === 4 && !streaming && messages[3].status === 'complete' && "
                 "answerViews.size === 0"));
  EXPECT_EQ(asks(), before + 2);
  auto second = app.backend().requests_to("/v1/ask").back().json().value_or(Json());
  EXPECT_EQ(second["question"], "second");
  EXPECT_EQ(second["conversationHistory"],
            Json::parse(
                R"([{"role":"user","content":"first"},{"role":"ai","content":"First answer."}])"));
  EXPECT_EQ(
      page("return messages.map((m) => [m.role, m.content]);"),
      Json::parse(
          R"([["user","first"],["ai","First answer."],["user","second"],["ai","Second answer."]])"));
}

TEST_F(OverlayAsking, TwoPressesInTheSameMomentMakeOneAsk) {
  app.backend().on("POST", "/v1/ask", answer_stream("Once.", 5));
  // The first press empties the composer at once: with a page attached (pending context), the
  // second press still has something to send, and finds the claim held while the first waits
  // for its conversation (none is on screen).
  for (const bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "a page attached, no conversation on screen" : "the composer alone");
    if (attached) {
      page(
          "applyConversation(null); attachmentContext.push({name: 'jobs.example.com', type: "
          "'url', content: 'We hire.', _pending: true}); return null;");
    }
    const auto before = asks();
    page(
        "const q = document.getElementById('question-input'); q.value = 'just once';"
        "const b = document.getElementById('btn-ask'); b.click(); b.click(); return null;");
    ASSERT_TRUE(
        page_until("!streaming && messages.length === 2 && messages[1].status === 'complete' && "
                   "answerViews.size === 0"));
    app.pump(200ms);
    EXPECT_EQ(asks(), before + 1);
    EXPECT_EQ(page("return [messages[0].content, messages[0].context.length, "
                   "attachmentContext.length];"),
              Json::array({"just once", attached ? 1 : 0, 0}));
  }
  // The tray's "ask" with an empty composer does nothing either.
  const auto before = asks();
  page("document.getElementById('question-input').value = ''; return null;");
  emit_to_window(app.state(), "overlay", "vantrelo:triggerAsk", nullptr);
  app.pump(300ms);
  EXPECT_EQ(asks(), before);
}

TEST_F(OverlayAsking, EndDuringAnAnswerKeepsItAsInterrupted) {
  app.backend().on(
      "POST", "/v1/ask",
      Reply::stream().write(sse_line({{"type", "chunk"}, {"text", "Partial words"}})).hold());
  ask_scripted("a long one");
  ASSERT_TRUE(page_until("messages.length === 2 && messages[1].content === 'Partial words'"));
  const std::string cid = page("return conversationId;");
  const std::string aid = page("return messages[1].id;");
  // A send queued behind the answer goes with the session.
  ask_scripted("queued");
  ASSERT_TRUE(page_until("sendQueued"));
  const auto before = asks();

  app.click("overlay", "#btn-end-session");
  ASSERT_TRUE(page_until("sessionEnded"));
  ASSERT_TRUE(page_until("messages[1].status === 'interrupted'"));
  Json shown = page("const el = document.querySelector(`#chat [data-msg-id=\"" + aid +
                    "\"]`);"
                    "return [el.querySelector('.msg__bubble').textContent.trim(),"
                    " el.querySelector('.msg__status--interrupted').textContent, streaming, "
                    "sendQueued, currentAiId,"
                    " document.getElementById('btn-ask').disabled];");
  EXPECT_EQ(shown,
            Json::array({"Partial words", "Interrupted: this answer was stopped before it finished",
                         false, false, nullptr, false}));
  ASSERT_TRUE(app.pump_until([&] {
    auto c = stored(cid);
    return c && (*c)["messages"].size() == 2 && (*c)["messages"][1]["status"] == "interrupted";
  }));
  EXPECT_EQ((*stored(cid))["messages"][1]["content"], "Partial words");
  app.pump(500ms);
  EXPECT_EQ(asks(), before);

  // The next session; reopened, the conversation shows the stored partial answer and its note.
  ASSERT_TRUE(app.wait_loaded("setup"));
  ASSERT_EQ(app.start_session({{"conversation", "new"}, {"autoListen", false}})["success"], true);
  ASSERT_TRUE(page_until("!sessionEnded"));
  page("await loadConversationById('" + cid + "'); return null;");
  ASSERT_TRUE(page_until("conversationId === '" + cid + "'"));
  EXPECT_EQ(page("const el = document.querySelector(`#chat [data-msg-id=\"" + aid +
                 "\"]`); return [el.querySelector('.msg__bubble').textContent.trim(),"
                 " !!el.querySelector('.msg__status--interrupted')];"),
            Json::array({"Partial words", true}));
  page("expandPanel(); return null;");
  snapshot("answer-interrupted");
}

TEST_F(OverlayAsking, FailuresShowTheirText) {
  page("await newChat(); return null;");
  app.backend().on("POST", "/v1/ask", Reply::json(503, {{"error", "Model overloaded"}}));
  ask_scripted("will it fail");
  ASSERT_TRUE(page_until("!streaming && messages.length === 2 && messages[1].status === 'error'"));
  // Nothing came before the failure: its line alone.
  EXPECT_EQ(page("const el = document.querySelector(`#chat [data-msg-id=\"${messages[1].id}\"]`);"
                 "const line = el.querySelector('.msg__error');"
                 "return [!!el.querySelector('.msg__bubble'), line.textContent,"
                 " line.querySelector('strong').textContent,"
                 " document.getElementById('status-text').textContent,"
                 " document.getElementById('btn-ask').disabled];"),
            Json::array({false, "Error: Model overloaded", "Error:", "Ready", false}));

  // Refused before the stream: no token.
  page("await newChat(); return null;");
  app.state().token->set_token("");
  ask_scripted("no token");
  ASSERT_TRUE(page_until("!streaming && messages.length === 2 && messages[1].status === 'error'"));
  EXPECT_EQ(
      page("return [messages[1].content, messages[1].error,"
           " document.querySelector('#chat .msg__error').textContent];"),
      Json::array({"", "Server not configured. Open Setup and enter the server URL and token.",
                   "Error: Server not configured. Open Setup and enter the server URL and "
                   "token."}));
  app.state().token->set_token("page-token");
}

// An answer that fails after part of it came keeps that part on screen with the failure's line
// under it, as it streamed and when the conversation is shown again from the store: a back end
// that fails after three pieces, and an answer cut at the 4 MB cap.
TEST_F(OverlayAsking, AnErrorAfterTextKeepsTheTextWithTheErrorUnderIt) {
  constexpr std::string_view kCut = "The answer is too long (limit 4 MB); it was cut off here";
  // Paragraphs of a hundred words; a piece of a million bytes ends between two of them.
  std::string paragraph;
  for (int i = 0; i < 100; ++i) paragraph += "word" + std::to_string(i % 10) + " ";
  paragraph.back() = '\n';
  paragraph += "\n";
  std::string megabyte;
  while (megabyte.size() + paragraph.size() <= 1000000) megabyte += paragraph;
  megabyte.append(1000000 - megabyte.size(), '\n');

  struct Case {
    std::string name;
    Reply reply;
    std::string text;  // what came before the failure
    std::string error;
  } cases[] = {
      {"error after three pieces",
       Reply::stream()
           .write(sse_line({{"type", "chunk"}, {"text", "Use a **heap**"}}))
           .write(sse_line({{"type", "chunk"}, {"text", " of size k.\n\n"}}))
           .write(sse_line({{"type", "chunk"}, {"text", "It runs in O(n log k)."}}))
           .write(sse_line({{"type", "error"}, {"error", "Model overloaded"}}))
           .write(sse_done()),
       "Use a **heap** of size k.\n\nIt runs in O(n log k).", "Model overloaded"},
      {"answer over 4 MB",
       [&] {
         Reply r = Reply::stream();
         for (int i = 0; i < 5; ++i) r.write(sse_line({{"type", "chunk"}, {"text", megabyte}}));
         r.write(sse_line({{"type", "done"}})).write(sse_done());
         return r;
       }(),
       megabyte + megabyte + megabyte + megabyte, std::string(kCut)},
  };
  // The answer's element: its bubble's text, what follows the bubble, and whether the bubble
  // reads as one pass over the text does.
  const std::string shown =
      "const el = document.querySelector(`#chat [data-msg-id=\"${messages[1].id}\"]`);"
      "const bubble = el.querySelector('.msg__bubble');"
      "const whole = document.createElement('div');"
      "whole.innerHTML = renderAiContent(messages[1].content);"
      "enhanceCodeBlocksForElement(whole);"
      "return [bubble.textContent.length > 0, bubble.innerHTML === whole.innerHTML,"
      " [...el.children].slice(2).map((e) => [e.className, e.textContent]),"
      " el.querySelector('.msg__error strong').textContent,"
      // The line is in view: the chat ends with it.
      " (() => { const chat = document.getElementById('chat').getBoundingClientRect();"
      " const line = el.querySelector('.msg__error').getBoundingClientRect();"
      " return line.top >= chat.top && line.bottom <= chat.bottom; })()];";
  for (auto& c : cases) {
    page("await newChat(); return null;");
    app.backend().on("POST", "/v1/ask", c.reply);
    ask_scripted("will it fail");
    ASSERT_TRUE(page_until("!streaming && messages.length === 2 && messages[1].status === 'error'"))
        << c.name;
    const std::string cid = page("return conversationId;");
    // What streamed stays: its length and its ends, the texts being long.
    EXPECT_EQ(page("const t = messages[1].content;"
                   "return [t.length, t.slice(0, 40), t.slice(-40), messages[1].error];"),
              Json::array({c.text.size(), c.text.substr(0, 40),
                           c.text.substr(c.text.size() - std::min<std::size_t>(40, c.text.size())),
                           c.error}))
        << c.name;
    ASSERT_TRUE(page_until("answerViews.size === 0")) << c.name;
    const Json expected =
        Json::array({true, true, Json::array({Json::array({"msg__error", "Error: " + c.error})}),
                     "Error:", true});
    EXPECT_EQ(page(shown), expected) << c.name;
    EXPECT_EQ(page("return [document.getElementById('status-text').textContent,"
                   " document.getElementById('btn-ask').disabled];"),
              Json::array({"Ready", false}))
        << c.name;
    snapshot(c.name == "answer over 4 MB" ? "answer-cut-live" : "answer-error-live");

    // The store keeps the text and the failure apart; shown again, the answer reads the same.
    auto kept = stored(cid);
    ASSERT_TRUE(kept.has_value()) << c.name;
    EXPECT_EQ((*kept)["messages"][1]["content"] == c.text, true) << c.name;
    EXPECT_EQ((*kept)["messages"][1]["error"], c.error) << c.name;
    EXPECT_EQ((*kept)["messages"][1]["status"], "error") << c.name;
    page("applyConversation(null); await loadConversationById('" + cid + "'); return null;");
    ASSERT_TRUE(page_until("conversationId === '" + cid + "' && messages.length === 2"));
    ASSERT_TRUE(page_until("chatPaint === null && answerViews.size === 0")) << c.name;
    EXPECT_EQ(page(shown), expected) << c.name;
    snapshot(c.name == "answer over 4 MB" ? "answer-cut-reopened" : "answer-error-reopened");
  }
}

TEST_F(OverlayAsking, ALinkInAnAnswerOpensInTheBrowserAndTheOverlayStays) {
  app.backend().on(
      "POST", "/v1/ask",
      answer_stream("See [the docs](https://example.com/docs?q=1) or [this](javascript:alert(1)).",
                    9));
  ask_scripted("where are the docs");
  ASSERT_TRUE(
      page_until("!streaming && messages[1].status === 'complete' && answerViews.size === 0"));
  const std::string href = page("return location.href;");
  EXPECT_EQ(
      page("return [...document.querySelectorAll('#chat a')].map((a) => a.getAttribute('href'));"),
      Json::array({"https://example.com/docs?q=1", nullptr}));
  const auto opened = app.opened_urls().size();
  ASSERT_TRUE(app.click("overlay", "#chat a[href]"));
  ASSERT_TRUE(app.pump_until([&] { return app.opened_urls().size() == opened + 1; }));
  EXPECT_EQ(app.opened_urls().back(), "https://example.com/docs?q=1");
  app.pump(300ms);
  EXPECT_EQ(page("return location.href;"), href);
  EXPECT_EQ(app.opened_urls().size(), opened + 1);
}

TEST_F(OverlayAsking, CodeBlocksCopyExpandAndSave) {
  std::string long_code = "```cpp\n";
  for (int i = 0; i < 19; ++i)
    long_code += "int v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  long_code += "```";
  app.backend().on("POST", "/v1/ask", answer_stream(long_code, 11));
  ask_scripted("nineteen lines");
  ASSERT_TRUE(
      page_until("!streaming && messages[1].status === 'complete' && answerViews.size === 0"));
  const std::string pre = "document.querySelector('#chat pre')";
  EXPECT_EQ(
      page("const p = " + pre +
           "; return [p.classList.contains('clamped'), "
           "p.querySelector('.code-block__lang').textContent,"
           " [...p.querySelectorAll('.code-block__btn')].map((b) => b.textContent),"
           " Math.round(p.querySelector('code').getBoundingClientRect().height)];"),
      Json::array({true, "cpp · 19 lines", Json::array({"Copy", "Expand", "Download"}), 320}));
  snapshot("code-clamped");

  app.click("overlay", "#chat pre [data-action=expand]");
  EXPECT_EQ(page("const p = " + pre +
                 "; return [p.classList.contains('expanded'), "
                 "p.querySelector('[data-action=expand]').textContent,"
                 " p.querySelector('code').getBoundingClientRect().height > 320];"),
            Json::array({true, "Collapse", true}));

  app.click("overlay", "#chat pre [data-action=copy]");
  ASSERT_TRUE(page_until(pre + ".querySelector('[data-action=copy]').textContent === 'Copied'"));
  EXPECT_EQ(
      page("return " + pre + ".querySelector('[data-action=copy]').classList.contains('is-ok');"),
      true);
  std::string code = long_code.substr(7, long_code.size() - 7 - 3);
  EXPECT_EQ(shell::clipboard_text(), code);
  ASSERT_TRUE(page_until(pre + ".querySelector('[data-action=copy]').textContent === 'Copy'"));

  // The names the file would take are held by links: one that leads nowhere, one to a file
  // elsewhere. Neither is written through; the file takes the next free name.
  namespace fs = std::filesystem;
  testing::TempDir elsewhere;
  const fs::path folder = download_folder();
  fs::create_directories(folder);
  for (const char* taken : {"snippet.cpp", "snippet (1).cpp", "snippet (2).cpp"})
    fs::remove(folder / taken);
  fs::create_symlink(elsewhere / "nowhere.cpp", folder / "snippet.cpp");
  testing::write_file(elsewhere / "kept.cpp", "kept");
  fs::create_symlink(elsewhere / "kept.cpp", folder / "snippet (1).cpp");

  app.click("overlay", "#chat pre [data-action=download]");
  ASSERT_TRUE(
      page_until("document.getElementById('status-text').textContent.startsWith('Saved snippet')"));
  EXPECT_EQ(page("return document.getElementById('status-text').textContent;"),
            "Saved snippet (2).cpp to ~/Downloads");
  EXPECT_EQ(testing::read_file(folder / "snippet (2).cpp"), code);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "snippet (2).cpp")));
  EXPECT_EQ(fs::status(folder / "snippet (2).cpp").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "nowhere.cpp")));
  EXPECT_EQ(testing::read_file(elsewhere / "kept.cpp"), "kept");
  // The overlay stays on its page.
  EXPECT_EQ(page("return location.pathname;"), "/src/renderer/overlay/index.html");
}

// Markdown whose meaning spans blank lines, streamed in small pieces and then shown again from
// the store: each answer ends as one marked + DOMPurify pass over its whole text, with the
// code-block tools, in the real engine. The one pass runs with marked's own rules, so the page's
// faster forms of them are held to it too.
TEST_F(OverlayAsking, AnswersReadWholeWhenStreamedAndWhenReopened) {
  const std::vector<std::string> docs = {
      "See [the docs][1] for more.\n\n[1]: http://example.com/docs\n",
      "- one\n\n- two\n\n- three\n\nafter the list",
      "1. step\n\n   ```sh\n   ls -la\n\n   pwd\n   ```\n\n2. next",
      "> quoted\n\n> still quoted\nlazy line\n\nout",
      "Intro line\n| a | b |\n|---|:-:|\n| 1 | 2 |\n\nafter",
      "<div>\n\n**inside**\n\n</div>\n\ntext <b>bold</b>",
      "Title\n=====\n\npara\nSub\n---\n\n- a\n---\n* * *\n\n    indented\n\n***",
      "Use `a*` and *b `c*` d* with \\* e* and [x] *f [g](h*) i* <i>*</i>j*\n\n[x]: /u",
      // Grammars made ready while the answer streams, a named one and every one.
      "```python\nimport heapq\nheapq.nlargest(k, xs)\n```\n\n~~~rust\nfn f() {}\n~~~\n\n```\nls "
      "-la\n```",
  };
  const std::string one_pass(testing::kOnePassScript);
  // A small reading window makes these documents cross many windows, as long answers do;
  // and every answer counts as big when the conversation is shown again.
  page("mdWindow = 24; bigMessageChars = 40; return null;");
  // The page reads with its faster rules.
  EXPECT_GT(page(one_pass + "const kept = ownRules(); for (const [set, k, re] of kept) set[k] = "
                            "re; return kept.length;")
                .get<int>(),
            40);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    app.backend().on("POST", "/v1/ask", answer_stream(docs[i], 5));
    ask_scripted("doc " + std::to_string(i));
    ASSERT_TRUE(page_until("!streaming && messages.length === " + std::to_string(2 * i + 2) +
                           " && messages.at(-1).status === 'complete' && answerViews.size === 0"));
    EXPECT_EQ(
        page(one_pass + "const a = messages.at(-1); return shown(a.id) === onePass(a.content);"),
        true)
        << docs[i];
  }
  // The streamed answers were read in the markdown worker: it started, and never failed over
  // to the page's own reading.
  EXPECT_EQ(page("return markdownWorker !== null && !markdownWorkerBroken;"), true);
  snapshot("answers-whole-streamed");
  page("await loadConversationById(conversationId); return null;");
  ASSERT_TRUE(page_until("messages.length === " + std::to_string(2 * docs.size()) +
                         " && chatPaint === null"));
  EXPECT_EQ(page(one_pass + "return messages.filter((m) => m.role === 'ai')"
                            ".map((m) => shown(m.id) === onePass(m.content));"),
            Json(std::vector<bool>(docs.size(), true)));
  EXPECT_EQ(page("return document.querySelector('#chat a[href=\"http://example.com/docs\"]')"
                 ".textContent;"),
            "the docs");
  snapshot("answers-whole-reopened");
  page("mdWindow = 16384; bigMessageChars = 32768; return null;");
}

// An inline tag opened in a paragraph and never closed (minified script, or prose such as "if
// a<b then c>d") leaves it open for the rest of the answer: the parser carries it into the blocks
// after it. Streamed in pieces of any size, cut just before and after the paragraph that
// follows it, with and without a long run in the list after that, the answer shows all its text
// and ends as one pass, live and shown again from the store, whole and painted a piece at a time.
TEST_F(OverlayAsking, AnUnclosedInlineTagKeepsTheRestOfTheAnswerAsOnePassShowsIt) {
  std::string run;
  for (std::size_t i = 0; i < 20000; ++i) run += static_cast<char>('a' + (i * 7 + i / 64) % 26);
  struct Row {
    std::string text;
    std::size_t piece;
    std::vector<std::size_t> cuts;
    std::string name;
  };
  std::vector<Row> rows;
  for (std::string tag : {"a<b>c", "x<i>y", "if a<b then c>d"}) {
    for (bool long_run : {false, true}) {
      const std::string text = "Minified: " + tag + " and so on.\n\nAnd again in a list:\n\n- " +
                               (long_run ? run : "first") + "\n- second item\n";
      const std::size_t before = text.find("And again");
      const std::size_t after = text.find("- ");
      for (std::size_t piece : {7, 101, 4096}) {
        for (bool split : {false, true}) {
          rows.push_back(
              {text, piece,
               split ? std::vector<std::size_t>{before, after} : std::vector<std::size_t>{},
               tag + (long_run ? ", long run" : "") + ", pieces of " + std::to_string(piece) +
                   (split ? ", cut around the paragraph" : "")});
        }
      }
    }
  }
  // What a bubble shows against one pass: the same, with text missing, or other markup (the
  // top-level elements of both then follow).
  const std::string verdict =
      std::string(testing::kOnePassScript) +
      "const verdict = (m) => { const b = document.createElement('div'); b.innerHTML = "
      "shown(m.id); const one = document.createElement('div'); one.innerHTML = "
      "onePass(m.content); if (b.innerHTML === one.innerHTML) return 'one pass';"
      " const text = (n) => n.textContent.replace(/\\s/g, '');"
      " const tops = (n) => [...n.children].map((c) => c.localName).join(' ');"
      " return (text(b) === text(one) ? 'other markup: ' : 'text missing: ') + tops(b) + ' / ' "
      "+ tops(one); };";
  std::vector<std::string> want;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    app.backend().on("POST", "/v1/ask",
                     answer_stream_cut(rows[i].text, rows[i].piece, rows[i].cuts));
    ask_scripted("row " + std::to_string(i));
    ASSERT_TRUE(page_until("!streaming && messages.length === " + std::to_string(2 * i + 2) +
                           " && messages.at(-1).status === 'complete' && answerViews.size === 0"
                           " && chatPaint === null && !longTextsPending()"))
        << rows[i].name;
    EXPECT_EQ(page(verdict + "return verdict(messages.at(-1));"), "one pass") << rows[i].name;
    want.push_back("one pass");
  }
  EXPECT_EQ(page("return markdownWorker !== null && !markdownWorkerBroken;"), true);
  page("dom.chat.scrollTo({top: 0, behavior: 'instant'}); return null;");
  snapshot("answers-unclosed-inline-tag");
  // Shown again whole, then painted a piece at a time as big answers are.
  for (const char* big : {"32768", "40"}) {
    page(std::string("bigMessageChars = ") + big +
         "; await loadConversationById(conversationId); return null;");
    ASSERT_TRUE(page_until("messages.length === " + std::to_string(2 * rows.size()) +
                           " && chatPaint === null && answerViews.size === 0 && "
                           "!longTextsPending()"));
    const Json got = page(verdict + "return messages.filter((m) => m.role === 'ai').map(verdict);");
    for (std::size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(got.at(i), want[i]) << "reopened, big answers from " << big << ": " << rows[i].name;
  }
  page("bigMessageChars = 32768; return null;");
}

TEST_F(OverlayAsking, AnswersAreSanitised) {
  struct Case {
    std::string markdown, check, expected;
  } cases[] = {
      {"<script>window.__ran = 1</script>hi", "d.querySelector('script') === null && !window.__ran",
       "true"},
      {"<img src=x onerror=\"window.__ran = 2\">", "!d.querySelector('[onerror]') && !window.__ran",
       "true"},
      {"[x](javascript:alert(1))", "d.querySelector('a').getAttribute('href')", "null"},
      {"![s](data:image/png;base64,iVBORw0KGgo=)", "d.querySelector('img').getAttribute('src')",
       "\"data:image/png;base64,iVBORw0KGgo=\""},
      {"![s](data:image/svg+xml;base64,PHN2Zz4=)", "d.querySelector('img').getAttribute('src')",
       "null"},
      {"![s](https://example.com/p.png)", "d.querySelector('img').getAttribute('src')", "null"},
      {"<form><input></form><iframe></iframe><svg></svg><b style=\"color:red\">b</b>",
       "[d.querySelector('form,input,iframe,svg'), d.querySelector('b').getAttribute('style')]",
       "[null,null]"},
  };
  for (const auto& c : cases) {
    Json got = page("const d = document.createElement('div'); d.innerHTML = renderMarkdown(" +
                    dump_compact(Json(c.markdown)) +
                    "); await new Promise((r) => setTimeout(r, 50));" + "return " + c.check + ";");
    EXPECT_EQ(dump_compact(got), c.expected) << c.markdown;
  }
  // Without either library the text shows escaped, never as markup and never as an exception.
  for (const char* missing : {"marked", "DOMPurify"}) {
    Json got = page(std::string("const keep = window.") + missing + "; window." + missing +
                    " = undefined;"
                    "try { return renderMarkdown('<b>x</b>\\n**y**'); } finally { window." +
                    missing + " = keep; }");
    EXPECT_EQ(got, "<p>&lt;b&gt;x&lt;/b&gt;<br>**y**</p>") << missing;
  }
}

TEST_F(OverlayAsking, InterviewAnswersShowAsCardsAndFocusShowsTheLastAnswer) {
  app.backend().on("POST", "/v1/ask",
                   answer_stream("Intro\n**Situation:** A failing release\n**Task:** Fix it fast\n"
                                 "**Action:** Bisected the change\n**Result:** Shipped in a day",
                                 13));
  ask_scripted("Tell me about a hard bug");
  ASSERT_TRUE(
      page_until("!streaming && messages[1].status === 'complete' && answerViews.size === 0"));
  EXPECT_EQ(page("return [...document.querySelectorAll('#chat .star-card "
                 ".star-card__label')].map((l) => l.textContent);"),
            Json::array({"Situation", "Task", "Action", "Result"}));
  EXPECT_EQ(
      page("return document.querySelector('#chat .star-cards').textContent.includes('Intro');"),
      false);
  snapshot("answer-star");

  page(
      "document.getElementById('question-input').dispatchEvent(new KeyboardEvent('keydown',"
      " {key: 'F', ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true})); return "
      "null;");
  ASSERT_TRUE(page_until("focusMode"));
  Json focus = page(
      "return [document.getElementById('app-shell').classList.contains('focus-mode'),"
      " document.querySelector('#chat .focus-q__text').textContent,"
      " document.querySelectorAll('#chat [data-msg-id]').length,"
      " document.getElementById('btn-view-focus').getAttribute('aria-pressed')];");
  EXPECT_EQ(focus, Json::array({true, "Tell me about a hard bug", 1, "true"}));
  ASSERT_TRUE(
      app.pump_until([&] { return get_config_value(*app.state().config, "focusMode") == true; }));
  snapshot("focus");
  app.click("overlay", "#btn-view-full");
  ASSERT_TRUE(page_until("!focusMode"));
  ASSERT_TRUE(
      app.pump_until([&] { return get_config_value(*app.state().config, "focusMode") == false; }));
}

// The cards read each section apart from the answer; the reference links a card names are
// defined at the end of the answer, outside every section, and resolve in every card, as the
// answer streams and when it is shown again.
TEST_F(OverlayAsking, CardsResolveTheLinksTheWholeAnswerDefines) {
  const std::string star =
      "**Situation:** Paged at night, see [alerts][al].\n"
      "**Task:** Cut the [noise]\n"
      "**Action:** Tuned [the rules][r]\n"
      "**Result:** Fewer [alerts][AL]\n\n"
      "[al]: https://example.com/alerts \"Alerts\"\n"
      "[r]: https://example.com/rules\n"
      "[noise]: https://example.com/noise";
  const std::string coding =
      "**Problem:** Top k of a stream, as in [the notes][n].\n\n"
      "**Approach:** A heap, see [the notes][n].\n\n"
      "```python\nimport heapq\n```\n\n"
      "[n]: https://example.com/notes";
  // Each card's label, its text and its links.
  const std::string cards =
      "return [...document.querySelectorAll(`#chat [data-msg-id=\"${messages.at(-1).id}\"] "
      ".star-card, #chat [data-msg-id=\"${messages.at(-1).id}\"] .coding-panel`)]"
      ".map((c) => [c.querySelector('[class$=\"__label\"]').textContent,"
      " c.querySelector('[class$=\"__body\"]').textContent.trim(),"
      " [...c.querySelectorAll('a')].map((a) => a.getAttribute('href'))]);";
  const Json star_cards = Json::array({
      Json::array({"Situation", "Paged at night, see alerts.",
                   Json::array({"https://example.com/alerts"})}),
      Json::array({"Task", "Cut the noise", Json::array({"https://example.com/noise"})}),
      Json::array({"Action", "Tuned the rules", Json::array({"https://example.com/rules"})}),
      Json::array({"Result", "Fewer alerts", Json::array({"https://example.com/alerts"})}),
  });
  const Json coding_panels = Json::array({
      Json::array({"Problem", "Top k of a stream, as in the notes.",
                   Json::array({"https://example.com/notes"})}),
      Json::array(
          {"Approach", "A heap, see the notes.", Json::array({"https://example.com/notes"})}),
  });
  app.backend().on("POST", "/v1/ask", answer_stream(star, 7));
  ask_scripted("Tell me about noisy alerts");
  ASSERT_TRUE(
      page_until("!streaming && messages.at(-1).status === 'complete' && answerViews.size === 0"));
  EXPECT_EQ(page(cards), star_cards);
  snapshot("answer-star-links");
  // A card's link is a link: it opens in the browser.
  app.click("overlay", "#chat .star-card--action a");
  ASSERT_TRUE(app.pump_until([&] {
    auto urls = app.opened_urls();
    return !urls.empty() && urls.back() == "https://example.com/rules";
  }));

  app.backend().on("POST", "/v1/ask", answer_stream(coding, 7));
  ask_scripted("Top k of a stream?");
  ASSERT_TRUE(
      page_until("!streaming && messages.length === 4 &&"
                 " messages.at(-1).status === 'complete' && answerViews.size === 0"));
  EXPECT_EQ(page(cards), coding_panels);

  // Shown again from the store.
  page("await loadConversationById(conversationId); return null;");
  ASSERT_TRUE(page_until("messages.length === 4 && chatPaint === null && answerViews.size === 0"));
  EXPECT_EQ(page(cards), coding_panels);
  EXPECT_EQ(page("messages.pop(); messages.pop(); renderMessages();" + cards), star_cards);
}

TEST_F(OverlayAsking, LongWordsWrapAndCodeKeepsItsDarkSurfaceInTheLightTheme) {
  app.backend().on(
      "POST", "/v1/ask",
      answer_stream(std::string(2000, 'x') + "\n\nInline `code` and\n\n```\nplain block\n```", 97));
  ask_scripted("long word");
  ASSERT_TRUE(
      page_until("!streaming && messages[1].status === 'complete' && answerViews.size === 0"));
  const std::string colours =
      "const pre = document.querySelector('#chat pre'), code = pre.querySelector('code');"
      "const inline = document.querySelector('#chat p code');"
      "return [getComputedStyle(pre).backgroundColor, getComputedStyle(code).color,"
      " getComputedStyle(inline).color, pre.querySelector('.code-block__lang').textContent];";
  const Json dark = page(colours);
  EXPECT_EQ(dark[0], "rgb(13, 17, 23)");
  EXPECT_EQ(dark[1], "rgb(201, 209, 217)");
  EXPECT_EQ(dark[3], "text");
  page("applyTheme('light'); return null;");
  const Json light = page(colours);
  EXPECT_EQ(light[0], dark[0]);
  EXPECT_EQ(light[1], dark[1]);
  EXPECT_NE(light[2], dark[2]);  // inline code follows the theme
  EXPECT_EQ(
      page("const c = document.getElementById('chat'); return c.scrollWidth <= c.clientWidth;"),
      true);
  snapshot("answer-long-word-light");
  page("applyTheme(config.theme); return null;");
}

// Runs with nowhere to break a line, far longer than the engine lays out in a frame (a base64
// blob, a minified line in a code block): shown a piece at a time, they end as the markup of one
// plain marked + DOMPurify pass over the answer, their text, what a selection copies and what the
// Copy button copies are exactly the original, and the conversation never scrolls sideways;
// streamed, reopened from the store and in Focus.
// An answer that ends in a long run: at its end the run's paragraph settles over the rough
// windows that showed it. Shown again a piece at a time, it made the answer shrink to its first
// piece and grow again over seconds; the answer never shows less than it showed, and ends as
// one pass.
TEST_F(OverlayAsking, AnAnswerEndingInALongRunNeverShowsLessThanItDid) {
  std::string run;
  for (std::size_t i = 0; i < 300000; ++i) run += static_cast<char>('A' + (i * 7 + i / 64) % 26);
  // The whole text comes and is shown before the answer ends.
  const std::string text = "The key:\n\n" + run;
  Reply reply = Reply::stream();
  for (std::size_t at = 0; at < text.size(); at += 4096)
    reply.write(sse_line({{"type", "chunk"}, {"text", text.substr(at, 4096)}}));
  reply.wait_signal("end")
      .write(sse_line({{"type", "done"}, {"model", "m-fast"}}))
      .write(sse_done());
  app.backend().on("POST", "/v1/ask", std::move(reply));
  // At every frame: how much less of the answer's text shows than showed at most (once its text
  // shows: the typing indicator before it is no part of it; white space between blocks aside).
  page(
      "window.SHRANK = 0; let most = 0; const sample = () => {"
      " const b = messages[1] && document.querySelector('#chat [data-msg-id=\"' + messages[1].id +"
      " '\"] .msg__bubble');"
      " if (b && b.textContent.startsWith('The key:')) { const n = b.textContent.replace(/\\s/g, "
      "'').length; SHRANK = "
      "Math.max(SHRANK, most - n);"
      " most = Math.max(most, n); }"
      " if (!window.STOP_SAMPLING) requestAnimationFrame(sample); };"
      " requestAnimationFrame(sample); return null;");
  ask_scripted("long run at the end");
  ASSERT_TRUE(
      page_until("messages[1] && messages[1].content.length === " + std::to_string(text.size()) +
                 " && [...answerViews.values()].every((v) => !v.busy && !v.more) && "
                 "!longTextsPending() && document.querySelector('#chat [data-msg-id=\"' + "
                 "messages[1].id + '\"] .msg__bubble').textContent.length > 290000"));
  app.backend().signal("end");
  ASSERT_TRUE(page_until(
      "!streaming && messages[1].status === 'complete' && answerViews.size === 0 && chatPaint "
      "=== null && !longTextsPending()"));
  EXPECT_EQ(page("window.STOP_SAMPLING = true; return SHRANK;"), Json(0))
      << "characters the answer stopped showing for a while";
  EXPECT_EQ(page("const one = document.createElement('div');"
                 "one.innerHTML = DOMPurify.sanitize(marked.parse(messages[1].content), "
                 "MARKDOWN_SANITIZE); enhanceCodeBlocksForElement(one);"
                 "return document.querySelector('#chat [data-msg-id=\"' + messages[1].id + "
                 "'\"] .msg__bubble').innerHTML === one.innerHTML;"),
            Json(true));
  snapshot("answer-ending-in-a-long-run");
}

TEST_F(OverlayAsking, LongRunsWithoutBreaksShowAPieceAtATimeWithTheirTextUnchanged) {
  std::string run;
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < 300000; ++i) run += kChars[(i * 7 + i / 64) % 64];
  std::string minified;
  while (minified.size() < 40000) minified += "a=b+c;";
  const std::string answer =
      "Here is the key:\n\n" + run + "\n\n```\n" + minified + "\n```\n\nDone.";
  app.backend().on("POST", "/v1/ask", answer_stream(answer, 4096));
  ask_scripted("long run");
  const std::string shown_whole =
      "!streaming && messages[1].status === 'complete' && answerViews.size === 0 && chatPaint "
      "=== null && (typeof longTextsPending !== 'function' || !longTextsPending())";
  ASSERT_TRUE(page_until(shown_whole));
  const std::string checks =
      "const one = document.createElement('div');"
      "one.innerHTML = DOMPurify.sanitize(marked.parse(messages[1].content), MARKDOWN_SANITIZE);"
      "enhanceCodeBlocksForElement(one);"
      "const bubble = document.querySelector('#chat [data-msg-id=\"' + messages[1].id + '\"] "
      ".msg__bubble');"
      "const para = [...bubble.querySelectorAll('p')].find((p) => p.textContent.length > 1000);"
      "const range = document.createRange(); range.selectNodeContents(para);"
      "const sel = getSelection(); sel.removeAllRanges(); sel.addRange(range);"
      "const copied = sel.toString(); sel.removeAllRanges();"
      "let longest = 0; const w = document.createTreeWalker(dom.chat, NodeFilter.SHOW_TEXT);"
      "for (let n = w.nextNode(); n; n = w.nextNode()) longest = Math.max(longest, n.data.length);"
      "const chat = dom.chat;"
      "return { same: bubble.innerHTML === one.innerHTML, text: para.textContent === RUN,"
      " copied: copied === RUN, short: longest <= longTextChars, sideways: chat.scrollWidth >"
      " chat.clientWidth || bubble.scrollWidth > bubble.clientWidth };";
  page("window.RUN = " + dump_compact(Json(run)) + "; return null;");
  const Json want = {
      {"same", true}, {"text", true}, {"copied", true}, {"short", true}, {"sideways", false}};
  // No text node is longer than the page hands the engine at once.
  auto streamed = page(checks);
  EXPECT_EQ(streamed, want) << "streamed";
  // The reader was kept at the end of the answer while its text came in.
  const std::string at_end =
      "const c = dom.chat; return c.scrollTop + c.clientHeight >= c.scrollHeight - 2;";
  EXPECT_EQ(page(at_end), true);
  snapshot("answer-long-run-end");
  // The minified line wraps in its block, and Copy gives the block's text whole.
  EXPECT_EQ(page("return document.querySelector('#chat pre').classList.contains('long-lines');"),
            true);
  app.click("overlay", "#chat pre [data-action=copy]");
  ASSERT_TRUE(page_until(
      "document.querySelector('#chat pre [data-action=copy]').textContent === 'Copied'"));
  EXPECT_EQ(shell::clipboard_text(), minified + "\n");
  page("dom.chat.scrollTo({top: 0, behavior: 'instant'}); return null;");
  snapshot("answer-long-run-start");

  page("await loadConversationById(conversationId); return null;");
  ASSERT_TRUE(page_until("messages.length === 2 && " + shown_whole));
  EXPECT_EQ(page(checks), want) << "reopened";
  EXPECT_EQ(page(at_end), true);

  page("setFocusMode(true, false); return null;");
  ASSERT_TRUE(page_until(shown_whole));
  EXPECT_EQ(page(checks), want) << "in Focus";
  snapshot("answer-long-run-focus");
  page("setFocusMode(false, false); return null;");

  // A question holding such a run (pasted data), in the list and as the Focus caption.
  const std::string question_checks =
      "const el = document.querySelector(SEL);"
      "let longest = 0; const w = document.createTreeWalker(dom.chat, NodeFilter.SHOW_TEXT);"
      "for (let n = w.nextNode(); n; n = w.nextNode()) longest = Math.max(longest, n.data.length);"
      "return { text: el.textContent === RUN, longest, sideways: dom.chat.scrollWidth >"
      " dom.chat.clientWidth };";
  const Json question_want = {{"text", true}, {"longest", 8192}, {"sideways", false}};
  page(
      "messages = [{ id: 'lq', role: 'user', content: RUN }, { id: 'la', role: 'ai', content: "
      "'ok', status: 'complete' }]; renderMessages(); window.SEL = '#chat [data-msg-id=\"lq\"] "
      ".msg__bubble'; return null;");
  ASSERT_TRUE(page_until(shown_whole));
  EXPECT_EQ(page(question_checks), question_want) << "a question";
  snapshot("question-long-run");
  page("window.SEL = '#chat .focus-q__text'; setFocusMode(true, false); return null;");
  ASSERT_TRUE(page_until(shown_whole));
  EXPECT_EQ(page(question_checks), question_want) << "a question in Focus";
  page("setFocusMode(false, false); return null;");
}

TEST_F(OverlayAsking, OnlyTheEndOfTheAnswerHoldingTheClaimFreesIt) {
  app.backend().on("POST", "/v1/ask", [](const RecordedRequest& r) {
    if (question_of(r) == "held") return answer_stream("Held answer.", 4, "release-held");
    return answer_stream("Next.", 5);
  });
  ask_scripted("held");
  ASSERT_TRUE(page_until("messages.length === 2 && messages[1].content.length > 0"));
  const std::string cid = page("return conversationId;");
  const auto before = asks();
  // A late end and a late error of answers that are not the one streaming.
  emit_to_window(app.state(), "overlay", "vantrelo:llmDone",
                 {{"conversationId", cid}, {"messageId", "older-answer"}, {"text", "old"}});
  emit_to_window(app.state(), "overlay", "vantrelo:llmError",
                 {{"conversationId", cid}, {"messageId", "not-on-screen"}, {"error", "late"}});
  app.pump(300ms);
  EXPECT_EQ(page("return [streaming, currentAiId === messages[1].id, messages[1].status,"
                 " document.getElementById('btn-ask').disabled];"),
            Json::array({true, true, "streaming", true}));
  ask_scripted("next");
  EXPECT_EQ(page("return sendQueued;"), true);
  app.pump(300ms);
  EXPECT_EQ(asks(), before);
  app.backend().signal("release-held");
  ASSERT_TRUE(
      page_until("messages.length === 4 && !streaming && messages[3].status === 'complete' && "
                 "answerViews.size === 0"));
  EXPECT_EQ(page("return [messages[1].content, messages[1].status];"),
            Json::array({"Held answer.", "complete"}));
}

TEST_F(OverlayAsking, PreviewsCountAsStoredOnlyOnceTheNativeSideTookThem) {
  app.backend().on("POST", "/v1/ask", answer_stream("Read it.", 4));
  // A file preview waiting on screen, as an attachment leaves it.
  page(
      "messages.push({id: Conversation.uuid(), role: 'user', content: 'notes.txt', isMarkdown: "
      "true,"
      " fullFileContent: 'the notes', _unsaved: true});"
      "attachmentContext.push({name: 'notes.txt', content: 'the notes', type: 'txt', _pending: "
      "true,"
      " inHistory: true}); renderMessages(); return null;");
  const std::string preview = page("return messages[0].id;");

  // Refused before the stream: nothing was stored, so the preview travels again next time.
  app.state().token->set_token("");
  page("await handleSend(); return null;");
  ASSERT_TRUE(page_until("!streaming && messages.at(-1).status === 'error'"));
  EXPECT_EQ(page("return messages[0]._unsaved === true;"), true);

  app.state().token->set_token("page-token");
  ask_scripted("what do the notes say");
  ASSERT_TRUE(
      page_until("!streaming && messages.at(-1).status === 'complete' && answerViews.size === 0"));
  EXPECT_EQ(page("return messages[0]._unsaved === undefined;"), true);
  auto body = app.backend().requests_to("/v1/ask").back().json().value_or(Json());
  const std::string cid = page("return conversationId;");
  auto conversation = stored(cid);
  ASSERT_TRUE(conversation);
  EXPECT_EQ((*conversation)["messages"][0]["id"], preview);
  EXPECT_EQ(body["question"], "what do the notes say");
}

}  // namespace
}  // namespace vantrelo
