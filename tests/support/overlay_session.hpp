#pragma once
// Sessions of the page-test application with the overlay open, and what the overlay page tests
// share: running script in the page, waiting on it, pictures, the stored conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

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
