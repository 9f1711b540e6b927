// The setup page of a run without the desktop keyring (tests/support/bus_of_its_own.sh
// gives the program a session bus where no Secret Service can be reached): the page says that
// sign-in and history are stored unencrypted, at the gate and on the home screen, for as long as
// the run lasts. Routine texts leave the notice standing; the page's errors show in its place.
#include <gtest/gtest.h>

#include <string>

#include "renderer/setup/setup_support.hpp"
#include "support/files.hpp"
#include "support/page_app.hpp"
#include "token/token_store.hpp"
#include "util/json.hpp"

namespace vantrelo {
namespace {

using testing::kBodyShown;
using testing::kGateShown;
using testing::PageApp;
using testing::RecordedRequest;
using testing::Reply;
using testing::text_of;
using testing::wait_text;

constexpr const char* kNotice = testing::kKeyringNotice;
constexpr const char* kToken = "tok-plain-1";

PageApp& app() {
  static PageApp& a = []() -> PageApp& {
    PageApp& p = PageApp::get();
    auto& b = p.backend();
    b.on("POST", "/v1/login", [](const RecordedRequest& r) {
      if (r.json().value_or(Json::object()).value("password", "") != "right")
        return Reply::json(401, {{"error", "Wrong email or password."}});
      return Reply::json(200, {{"token", kToken}, {"email", "ada@example.com"}});
    });
    b.on("GET", "/v1/me", Reply::json(200, {{"name", "Ada Lovelace"}, {"remaining", 10}}));
    b.on("GET", "/v1/models",
         Reply::json(
             200, {{"models", Json::array({Json{
                                  {"id", "sonnet"}, {"label", "Sonnet"}, {"isDefault", true}}})}}));
    return p;
  }();
  return a;
}

TEST(SetupWithoutKeyring, TheGateAndTheHomeScreenSayWhereSignInAndHistoryGo) {
  ASSERT_TRUE(app().wait_loaded("setup"));
  ASSERT_TRUE(app().wait_for("setup", kGateShown)) << testing::page_errors(app());
  ASSERT_TRUE(wait_text(app(), "gate-status", kNotice)) << text_of(app(), "gate-status");
  // Said once on the screen: the footer's line carries it on the home screen only.
  EXPECT_EQ(text_of(app(), "status"), "");
  app().snapshot("setup", "gate-no-keyring");

  // The gate's own error shows in its place; the progress of the next try does not.
  ASSERT_TRUE(app().type("setup", "#gate-email", "ada@example.com"));
  ASSERT_TRUE(app().type("setup", "#gate-password", "wrong"));
  ASSERT_TRUE(app().click("setup", "#gate-submit"));
  ASSERT_TRUE(wait_text(app(), "gate-status", "Wrong email or password."));
  app().snapshot("setup", "gate-no-keyring-error");
  ASSERT_TRUE(app().type("setup", "#gate-password", "right"));
  ASSERT_TRUE(app().click("setup", "#gate-submit"));
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));

  // The home screen's status line says it, and the model list arriving does not replace it.
  ASSERT_TRUE(wait_text(app(), "key-valid-badge", "1 models")) << text_of(app(), "key-valid-badge");
  EXPECT_EQ(text_of(app(), "status"), kNotice);
  ASSERT_TRUE(app().click("setup", "#btn-detect-models"));
  app().pump(std::chrono::milliseconds(500));
  EXPECT_EQ(text_of(app(), "status"), kNotice);
  app().snapshot("setup", "setup-no-keyring");

  // An error of the page shows; the next routine text brings the notice back.
  ASSERT_TRUE(app().click("setup", "#btn-open-context"));
  ASSERT_TRUE(app().click("setup", ".ctx-tab[data-tab='interview']"));
  ASSERT_TRUE(app().click("setup", "#btn-summarize-jd"));
  ASSERT_TRUE(wait_text(app(), "status", "Paste a job description first."));
  app().key("setup", "body", "Escape");
  ASSERT_TRUE(app().click("setup", "#btn-detect-models"));
  ASSERT_TRUE(wait_text(app(), "status", kNotice));

  // As it says: the token is on disk in the clear.
  const std::string token_file = testing::read_file(testing::config_dir(app()) / kTokenFileName);
  EXPECT_EQ(parse_json(token_file).value_or(Json())["enc"], false) << token_file;
  EXPECT_EQ(app().console_errors("setup"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrelo
