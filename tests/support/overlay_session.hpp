#pragma once
// Sessions of the page-test application with the overlay open, and what the overlay page tests
// share: running script in the page, waiting on it, pictures, the stored conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "convo/files.hpp"
#include "convo/service.hpp"
#include "support/page_app.hpp"
#include "token/token_store.hpp"

namespace vantrelo::testing {

// A back end that is up and offers no models, a stored token, a new general chat without
// listening, the overlay ready. Use with ASSERT_NO_FATAL_FAILURE.
inline void start_overlay_session(PageApp& app) {
  app.backend().on("GET", "/health", Reply::json(200, {{"ok", true}}));
  app.backend().on("GET", "/v1/models", Reply::json(200, {{"models", Json::array()}}));
  app.state().token->set_token("page-token");
  ASSERT_TRUE(app.wait_loaded("setup"));
  Json reply =
      app.start_session({{"conversation", "new"}, {"chatMode", "general"}, {"autoListen", false}});
  ASSERT_EQ(reply["success"], true) << reply;
  ASSERT_TRUE(
      app.wait_for("overlay", "document.getElementById('status-text').textContent === 'Ready'"));
}

// Starts a new conversation in `chat_mode` without listening once the setup page has loaded,
// and waits until the overlay holds it. Use with ASSERT_NO_FATAL_FAILURE.
inline void start_overlay_conversation(PageApp& app, const std::string& chat_mode) {
  ASSERT_TRUE(app.wait_loaded("setup"));
  Json reply =
      app.start_session({{"conversation", "new"}, {"chatMode", chat_mode}, {"autoListen", false}});
  ASSERT_EQ(reply["success"], true) << reply;
  // The session's conversation reaches the new window a moment after it loads.
  ASSERT_TRUE(
      app.wait_for("overlay", "conversationId === " + dump_compact(reply["conversationId"])));
}

// Signed in against a back end that answers its health check, a new conversation in "general"
// started as start_overlay_conversation does. Use with ASSERT_NO_FATAL_FAILURE.
inline void start_signed_in_conversation(PageApp& app) {
  app.backend().on("GET", "/health", Reply::json(200, {{"ok", true}}));
  app.state().token->set_token("page-token");
  ASSERT_NO_FATAL_FAILURE(start_overlay_conversation(app, "general"));
}

// An answer streamed in pieces of `piece` bytes, then done; `wait` holds it before its end.
inline Reply answer_stream(std::string_view text, std::size_t piece, const std::string& wait = "") {
  Reply r = Reply::stream();
  for (std::size_t at = 0; at < text.size(); at += piece) {
    // Pieces never split a UTF-8 sequence here: the texts are ASCII.
    r.write(sse_line({{"type", "chunk"}, {"text", std::string(text.substr(at, piece))}}));
    if (at == 0 && !wait.empty()) r.wait_signal(wait);
  }
  r.write(sse_line({{"type", "done"}, {"model", "m-fast"}, {"usage", {{"in", 10}, {"out", 5}}}}));
  r.write(sse_done());
  return r;
}

// Page script: `onePass(text)`, the markup one marked + DOMPurify pass over an answer's whole
// text gives in this engine, with the code-block tools; marked reads with its own rules, so the
// page's faster forms of them are held to it too. `shown(id)`: the bubble of an answer.
inline constexpr std::string_view kOnePassScript =
    "const ownRules = () => { const kept = [];"
    " for (const group of Object.values(marked.Lexer.rules)) for (const set of "
    "Object.values(group)) for (const [k, re] of Object.entries(set)) if (re instanceof RegExp"
    " && re.constructor !== RegExp) { kept.push([set, k, re]);"
    " set[k] = new RegExp(re.source, re.flags.replace('y', '')); }"
    " return kept; };"
    "const onePass = (t) => { const kept = ownRules(); try { const d = "
    "document.createElement('div');"
    " d.innerHTML = DOMPurify.sanitize(marked.parse(t), MARKDOWN_SANITIZE);"
    " enhanceCodeBlocksForElement(d); return d.innerHTML; } finally {"
    " for (const [set, k, re] of kept) set[k] = re; } };"
    "const shown = (id) => document.querySelector(`#chat [data-msg-id=\"${id}\"] .msg__bubble`)"
    ".innerHTML;";

class OverlayPageTest : public ::testing::Test {
 protected:
  Json page(const std::string& script) { return app.run("overlay", script); }
  bool page_until(const std::string& expression, std::chrono::milliseconds t = test_time_left()) {
    return app.wait_for("overlay", expression, t);
  }
  // A picture once every finite animation and transition has ended.
  void snapshot(const std::string& name) {
    page_until(
        "document.getAnimations().every((a) => a.effect.getComputedTiming().iterations === "
        "Infinity)");
    app.snapshot("overlay", name);
  }
  std::optional<Json> stored(const std::string& id) {
    return load_conversation(app.state().conversation_service->files(), id);
  }

  PageApp& app = PageApp::get();
};

}  // namespace vantrelo::testing
