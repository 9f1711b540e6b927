// A question asked from a real page in the overlay window, through the bridge and the `ipc`
// dispatcher, answered by the fake back end: the page sees the chunks and the end, the call
// resolves with the reply, and the conversation holds the question and the answer.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "bridge/bridge_script.hpp"
#include "config/config_store.hpp"
#include "convo/files.hpp"
#include "convo/service.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "token/token_store.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::Reply;
using testing::sse_done;
using testing::sse_line;

// The policy allows scripts from the page's own origin but no inline ones, so the script has to be
// an asset of its own. Its connect-src also admits `ipc:`, the scheme of the calls to the program.
constexpr std::string_view kPageHtml =
    "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; script-src 'self'; connect-src 'self' ipc:\">"
    "<title>ask</title></head><body><script src=\"page.js\"></script></body></html>";
// The list is made before the handlers are registered. All three kinds of push go into the one
// list as [kind, payload] pairs, which lets a test check their order and total together.
constexpr std::string_view kPageJs =
    "window.__events = [];"
    "Vantrelo.onLlmChunk((p) => window.__events.push(['chunk', p]));"
    "Vantrelo.onLlmDone((p) => window.__events.push(['done', p]));"
    "Vantrelo.onLlmError((p) => window.__events.push(['error', p]));";

using testing::pump_for;
using testing::pump_until;

// A script that fails is recorded without ending the test, and the caller gets a null Json that
// its own comparison then has to deal with.
Json run(const std::string& script) {
  auto r = shell::run_page_script("overlay", script);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Json();
}

// The shell, its assets and its handlers are set once for the suite. Each test gets its own
// directory, back end, state and window.
class AskFromPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(shell::init()) << "no display";
    shell::set_asset_lookup([](std::string_view path) -> std::optional<shell::Asset> {
      if (path == "ask/index.html") return shell::Asset{kPageHtml, "text/html"};
      if (path == "ask/page.js") return shell::Asset{kPageJs, "text/javascript"};
      return std::nullopt;
    });
    // page.js uses `Vantrelo` as soon as it loads and nothing in the page defines it, so the init
    // script has to be set before a window opens.
    shell::set_init_script(initialization_script());
    shell::set_command_handler(handle_invoke);
  }

  void SetUp() override {
    backend = std::make_unique<FakeBackend>();
    state = std::make_shared<AppState>();
    state->config = load_config_store(dir.path());
    state->token = new_token_store(dir.path());
    // The client is built before the address and the token are stored below. It shares both stores
    // with the state, and the request that later arrives with "page-token" shows that it picks up
    // the later values.
    auto api = build_api_client(state->config, state->token);
    ASSERT_TRUE(api.ok());
    state->api = *api;
    state->conversation_service =
        new_conversation_service(std::make_shared<ConversationFiles>(dir.path() / "conversations"),
                                 std::make_shared<WindowEventSink>());
    // The command handler was set for the whole suite without a state, so each test registers its
    // own before the page can call.
    register_app_state(state);
    set_config_value(*state->config, "serverUrl", backend->base_url());
    state->token->set_token("page-token");

    shell::WindowSpec desc;
    desc.label = "overlay";
    desc.page = "ask/index.html";
    desc.title = "Vantrelo";
    desc.size = {600, 400};
    ASSERT_TRUE(shell::create_window(desc).ok());
    const std::string url = shell::page_url(desc.page);
    // All three conditions are needed: the address rules out a document shown before the page,
    // "complete" means loading is over, and `__events` exists only once page.js has run. Asking
    // earlier could lose pushes.
    ASSERT_TRUE(pump_until([&] {
      auto r = shell::run_page_script(
          "overlay", "return [location.href, document.readyState, !!window.__events];");
      return r.ok() && (*r)[0] == url && (*r)[1] == "complete" && (*r)[2] == true;
    }));
  }

  void TearDown() override {
    shell::close_window("overlay");
    // The next test opens a window under the same label, so this one has to be gone first.
    pump_until([] { return !shell::window_exists("overlay"); });
  }

  // Declared first and so destroyed last, after the back end and the state whose stores use this
  // directory.
  testing::TempDir dir;
  std::unique_ptr<FakeBackend> backend;
  std::shared_ptr<AppState> state;
};

TEST_F(AskFromPage, AnswerStreamsIntoThePageAndTheConversation) {
  // The second event is sent in pieces, so the client has to join partial data before parsing it.
  // Its text also holds a two-byte UTF-8 letter, which must arrive whole in the page.
  backend->on("POST", "/v1/ask",
              Reply::stream()
                  .write(sse_line(Json{{"type", "chunk"}, {"text", "Hello "}}))
                  .pause(20ms)
                  .write_pieces(sse_line(Json{{"type", "chunk"}, {"text", "w\xC3\xB6rld"}}), 3)
                  .write(sse_line(Json{{"type", "done"}, {"model", "m"}, {"usage", 1}}))
                  .write(sse_done()));
  auto created = state->conversation_service->create_conversation("general");
  ASSERT_TRUE(created.ok());
  const std::string cid = (*created)["id"];

  const Json payload = {
      {"conversationId", cid},
      {"messageId", "ai-1"},
      {"question", "Say hello"},
      {"chatMode", "interview"},
      {"userMessage", Json{{"id", "u-1"}, {"role", "user"}, {"content", "Say hello"}}}};
  // The payload's JSON text is also a valid JavaScript expression, so it can be pasted in as the
  // argument. `await` makes the script's result the reply and not the promise.
  const Json reply = run("return await Vantrelo.askLLM(" + dump_compact(payload) + ");");
  EXPECT_EQ(reply, Json({{"success", true}}));
  // The reply and the pushes are seen separately in the page, so the resolved call alone does not
  // prove that the last push has been handled.
  ASSERT_TRUE(pump_until([] { return run("return window.__events.length >= 3;") == true; }));
  pump_for(300ms);  // and no more
  const Json events = run("return window.__events;");
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(
      events[0],
      Json::array(
          {"chunk", Json{{"conversationId", cid}, {"messageId", "ai-1"}, {"text", "Hello "}}}));
  EXPECT_EQ(events[1][1]["text"], "w\xC3\xB6rld");
  // A chunk carries just its own piece, while the end carries the joined answer: "Hello " and
  // "wörld" give "Hello wörld".
  EXPECT_EQ(events[2], Json::array({"done", Json{{"conversationId", cid},
                                                 {"messageId", "ai-1"},
                                                 {"model", "m"},
                                                 {"text", "Hello w\xC3\xB6rld"},
                                                 {"usage", 1}}}));

  auto stored = load_conversation(state->conversation_service->files(), cid);
  ASSERT_TRUE(stored);
  ASSERT_EQ((*stored)["messages"].size(), 2u);
  EXPECT_EQ((*stored)["messages"][0]["content"], "Say hello");
  EXPECT_EQ((*stored)["messages"][1]["content"], "Hello w\xC3\xB6rld");
  EXPECT_EQ((*stored)["messages"][1]["status"], "complete");
  EXPECT_EQ((*stored)["status"], "complete");
  // The conversation was created as "general"; the ask with chatMode "interview" changed the
  // stored mode.
  EXPECT_EQ((*stored)["mode"], "interview");

  auto sent = backend->requests_to("/v1/ask");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer page-token");
  EXPECT_EQ(sent[0].json().value_or(Json())["question"], "Say hello");
}

// The two ways are the call's own reply and one error push with the same text, so the page's list
// holds a single event.
TEST_F(AskFromPage, FailureBeforeTheStreamReachesThePageTwice) {
  const Json reply = run("return await Vantrelo.askLLM({conversationId: 'nope', messageId: 'm'});");
  EXPECT_EQ(reply, Json({{"error", "No active conversation. Start a new chat first."}}));
  ASSERT_TRUE(pump_until([] { return run("return window.__events.length;") != 0; }));
  pump_for(300ms);  // and no more
  const Json events = run("return window.__events;");
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0],
            Json::array({"error", Json{{"conversationId", "nope"},
                                       {"error", "No active conversation. Start a new chat first."},
                                       {"messageId", "m"}}}));
  // The failure is found before anything is sent to the back end.
  EXPECT_EQ(backend->request_count(), 0u);
}

}  // namespace
}  // namespace vantrelo
