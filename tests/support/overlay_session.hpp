#pragma once
// A session of the page-test application with its overlay open and ready: a back end that is
// up and offers no models, a stored token, a new general chat without listening.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "support/page_app.hpp"
#include "token/token_store.hpp"

namespace vantrelo::testing {

// Use with ASSERT_NO_FATAL_FAILURE.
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

}  // namespace vantrelo::testing
