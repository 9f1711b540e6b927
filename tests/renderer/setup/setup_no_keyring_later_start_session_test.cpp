// A later start without the desktop keyring (tests/support/bus_of_its_own.sh: no Secret Service
// on the session bus, none to start): the first run left its sign-in and history stored plain,
// so nothing at this start needs the storage key. The home screen still says, before the user
// starts a session, that what the run stores goes unencrypted.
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
using testing::kPlainToken;
using testing::PageApp;
using testing::text_of;
using testing::wait_text;

PageApp& app() {
  static PageApp& a = testing::later_start_on_plain_records();
  return a;
}

TEST(SetupWithoutKeyringLater, TheHomeScreenSaysSoBeforeStart) {
  ASSERT_TRUE(app().wait_loaded("setup"));
  ASSERT_TRUE(app().wait_for("setup", kBodyShown)) << testing::page_errors(app());
  // Once the models arrived, the status line has had its routine text: the notice stands.
  ASSERT_TRUE(wait_text(app(), "key-valid-badge", "2 models")) << text_of(app(), "key-valid-badge");
  EXPECT_EQ(text_of(app(), "status"), testing::kKeyringNotice);
  app().snapshot("setup", "home-later-start-no-keyring");
  EXPECT_EQ(app().calls("vantrelo:start").size(), 0u);

  // The records are as the first run left them: nothing was written, sealed or not.
  EXPECT_EQ(testing::read_file(testing::config_dir(app()) / kTokenFileName), kPlainToken);
  EXPECT_EQ(app().console_errors("setup"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrelo
