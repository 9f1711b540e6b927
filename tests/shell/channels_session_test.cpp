// Session, settings and window channels against real stores, real windows under Xvfb and a
// recorder of the pushes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "autostart/autostart.hpp"
#include "config/config_store.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "session_support.hpp"
#include "shell/shell.hpp"
#include "token/token_store.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::call_channel;
using testing::pump_until;

// The page has no script, so it makes no channel calls of its own. What a test sees in the stores,
// the windows and the recorder follows from the calls the test makes itself.
constexpr char kPage[] = "<!doctype html><html><body>page</body></html>";

// The path is worked out again from the process environment on each call. With no autostart
// directory it is empty, and exists() on an empty path is false, so a missing directory looks the
// same as a missing entry.
std::filesystem::path autostart_entry() {
  auto dir = autostart_dir(read_process_env);
  return dir ? *dir / std::string(kAutostartFileName) : std::filesystem::path();
}

// Each test starts with a new app, and the table tests replace app_ again for each case so that
// stores and recorded pushes start afresh. The windows and the autostart entry live outside app_,
// so replacing it does not reset them: tests close the windows and set the entry by hand.
class Channels : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell and both pages have to be in place before a window opens, and vantrelo:start opens
    // the overlay by itself, so this cannot be left to the tests that open windows explicitly.
    testing::start_test_shell();
    testing::set_test_page("src/renderer/setup/index.html", kPage);
    testing::set_test_page("src/renderer/overlay/index.html", kPage);
    app_ = testing::make_test_app(true);
  }
  void TearDown() override {
    // Let the delayed tasks of this test's calls run before the next test's windows exist.
    testing::pump_for(std::chrono::milliseconds(1500));
    // Closing comes after the pump so that a window opened or shown by a late task is closed too.
    // The 1500 ms above also covers the wait of at least 1100 ms before the first push to a new
    // overlay.
    testing::close_all_windows();
  }

  // These three look through app_ at the moment of the call. Do not keep a reference from them
  // across a reassignment of app_, because the replaced app may be gone by then.
  AppState& app() { return *app_->state; }
  ConfigStore& config() { return *app_->state->config; }
  ConversationService& service() { return *app_->state->conversation_service; }

  // A refused call is recorded as a failure but does not stop the test. The text "refused" stands
  // in for the missing reply, so the error result is never dereferenced and a comparison with the
  // expected reply fails as well.
  Json call(const std::string& caller, const std::string& channel, Json args = Json::array()) {
    auto r = call_channel(app(), caller, channel, std::move(args));
    EXPECT_TRUE(r.ok()) << channel << ": " << r.error();
    return r.ok() ? *r : Json("refused");
  }

  // Events recorded so far with this name.
  std::vector<testing::RecordedEvent> pushed(const std::string& event) {
    // Reading leaves the recorder as it is, and the order of recording is kept. Index 0 is
    // therefore the first push of that name since the app was made, and index 1 the second, even
    // if the first was looked at before.
    std::vector<testing::RecordedEvent> out;
    for (auto& e : app_->recorder->events())
      if (e.event == event) out.push_back(e);
    return out;
  }

  // The count is cumulative, not the number of new pushes: after one push has been seen, waiting
  // for the next takes n = 2. The wait pumps the event loop, so delayed tasks can run meanwhile.
  bool wait_pushed(const std::string& event, std::size_t n) {
    return pump_until([&] { return pushed(event).size() >= n; });
  }

  std::shared_ptr<testing::TestApp> app_;
};

// The start payload is filtered, not saved whole. In the first case "language" is empty,
// "resumeData" is false and "translateTo" is null, and none of them is stored, while an empty
// "model" is. In the second case "jobDescription" 5 and "minimizeToTray" "no" keep their types.
// Only "startWithSystem" is turned into a boolean, so "yes" becomes false.
TEST_F(Channels, StartCopiesTheSessionChoicesIntoTheSettings) {
  struct Case {
    std::string what;
    Json payload;
    Json stored;  // the whole settings object afterwards
    bool autostart;
  };
  const Case cases[] = {
      {"empty language skipped, empty model kept, text startWithSystem is false",
       Json{{"language", ""},
            {"model", ""},
            {"resumeData", false},
            {"startWithSystem", "yes"},
            {"chatMode", "Coding"},
            {"translateTo", nullptr},
            {"conversation", "new"},
            {"somethingElse", 1}},
       Json{{"chatMode", "Coding"}, {"model", ""}, {"startWithSystem", false}}, false},
      {"values of any type are copied as they are",
       Json{{"resumeData", true},
            {"startWithSystem", true},
            {"autoListen", false},
            {"extraFiles", Json::array({Json{{"name", "a"}}})},
            {"language", "de"},
            {"jobDescription", 5},
            {"minimizeToTray", "no"}},
       Json{{"autoListen", false},
            {"extraFiles", Json::array({Json{{"name", "a"}}})},
            {"jobDescription", 5},
            {"language", "de"},
            {"minimizeToTray", "no"},
            {"resumeData", true},
            {"startWithSystem", true}},
       true},
      {"a payload that is not an object stores nothing", Json(5), Json::object(), true},
  };
  // The entry carries over from case to case, so their order matters. The first case removes it,
  // the second writes it again, and the third sends no object and must leave it there, which is
  // why it expects true.
  set_start_with_system(true);  // the entry is there before the first case
  for (const auto& c : cases) {
    app_ = testing::make_test_app(true);
    Json reply = call("setup", "vantrelo:start", Json::array({c.payload}));
    ASSERT_EQ(reply["success"], true) << c.what << reply;
    Json stored = config_snapshot(config());
    stored.erase("overlayBounds");  // the new overlay remembers where it is
    // The whole object is compared, so a stray "conversation" or "somethingElse" from the payload
    // would fail here, not just a wrong value.
    EXPECT_EQ(stored, c.stored) << c.what;
    EXPECT_EQ(std::filesystem::exists(autostart_entry()), c.autostart) << c.what;
    // Without a known mode the new conversation is "general", whatever the stored setting.
    auto conversation = service().get_conversation(reply["conversationId"].get<std::string>());
    ASSERT_TRUE(conversation);
    EXPECT_EQ((*conversation)["mode"], "general") << c.what;
    testing::close_all_windows();
  }
  // The entry is outside the app's own stores, so it is removed here or later tests would find it.
  set_start_with_system(false);
}

// The choice is matched exactly: "History" with a capital and the number 5 both fall back to a new
// conversation, as does a payload without the member. "continue" also creates one when no
// conversation has messages. "history" picks none, which leaves no active conversation and asks
// the overlay to open its history.
TEST_F(Channels, StartPicksTheConversationAsAsked) {
  struct Case {
    Json conversation;
    bool with_messages;  // a stored conversation with messages exists
    enum { Created, Continued, None } expect;
  };
  const Case cases[] = {
      {"new", true, Case::Created},       {"continue", true, Case::Continued},
      {"continue", false, Case::Created}, {"history", true, Case::None},
      {5, true, Case::Created},           {"History", true, Case::Created},
      {Json(), false, Case::Created},
  };
  for (const auto& c : cases) {
    app_ = testing::make_test_app(true);
    // This stays empty when no conversation with messages is made. In the Created cases the
    // comparison with it then only shows that the new id is not empty.
    std::string kept;
    if (c.with_messages) {
      auto made = service().create_conversation("meeting");
      ASSERT_TRUE(made.ok());
      kept = (*made)["id"];
      ASSERT_TRUE(append_message(service().files(), kept,
                                 Json{{"role", "user"}, {"content", "hello"}, {"id", "m1"}})
                      .ok());
    }
    auto empty = service().create_conversation("general");  // pruned by the start
    ASSERT_TRUE(empty.ok());
    std::string empty_id = (*empty)["id"];
    // The empty conversation is created last and made active, so leaving things alone cannot pass:
    // "continue" has to go past it to the older one with messages, and "history" has to clear the
    // active id.
    service().set_active_conversation(empty_id);

    Json payload{{"chatMode", "interview"}};
    // A null in the table means the member is left out of the payload, not sent as null.
    if (!c.conversation.is_null()) payload["conversation"] = c.conversation;
    Json reply = call("setup", "vantrelo:start", Json::array({payload}));
    std::string what = c.conversation.dump() + (c.with_messages ? " with" : " without");
    ASSERT_EQ(reply["success"], true) << what;
    EXPECT_FALSE(service().get_conversation(empty_id)) << what << ": empty one not pruned";
    auto active = service().get_active_conversation_id();
    switch (c.expect) {
      case Case::Created: {
        ASSERT_TRUE(reply["conversationId"].is_string()) << what;
        std::string id = reply["conversationId"];
        EXPECT_NE(id, kept) << what;
        EXPECT_EQ(active, id) << what;
        EXPECT_EQ((*service().get_conversation(id))["mode"], "interview") << what;
        break;
      }
      case Case::Continued:
        EXPECT_EQ(reply["conversationId"], kept) << what;
        EXPECT_EQ(active, kept) << what;
        break;
      case Case::None:
        EXPECT_TRUE(reply["conversationId"].is_null()) << what;
        EXPECT_FALSE(active) << what;
        break;
    }
    // The reply comes before the push, so the push has to be waited for. For "history" its payload
    // is a null id with openHistory true; in the other cases it is the replied id with openHistory
    // false.
    ASSERT_TRUE(wait_pushed("vantrelo:loadConversation", 1)) << what;
    auto push = pushed("vantrelo:loadConversation")[0];
    EXPECT_EQ(push.window, "overlay");
    EXPECT_EQ(push.payload,
              (Json{{"id", reply["conversationId"]}, {"openHistory", c.expect == Case::None}}))
        << what;
    EXPECT_TRUE(app().session_active.load());
    testing::close_all_windows();
  }
}

TEST_F(Channels, FirstStartPushesAfterThePageHadTimeToLoad) {
  ASSERT_TRUE(open_setup_window(app()));
  // The clock starts before the call, so the measured time includes the call itself. Only a lower
  // bound is checked: a slow machine makes the time longer and cannot fail it.
  auto begun = std::chrono::steady_clock::now();
  Json reply = call("setup", "vantrelo:start", Json::array({Json::object()}));
  ASSERT_EQ(reply["success"], true);
  EXPECT_TRUE(pushed("vantrelo:loadConversation").empty());  // answered before the push
  ASSERT_TRUE(wait_pushed("vantrelo:loadConversation", 1));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1100ms);
  EXPECT_TRUE(shell::window_exists("overlay"));
  // The setup window closes shortly after a start.
  EXPECT_TRUE(pump_until([] { return !shell::window_exists("setup"); }));

  // A later start finds the overlay and pushes without the wait.
  Json again = call("overlay", "vantrelo:start", Json::array({Json::object()}));
  ASSERT_EQ(again["success"], true);
  ASSERT_TRUE(wait_pushed("vantrelo:loadConversation", 2));
  // Comparing the id with the second reply ties this push to the second start, so a repeat of the
  // first push would not pass unless the ids were equal.
  EXPECT_EQ(pushed("vantrelo:loadConversation")[1].payload["id"], again["conversationId"]);
}

TEST_F(Channels, FinishRightAfterStartKeepsTheSetupWindow) {
  ASSERT_TRUE(open_setup_window(app()));
  ASSERT_EQ(call("setup", "vantrelo:start", Json::array({Json::object()}))["success"], true);
  EXPECT_EQ(call("setup", "vantrelo:sessionActive"), true);
  EXPECT_EQ(call("overlay", "vantrelo:finishSession"), Json());
  EXPECT_EQ(call("setup", "vantrelo:sessionActive"), false);
  // A start schedules the closing of the setup window. The pump gives that task time to run, so
  // the window still being there shows that finishing the session called the close off.
  testing::pump_for(1000ms);
  EXPECT_TRUE(shell::window_exists("setup"));
  EXPECT_EQ(shell::is_window_visible("overlay"), false);
  // The setup window existed, so the push goes out at once.
  ASSERT_TRUE(wait_pushed("vantrelo:sessionFinished", 1));
  EXPECT_EQ(pushed("vantrelo:sessionFinished")[0].window, "setup");
  EXPECT_TRUE(pushed("vantrelo:sessionFinished")[0].payload.is_null());
}

// The first call has no answer in progress and still succeeds, with "cancelled" false. The second
// finds a registered stream for the active conversation and reports true.
TEST_F(Channels, EndSessionReportsWhetherItCancelledAnAnswer) {
  EXPECT_EQ(call("overlay", "vantrelo:endSession"),
            (Json{{"cancelled", false}, {"success", true}}));

  auto made = service().create_conversation("general");
  ASSERT_TRUE(made.ok());
  std::string id = (*made)["id"];
  service().set_active_conversation(id);
  // The registry gets a shared pointer to this signal and the test keeps the other, so the
  // cancellation can be seen from here after the call. The stream is registered under the same id
  // that was made active above.
  auto cancel = std::make_shared<CancelSignal>();
  auto& registry = service().registry();
  registry.insert(
      id, AnswerStream{"m1", cancel, std::make_shared<PartialText>(), registry.take_stream_id()});
  EXPECT_EQ(call("overlay", "vantrelo:endSession"), (Json{{"cancelled", true}, {"success", true}}));
  EXPECT_TRUE(cancel->is_cancelled());
  EXPECT_FALSE(service().get_active_conversation_id());
  // Text where a boolean is expected is not refused: the call still succeeds with a null reply.
  EXPECT_EQ(call("overlay", "vantrelo:sessionState",
                 Json::array({Json{{"listening", "yes"}, {"mic", true}}})),
            Json());
}

// Unknown keys do not fail the save. With "serverUrl" and "model" sent together, the reply is a
// success that lists "serverUrl" as rejected, and "model" is stored. Key names are case-sensitive,
// so "Theme" is rejected beside an accepted "theme". A payload that is not an object stores
// nothing and rejects nothing. Unlike vantrelo:start, this channel stores "startWithSystem" "yes"
// as the text it was sent.
TEST_F(Channels, SaveConfigStoresOnlyTheListedKeys) {
  struct Case {
    std::string caller;
    Json payload;
    Json reply;
    Json stored;  // members that must be stored afterwards
    std::vector<std::string> theme_to;
  };
  const Case cases[] = {
      {"setup",
       Json{{"serverUrl", "x"}, {"model", "m"}},
       Json{{"rejected", Json::array({"serverUrl"})}, {"success", true}},
       Json{{"model", "m"}},
       {}},
      {"overlay",
       Json{{"theme", "light"}, {"notes", nullptr}, {"Theme", 1}},
       Json{{"rejected", Json::array({"Theme"})}, {"success", true}},
       Json{{"notes", nullptr}, {"theme", "light"}},
       {"setup"}},
      {"setup",
       Json{{"theme", "dark"}},
       Json{{"rejected", Json::array()}, {"success", true}},
       Json{{"theme", "dark"}},
       {"overlay"}},
      {"setup",
       Json{{"startWithSystem", "yes"}},
       Json{{"rejected", Json::array()}, {"success", true}},
       Json{{"startWithSystem", "yes"}},
       {}},
      {"setup", Json(), Json{{"rejected", Json::array()}, {"success", true}}, Json::object(), {}},
      {"setup",
       Json::array({"model"}),
       Json{{"rejected", Json::array()}, {"success", true}},
       Json::object(),
       {}},
      {"setup",
       Json("model"),
       Json{{"rejected", Json::array()}, {"success", true}},
       Json::object(),
       {}},
  };
  for (const auto& c : cases) {
    app_ = testing::make_test_app(true);
    // The entry is put back before each case, so its absence afterwards can only come from that
    // case's save.
    set_start_with_system(true);
    EXPECT_EQ(call(c.caller, "vantrelo:saveConfig", Json::array({c.payload})), c.reply)
        << c.payload;
    Json snapshot = config_snapshot(config());
    for (auto it = c.stored.begin(); it != c.stored.end(); ++it)
      EXPECT_EQ(snapshot[it.key()], it.value()) << c.payload;
    // With no expected members the loop above checks nothing, so the whole snapshot has to be
    // compared to show that nothing was stored.
    if (c.stored.empty()) {
      EXPECT_EQ(snapshot, Json::object()) << c.payload;
    }
    EXPECT_FALSE(snapshot.contains("serverUrl"));
    // This expectation relies on the table: the one payload with "startWithSystem" holds text,
    // which counts as false and removes the entry. A case that sends true would need a different
    // check. For payloads that are not objects contains() is false, so the entry must remain.
    EXPECT_EQ(std::filesystem::exists(autostart_entry()), !c.payload.contains("startWithSystem"))
        << c.payload;
    std::vector<std::string> theme_to;
    // A theme change is pushed to the other window, not back to its sender: a save from "overlay"
    // reaches "setup" and the reverse. Saves without a theme must push nothing, which the empty
    // lists check.
    for (auto& e : pushed("vantrelo:themeChanged")) {
      theme_to.push_back(e.window);
      EXPECT_EQ(e.payload, c.payload["theme"]);
    }
    EXPECT_EQ(theme_to, c.theme_to) << c.payload;
  }
  set_start_with_system(false);

  // The cursor flags follow "hideCursorInShare" at once.
  EXPECT_EQ(call("overlay", "vantrelo:getCursorNative"), false);
  call("overlay", "vantrelo:saveConfig", Json::array({Json{{"hideCursorInShare", false}}}));
  EXPECT_EQ(call("overlay", "vantrelo:getCursorNative"), true);
  // Earlier calls on this app may have pushed the flag as well, so the last push is the one
  // compared.
  auto native = pushed("vantrelo:cursorNative");
  ASSERT_FALSE(native.empty());
  EXPECT_EQ(native.back().payload, true);
  EXPECT_EQ(call("overlay", "vantrelo:getCursorMasked"), false);
}

// The names are compared as an ordered list against the view's own iteration order, which is
// alphabetical. A new member of the view has to be added here at its sorted place, and an extra or
// missing one fails.
TEST_F(Channels, GetConfigOnAnEmptyConfiguration) {
  const std::vector<std::string> keys = {"additionalInfo",
                                         "autoListen",
                                         "buildNumber",
                                         "chatFontScale",
                                         "chatMode",
                                         "customInstructions",
                                         "extraFiles",
                                         "extraInfo",
                                         "focusMode",
                                         "glassStrength",
                                         "hasToken",
                                         "hideCursorInShare",
                                         "jobDescription",
                                         "keyringAvailable",
                                         "language",
                                         "minimizeToTray",
                                         "model",
                                         "notes",
                                         "overlayOpacity",
                                         "portable",
                                         "resumeData",
                                         "serverUrl",
                                         "serverUrlUnlocked",
                                         "showTranscript",
                                         "startWithSystem",
                                         "theme",
                                         "transcriptOpen",
                                         "translateTo",
                                         "verbatimTidy"};
  // A value inherited from the environment would replace the default server address that is
  // checked below.
  unsetenv("VANTRELO_SERVER_URL");
  Json view = call("setup", "vantrelo:getConfig");
  std::vector<std::string> got;
  for (auto it = view.begin(); it != view.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(view["serverUrl"], default_server_url());
  EXPECT_EQ(view["hasToken"], false);
  EXPECT_EQ(view["portable"], false);
  EXPECT_EQ(view["buildNumber"], "1");
  EXPECT_EQ(view["serverUrlUnlocked"], false);
  // This session's keyring answers (and nothing was sealed yet: the answer never waits for it).
  EXPECT_EQ(view["keyringAvailable"], true);
  EXPECT_TRUE(view["transcriptOpen"].is_null());
  // The members passed over have their own checks above, as the view does not simply copy them
  // from the settings. The rest must equal what get_config_value gives, so the defaults are not
  // written out again here.
  for (const auto& key : keys) {
    if (key == "serverUrl" || key == "hasToken" || key == "portable" || key == "buildNumber" ||
        key == "serverUrlUnlocked" || key == "keyringAvailable")
      continue;
    EXPECT_EQ(view[key], get_config_value(config(), key)) << key;
  }

  // The variable is read on each call, so setting it now takes effect without a new app. The slash
  // at the end of its value is dropped in the view.
  setenv("VANTRELO_SERVER_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(call("setup", "vantrelo:getConfig")["serverUrl"], "http://127.0.0.1:9");
  unsetenv("VANTRELO_SERVER_URL");

  // Only a real boolean could unlock this: the stored text "yes" still shows as false in the view.
  set_config_value(config(), "serverUrlUnlocked", "yes");
  app().token->set_token("t0ken");
  Json later = call("setup", "vantrelo:getConfig");
  EXPECT_EQ(later["serverUrlUnlocked"], false);
  EXPECT_EQ(later["hasToken"], true);
  app().token->set_token("");
}

// The address is normalised before it is opened: outer blanks are trimmed, scheme and host become
// lower case, a space in the path becomes %20, the default port is dropped and an empty path
// becomes a slash. The reply is null whether or not anything was opened, so the list of opened
// addresses is the only evidence.
TEST_F(Channels, OpenExternalOpensOnlyWebAddresses) {
  struct Case {
    Json arg;
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM/a b?q=1#top", "https://example.com/a%20b?q=1#top"},
      {"http://example.com", "http://example.com/"},
      {"  https://example.com:443/x  ", "https://example.com/x"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
      {5, std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("overlay", "vantrelo:openExternal", Json::array({c.arg})), Json()) << c.arg;
    auto urls = app_->opened_urls();
    if (c.opened) {
      ASSERT_EQ(urls.size(), 1u) << c.arg;
      EXPECT_EQ(urls[0], *c.opened);
    } else {
      EXPECT_TRUE(urls.empty()) << c.arg;
    }
    std::lock_guard lock(app_->opened_lock);
    // Without this the second case would find two addresses where it expects one.
    app_->opened.clear();
  }
}

TEST_F(Channels, WindowChannelsActOnTheCallersWindow) {
  // A tray icon is on screen: hiding leaves the way back through it.
  app().tray_shown = true;
  ASSERT_TRUE(open_setup_window(app()));
  ASSERT_TRUE(open_overlay_window(app()));
  // The overlay has to be seen on screen first. Otherwise the later check for a hidden window
  // could pass merely because it had not been shown yet.
  ASSERT_TRUE(pump_until([] { return shell::is_window_visible("overlay") == true; }));
  EXPECT_EQ(call("overlay", "vantrelo:hide"), Json());
  ASSERT_TRUE(pump_until([] { return shell::is_window_visible("overlay") == false; }));
  EXPECT_EQ(shell::is_window_visible("setup"), true);
  EXPECT_EQ(call("overlay", "vantrelo:hide"), Json());  // already hidden: refreshes all the same

  EXPECT_EQ(call("setup", "vantrelo:maximize"), Json());
  EXPECT_EQ(call("overlay", "vantrelo:focusForTyping"), false);
  // The text "true" is not a boolean, so the call is answered but the panel flag stays false.
  EXPECT_EQ(call("overlay", "vantrelo:overlayExpanded", Json::array({"true"})), Json());
  EXPECT_FALSE(app().panel_expanded.load());

  // Without an active session the toggle opens the setup window.
  shell::close_window("setup");
  ASSERT_TRUE(pump_until([] { return !shell::window_exists("setup"); }));
  EXPECT_EQ(call("overlay", "vantrelo:toggleOverlay"), Json());
  EXPECT_TRUE(pump_until([] { return shell::window_exists("setup"); }));

  // With "minimizeToTray" true, closing only hides the caller's window.
  set_config_value(config(), "minimizeToTray", true);
  EXPECT_EQ(call("setup", "vantrelo:closeWindow"), Json());
  EXPECT_TRUE(pump_until([] { return shell::is_window_visible("setup") == false; }));
  EXPECT_EQ(call("overlay", "vantrelo:openSetup"), Json());
  EXPECT_TRUE(pump_until([] { return shell::is_window_visible("setup") == true; }));
}

// The raise that opens the setup window focuses it again a moment later: a close that came
// first (the page closed at once, or the raise was late on a busy machine) stands.
TEST_F(Channels, ACloseRightAfterTheSetupWindowOpensStands) {
  app().tray_shown = true;
  // With this set and a tray present, closing hides the window instead of destroying it, so the
  // test can go on asking whether it is visible.
  set_config_value(config(), "minimizeToTray", true);
  EXPECT_EQ(call("overlay", "vantrelo:toggleOverlay"), Json());
  ASSERT_TRUE(pump_until([] { return shell::is_window_visible("setup") == true; }));
  EXPECT_EQ(call("setup", "vantrelo:closeWindow"), Json());
  ASSERT_TRUE(pump_until([] { return shell::is_window_visible("setup") == false; }));
  testing::pump_for(1500ms);  // well past the delayed focus
  // The same condition held before the pump. The first check shows that the close took effect,
  // this one that the delayed focus did not bring the window back.
  EXPECT_EQ(shell::is_window_visible("setup"), false);
}

// Without a tray icon nothing on screen would lead back to a hidden window: hide and close
// minimise (here, with no window manager, the window stays as it was), and during a session
// closing the setup window does not quit.
TEST_F(Channels, WithoutATrayNothingIsHiddenOutOfReach) {
  app().tray_shown = false;
  ASSERT_TRUE(open_setup_window(app()));
  ASSERT_TRUE(open_overlay_window(app()));
  ASSERT_TRUE(pump_until([] { return shell::is_window_visible("overlay") == true; }));
  EXPECT_EQ(call("overlay", "vantrelo:hide"), Json());
  EXPECT_EQ(call("overlay", "vantrelo:minimize"), Json());
  // The expected outcome is that nothing changes, so there is no condition to wait for. A fixed
  // pump gives a wrong hide time to show.
  testing::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shell::is_window_visible("overlay"), true);

  // The flag is set directly instead of through vantrelo:start, which would also schedule the
  // closing of the setup window and disturb the check below.
  app().session_active = true;
  set_config_value(config(), "minimizeToTray", true);
  EXPECT_EQ(call("setup", "vantrelo:closeWindow"), Json());
  testing::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(shell::is_window_visible("setup"), true);
  // Still running: a later call is answered.
  EXPECT_EQ(call("setup", "vantrelo:maximize"), Json());
  app().session_active = false;
}

}  // namespace
}  // namespace vantrelo
