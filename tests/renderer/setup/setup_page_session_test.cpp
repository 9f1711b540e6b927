// The setup page in the real program against the fake back end: the sign-in gate, the account,
// the window sizes of both stages, the start of a session and the way back, the theme, the
// update banner and sign-out. One program, one application: the tests run in order and each
// says what state it leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "context/app_context.hpp"
#include "convo/index.hpp"
#include "convo/service.hpp"
#include "renderer/setup/setup_support.hpp"
#include "shell/shell.hpp"
#include "support/files.hpp"
#include "support/page_app.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::kBodyShown;
using testing::kGateShown;
using testing::PageApp;
using testing::RecordedRequest;
using testing::Reply;

constexpr const char* kToken = "tok-setup-1";
constexpr const char* kPassword = "correct horse";
constexpr const char* kEmail = "ada@example.com";

Json models_catalogue() {
  return Json{
      {"models", Json::array({Json{{"id", "gpt-4o"},
                                   {"label", "GPT-4o"},
                                   {"capabilities", {{"vision", true}}},
                                   {"capabilitySource", "metadata"},
                                   {"contextLength", 128000}},
                              Json{{"id", "o3-mini"},
                                   {"label", "o3 mini"},
                                   {"capabilities", {{"reasoning", true}}},
                                   {"contextLength", 200000}},
                              Json{{"id", "sonnet"},
                                   {"label", "Sonnet"},
                                   {"capabilities", {{"vision", true}, {"reasoning", true}}},
                                   {"capabilitySource", "admin"},
                                   {"isDefault", true},
                                   {"contextLength", 1000000}}})},
      {"total", 5}};
}

PageApp& app() {
  static PageApp& a = []() -> PageApp& {
    // Nothing on this desktop opens a package or starts a browser: the stand-in opener ends
    // as the real one does then. (Set before the program's threads start.)
    static testing::TempDir opener_dir;
    static testing::RecordingOpener opener(opener_dir.path(), 3);
    PageApp& p = PageApp::get();
    auto& b = p.backend();
    b.on("GET", "/v1/registration", Reply::json(200, {{"google", true}}));
    b.on("POST", "/v1/login", [](const RecordedRequest& r) {
      auto body = r.json().value_or(Json::object());
      if (body.value("password", "") != kPassword)
        return Reply::json(401, {{"error", "Wrong email or password."}});
      return Reply::json(200, {{"token", kToken}, {"email", kEmail}});
    });
    b.on("GET", "/v1/me", [](const RecordedRequest& r) {
      if (r.header("authorization") != std::string("Bearer ") + kToken)
        return Reply::json(401, {{"error", "Invalid token"}});
      return Reply::json(200, {{"name", "Ada Lovelace"}, {"email", kEmail}, {"remaining", 1234}});
    });
    b.on("GET", "/v1/models", Reply::json(200, models_catalogue()));
    // A newer build whose file the server cannot deliver.
    b.on("GET", "/downloads/latest.json", [&b](const RecordedRequest&) {
      return Reply::json(
          200, {{"version", "9.0.0"},
                {"artifacts", Json::array({Json{{"os", "linux"},
                                                {"arch", "x64"},
                                                {"url", b.base_url() + "/files/vantrelo_9.0.0.deb"},
                                                {"ext", "deb"},
                                                {"file", "vantrelo_9.0.0.deb"},
                                                {"sha256", std::string(64, 'a')}}})}});
    });
    return p;
  }();
  return a;
}

// The window's inner size in logical pixels.
std::pair<double, double> window_size(const std::string& label) {
  auto inner = shell::window_inner_size(label);
  auto scale = shell::window_scale_factor(label);
  if (!inner || !scale) return {0, 0};
  return {inner->width / *scale, inner->height / *scale};
}

bool window_size_is(const std::string& label, double w, double h) {
  return app().pump_until([&] { return window_size(label) == std::pair<double, double>{w, h}; });
}

// Nothing in the page scrolls but the regions meant to: the document and the main area fit.
void expect_no_page_scroll(const char* stage) {
  Json m = app().run(
      "setup",
      "const d = document.documentElement, m = document.querySelector('.setup__main');"
      "return {dw: d.scrollWidth, dh: d.scrollHeight, vw: innerWidth, vh: innerHeight,"
      " msh: m.scrollHeight, mch: m.clientHeight, msw: m.scrollWidth, mcw: m.clientWidth};");
  EXPECT_LE(m["dw"].get<double>(), m["vw"].get<double>()) << stage << m.dump();
  EXPECT_LE(m["dh"].get<double>(), m["vh"].get<double>()) << stage << m.dump();
  EXPECT_LE(m["msh"].get<double>(), m["mch"].get<double>()) << stage << m.dump();
  EXPECT_LE(m["msw"].get<double>(), m["mcw"].get<double>()) << stage << m.dump();
}

// Clicks the theme button until the page shows `wanted` (the first click from "system" may
// already land there).
void set_theme_by_button(const char* wanted) {
  const std::string check =
      std::string("document.documentElement.getAttribute('data-theme') === '") + wanted + "'";
  for (int i = 0; i < 2 && app().run("setup", "return " + check + ";") != true; ++i) {
    ASSERT_TRUE(app().click("setup", "#tb-theme"));
  }
  ASSERT_TRUE(app().wait_for("setup", check));
  app().pump(300ms);  // transitions settle before a picture
}

TEST(SetupPage, ANewUserSignsInAtTheGateAndSeesTheAccount) {
  ASSERT_TRUE(app().wait_loaded("setup"));
  ASSERT_TRUE(app().wait_for("setup", kGateShown)) << page_errors(app());
  ASSERT_TRUE(window_size_is("setup", 520, 660)) << window_size("setup").first;

  // The built-in (here the environment's) server is known: only e-mail and password are asked.
  Json gate =
      app().run("setup",
                "const r = (s) => document.querySelector(s).getBoundingClientRect();"
                "const card = r('.gate__card'), s = r('#gate-submit'), g = r('#gate-google');"
                "return {url: document.getElementById('gate-url-field').hidden,"
                " cardLeft: card.left, cardRight: innerWidth - card.right,"
                " sw: s.width, sh: s.height, gw: g.width, gh: g.height,"
                " version: document.getElementById('footer-version').textContent};");
  EXPECT_EQ(gate["url"], true);
  ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('gate-google').hidden"));
  EXPECT_EQ(gate["version"], "v" + std::string(APP_VERSION));
  EXPECT_EQ(gate["cardLeft"], 14);
  EXPECT_EQ(gate["cardRight"], 14);
  gate = app().run("setup",
                   "const s = document.getElementById('gate-submit').getBoundingClientRect(),"
                   " g = document.getElementById('gate-google').getBoundingClientRect();"
                   "return [s.width, s.height, g.width, g.height];");
  EXPECT_EQ(gate[0], gate[2]) << gate.dump();
  EXPECT_EQ(gate[1], gate[3]) << gate.dump();
  expect_no_page_scroll("gate");
  set_theme_by_button("dark");
  app().snapshot("setup", "gate-dark");
  set_theme_by_button("light");
  app().snapshot("setup", "gate-light");
  set_theme_by_button("dark");

  // A wrong password: the card says why. (Input is dispatched in the page: real keys by xdotool
  // lose the focus to windows other test programs open meanwhile.)
  ASSERT_TRUE(app().click("setup", "#gate-email"));
  ASSERT_TRUE(app().type("setup", "#gate-email", kEmail));
  ASSERT_TRUE(app().click("setup", "#gate-password"));
  ASSERT_TRUE(app().type("setup", "#gate-password", "wrong"));
  ASSERT_TRUE(app().click("setup", "#gate-submit"));
  ASSERT_TRUE(wait_text(app(), "gate-status", "Wrong email or password."));
  EXPECT_EQ(app().run("setup", "return document.getElementById('gate-email').value;"), kEmail);
  app().snapshot("setup", "gate-wrong-password");

  // The right one, sent with Enter from the password field.
  ASSERT_TRUE(app().type("setup", "#gate-password", kPassword));
  EXPECT_EQ(app().key("setup", "#gate-password", "Enter"), false);
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));
  ASSERT_TRUE(window_size_is("setup", 980, 780)) << window_size("setup").first;

  const std::string host = app().backend().base_url().substr(std::string("http://").size());
  EXPECT_EQ(text_of(app(), "account-who"), "Ada Lovelace");
  EXPECT_EQ(text_of(app(), "account-avatar"), "AL");
  // Grouped as the page's locale groups digits.
  const std::string grouped =
      app().run("setup", "return (1234).toLocaleString();").get<std::string>();
  EXPECT_EQ(text_of(app(), "account-credits"), host + " · " + grouped + " credits left");
  EXPECT_EQ(app().run("setup", "return document.getElementById('gate-password').value;"), "");

  auto logins = app().backend().requests_to("/v1/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[1].json(), (Json{{"email", kEmail}, {"password", kPassword}}));
  Json settings = settings_on_disk(app());
  EXPECT_EQ(settings["serverUrl"], app().backend().base_url());
  EXPECT_EQ(settings["serverUrlUnlocked"], false);
  EXPECT_TRUE(std::filesystem::exists(config_dir(app()) / kTokenFileName));

  // The catalogue arrives by itself; the update check finds the newer build.
  ASSERT_TRUE(wait_text(app(), "key-valid-badge", "3 models"));
  EXPECT_EQ(text_of(app(), "key-credits"), "2 non-chat hidden");
  EXPECT_EQ(text_of(app(), "footer-model"), "sonnet");
  EXPECT_EQ(text_of(app(), "footer-provider"), host);
  ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('update-banner').hidden"));
  EXPECT_EQ(text_of(app(), "update-text"),
            "Update available: v9.0.0 (you have v" + std::string(APP_VERSION) + ")");
  EXPECT_EQ(text_of(app(), "footer-version"), "v" + std::string(APP_VERSION));
  expect_no_page_scroll("setup");
  app().snapshot("setup", "setup-dark");
  set_theme_by_button("light");
  app().snapshot("setup", "setup-light");
  set_theme_by_button("dark");
  EXPECT_EQ(settings_on_disk(app())["theme"], "dark");
  EXPECT_EQ(app().console_errors("setup"), std::vector<std::string>{});
  EXPECT_EQ(app().failed_assets(), std::vector<std::string>{});
}

TEST(SetupPage, AFailedUpdateDownloadOpensTheReportedAddressOnce) {
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));
  ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('update-banner').hidden"));
  const std::string url = app().backend().base_url() + "/files/vantrelo_9.0.0.deb";
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(app().click("setup", "#btn-update"));
    ASSERT_TRUE(wait_text(app(), "update-text", "Download failed (HTTP 404)."));
    ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('btn-update').disabled"));
  }
  EXPECT_EQ(app().backend().requests_to("/files/vantrelo_9.0.0.deb").size(), 2u);
  EXPECT_EQ(app().opened_urls(), std::vector<std::string>{url});
  app().snapshot("setup", "update-failed");
  ASSERT_TRUE(app().click("setup", "#btn-update-dismiss"));
  EXPECT_EQ(app().run("setup", "return document.getElementById('update-banner').hidden;"), true);
}

// The package arrives whole but nothing opens it: the banner says where the file is instead
// of "The installer is opening.", and the button works again.
TEST(SetupPage, AnInstallerNothingOpensIsReportedWithWhereTheFileIs) {
  auto& b = app().backend();
  const std::string body = "the package";  // its SHA-256 is in the manifest
  b.on("GET", "/downloads/latest.json",
       Reply::json(
           200, {{"version", "9.0.0"},
                 {"artifacts",
                  Json::array({Json{
                      {"os", "linux"},
                      {"url", b.base_url() + "/files/9.deb"},
                      {"ext", "deb"},
                      {"file", "vantrelo_9.0.0.deb"},
                      {"sha256",
                       "ab326f16dec533ba65139949246581c016b9d4c77d0de0046e65f48e575372a3"}}})}}));
  b.on("GET", "/files/9.deb", Reply::text(200, body, "application/octet-stream"));
  app().run("setup", "location.reload(); return null;");
  ASSERT_TRUE(app().wait_loaded("setup"));
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));
  ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('update-banner').hidden"));
  ASSERT_TRUE(app().click("setup", "#btn-update"));
  const std::string said =
      "Downloaded and checked, but nothing could open the installer. The file is at ";
  ASSERT_TRUE(app().wait_for(
      "setup", "document.getElementById('update-text').textContent.startsWith('" + said + "')"));
  const std::string path = text_of(app(), "update-text").substr(said.size());
  EXPECT_EQ(std::filesystem::path(path).filename(), "vantrelo_9.0.0.deb");
  EXPECT_EQ(testing::read_file(path), body);
  EXPECT_EQ(app().run("setup",
                      "const t = document.getElementById('update-text');"
                      "return [t.scrollWidth <= t.clientWidth,"
                      " document.getElementById('btn-update').disabled];"),
            Json::array({true, false}));
  expect_no_page_scroll("installer not opened");
  app().snapshot("setup", "update-not-opened");
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(SetupPage, TheSharingCheckShowsWhatAFullScreenShareCaptures) {
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));
  ASSERT_TRUE(app().click("setup", "#btn-open-share"));
  ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('modal-share').hidden"));
  EXPECT_EQ(text_of(app(), "share-check-note"),
            "On Linux the bar WILL be visible in a full-screen share; there is no way to hide it. "
            "Share a single window instead, and hide the bar any time with Ctrl+Shift+H.");
  ASSERT_TRUE(app().click("setup", "#btn-privacy-check"));
  ASSERT_TRUE(wait_text(app(), "privacy-caption",
                        "What participants see: the bar is in the picture, so share a single "
                        "window instead of the whole screen."));
  // The caption comes with the picture's address; the engine decodes the picture after it.
  EXPECT_TRUE(app().wait_for("setup", "document.getElementById('privacy-shot').naturalWidth > 0"));
  Json shot = app().run(
      "setup",
      "const i = document.getElementById('privacy-shot');"
      "return [i.hidden, i.naturalWidth > 0, document.getElementById('share-check-empty').hidden,"
      " document.getElementById('btn-privacy-check').textContent];");
  EXPECT_EQ(shot, Json::parse(R"([false, true, true, "Check again"])"));
  app().snapshot("setup", "sharing-check");
  // Escape closes the popup; a press on its backdrop would too.
  EXPECT_EQ(app().key("setup", "", "Escape"), false);
  EXPECT_EQ(app().run("setup", "return document.getElementById('modal-share').hidden;"), true);
}

TEST(SetupPage, StartOpensTheOverlayAndTheEndOfTheSessionBringsThePageBack) {
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));
  ASSERT_TRUE(wait_text(app(), "footer-model", "sonnet"));
  // A few choices of the page, made as a user makes them.
  ASSERT_TRUE(app().click("setup", ".model-card[data-model='o3-mini']"));
  app().run("setup",
            "const s = document.getElementById('select-default-mode');"
            "s.value = 'interview'; s.dispatchEvent(new Event('change', {bubbles: true}));"
            "document.getElementById('chk-show-transcript').click(); return null;");
  ASSERT_TRUE(app().click("setup", "#btn-start"));
  ASSERT_TRUE(app().wait_loaded("overlay"));
  // The setup window is closed shortly after the start.
  ASSERT_TRUE(app().pump_until([] { return !shell::window_exists("setup"); }));
  Json settings = settings_on_disk(app());
  EXPECT_EQ(settings["model"], "o3-mini");
  EXPECT_EQ(settings["chatMode"], "interview");
  EXPECT_EQ(settings["showTranscript"], true);
  EXPECT_EQ(settings["autoListen"], true);
  EXPECT_TRUE(settings["language"].is_string() && !settings["language"].get<std::string>().empty());

  // The session's conversation gets a line and a title; then the overlay finishes the
  // session: a fresh setup page says so, can start again and offers to continue.
  Json active = app().run("overlay",
                          "const c = await Vantrelo.conversations.getActive();"
                          "const id = c.conversation ? c.conversation.id : c.id;"
                          "await Vantrelo.conversations.appendTranscript({id, who: 'them',"
                          " content: 'Tell me about yourself', at: new Date().toISOString()});"
                          "return await Vantrelo.conversations.rename(id, 'Design review');");
  EXPECT_EQ(active["success"], true) << active.dump();
  app().run("overlay", "Vantrelo.finishSession(); return null;");
  ASSERT_TRUE(app().wait_loaded("setup"));
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));
  ASSERT_TRUE(
      wait_text(app(), "status", "Session ended. Change anything you like, then start again."));
  EXPECT_EQ(app().run("setup", "return document.getElementById('btn-start').disabled;"), false);
  EXPECT_EQ(app().run("setup", "return document.getElementById('select-default-mode').value;"),
            "interview");
  ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('start-choice').hidden"));
  EXPECT_EQ(app().run("setup",
                      "return document.querySelector('[name=start-conversation]:checked').value;"),
            "new");
  EXPECT_EQ(text_of(app(), "start-choice-detail"), "Nothing carried over");
  ASSERT_TRUE(app().click("setup", ".start-seg__opt:has(input[value='continue'])"));
  EXPECT_EQ(text_of(app(), "start-choice-detail"), "Continuing “Design review”");
  app().snapshot("setup", "session-ended");

  // The theme button changes this page and the overlay follows.
  app().run("overlay",
            "window.__themes = []; Vantrelo.onThemeChanged((t) => window.__themes.push(t));"
            "return null;");
  set_theme_by_button("light");
  ASSERT_TRUE(app().wait_for("overlay", "window.__themes.includes('light')"));
  set_theme_by_button("dark");
  ASSERT_TRUE(app().wait_for("overlay", "window.__themes.includes('dark')"));
  EXPECT_EQ(app().console_errors("setup"), std::vector<std::string>{});
}

// The page as it opens again (a setup window opened anew loads it so), once its start choice
// has had the list's answer.
void reload_until_the_start_choice_shows() {
  // Marked, so the page that goes is never taken for the one that comes.
  app().run("setup", "window.reloading = true; location.reload(); return null;");
  ASSERT_TRUE(app().wait_loaded("setup"));
  ASSERT_TRUE(app().wait_for("setup", std::string("!window.reloading && ") + kBodyShown));
  ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('start-choice').hidden"));
}

// The History choice counts every saved chat, however many more there are than the page lists;
// a history that cannot be read is said so, and counted again once it can.
TEST(SetupPage, TheHistoryChoiceCountsEverySavedChatOrSaysItCannotBeRead) {
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));
  ConversationFiles& files = app().state().conversation_service->files();
  auto saved_chats = [&] {
    auto listed = list_conversation_index(files);
    return listed ? listed->with_messages : 0;
  };
  ASSERT_LE(saved_chats(), 3u) << "left by the tests before";
  const std::string history = ".start-seg__opt:has(input[value='history'])";
  for (std::size_t count : {3, 100, 250}) {
    SCOPED_TRACE(count);
    while (saved_chats() < count) {
      Json chat{{"attachments", Json::array()},
                {"createdAt", now_rfc3339()},
                {"id", new_uuid()},
                {"messages", Json::array({Json{{"content", "Q"}, {"id", "m"}, {"role", "user"}}})},
                {"mode", "general"},
                {"status", "complete"},
                {"title", "Chat"},
                {"version", 1}};
      std::lock_guard guard(files.lock);
      ASSERT_TRUE(save_conversation_locked(files, chat).ok());
    }
    ASSERT_NO_FATAL_FAILURE(reload_until_the_start_choice_shows());
    ASSERT_TRUE(app().click("setup", history));
    EXPECT_EQ(text_of(app(), "start-choice-detail"),
              std::to_string(count) + " saved chats, pick when you start");
  }
  app().snapshot("setup", "history-250-chats");

  // The history's folder replaced by a file for a while.
  flush_conversation_index(files);
  const std::filesystem::path away = files.dir.string() + ".away";
  std::filesystem::rename(files.dir, away);
  testing::write_file(files.dir, "not a folder");
  ASSERT_NO_FATAL_FAILURE(reload_until_the_start_choice_shows());
  const std::string said = "The conversation history could not be read (Not a directory)";
  EXPECT_EQ(text_of(app(), "start-choice-detail"), said);
  ASSERT_TRUE(app().click("setup", history));
  EXPECT_EQ(text_of(app(), "start-choice-detail"), said);
  app().snapshot("setup", "history-unreadable");
  // Continuing the last chat cannot be had meanwhile: Start says why, not a new chat in its place.
  ASSERT_TRUE(app().click("setup", ".start-seg__opt:has(input[value='continue'])"));
  ASSERT_TRUE(app().click("setup", "#btn-start"));
  ASSERT_TRUE(wait_text(app(), "status", "Error: " + said));
  EXPECT_EQ(app().run("setup", "return document.getElementById('btn-start').disabled;"), false);
  EXPECT_FALSE(app().state().session_active.load());
  std::filesystem::remove(files.dir);
  std::filesystem::rename(away, files.dir);
  ASSERT_NO_FATAL_FAILURE(reload_until_the_start_choice_shows());
  ASSERT_TRUE(app().click("setup", history));
  EXPECT_EQ(text_of(app(), "start-choice-detail"), "250 saved chats, pick when you start");
  EXPECT_EQ(app().console_errors("setup"), std::vector<std::string>{});
}

TEST(SetupPage, AnUnreachableServerAtStartUpIsShownAtTheGate) {
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));
  ConfigStore& config = *app().state().config;
  const Json server = get_config_value(config, "serverUrl");
  set_config_value(config, "serverUrl", "http://127.0.0.1:1");
  app().run("setup", "location.reload(); return null;");
  ASSERT_TRUE(app().wait_loaded("setup"));
  ASSERT_TRUE(app().wait_for("setup", kGateShown));
  ASSERT_TRUE(wait_text(app(), "gate-status", "Could not reach the server"));
  app().snapshot("setup", "gate-unreachable");

  // Back on the real server the stored token passes again.
  set_config_value(config, "serverUrl", server);
  app().run("setup", "location.reload(); return null;");
  ASSERT_TRUE(app().wait_loaded("setup"));
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));
}

TEST(SetupPage, SignOutReturnsToTheGateAndClearsTheAccountsContext) {
  ASSERT_TRUE(app().wait_for("setup", kBodyShown));
  app().run("setup",
            "const jd = document.getElementById('input-jd'); jd.value = 'Senior engineer';"
            "jd.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  ASSERT_TRUE(app().pump_until(
      [] { return settings_on_disk(app())["jobDescription"] == "Senior engineer"; }));

  ASSERT_TRUE(app().click("setup", "#btn-sign-out"));
  ASSERT_TRUE(app().wait_for("setup", kGateShown)) << page_errors(app());
  ASSERT_TRUE(window_size_is("setup", 520, 660));
  // The server is released: the field shows, holding the previous address.
  Json url = app().run("setup",
                       "return [document.getElementById('gate-url-field').hidden,"
                       " document.getElementById('gate-url').value];");
  EXPECT_EQ(url, Json::array({false, app().backend().base_url()}));
  Json settings = settings_on_disk(app());
  EXPECT_FALSE(settings.contains("serverUrl")) << settings.dump();
  EXPECT_EQ(settings["serverUrlUnlocked"], true);
  EXPECT_EQ(settings["jobDescription"], "");
  EXPECT_EQ(settings["resumeData"], nullptr);
  EXPECT_EQ(settings["extraFiles"], Json::array());
  EXPECT_FALSE(std::filesystem::exists(config_dir(app()) / kTokenFileName));
  EXPECT_EQ(app().run("setup", "return document.querySelector('#ctx-item-jd em').textContent;"),
            "none");
  expect_no_page_scroll("gate after sign-out");
  app().snapshot("setup", "gate-after-sign-out");
  EXPECT_EQ(app().console_errors("setup"), std::vector<std::string>{});
}

// One HTTP GET of `target` on 127.0.0.1:`port`, as a browser sends it; the whole answer.
std::string browser_get(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

// No browser starts: the gate shows the sign-in address to open by hand, keeps waiting (its
// button cancels), and the address opened by hand signs in.
TEST(SetupPage, GoogleSignInWithoutABrowserShowsTheAddressToOpenByHand) {
  app().backend().on("POST", "/v1/auth/google/redeem", Reply::json(200, {{"token", kToken}}));
  ASSERT_TRUE(app().wait_for("setup", kGateShown));
  ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('gate-google').hidden"));
  ASSERT_TRUE(app().click("setup", "#gate-google"));
  const std::string said =
      "Your browser could not be opened. To finish signing in, open this address in a browser: ";
  ASSERT_TRUE(app().wait_for(
      "setup", "document.getElementById('gate-status').textContent.startsWith('" + said + "')"));
  const std::string address = text_of(app(), "gate-status").substr(said.size());
  const std::string prefix = app().backend().base_url() + "/auth/google?from=app&port=";
  ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
  EXPECT_EQ(app().run("setup",
                      "const s = document.getElementById('gate-status');"
                      "return [document.getElementById('gate-google').textContent.trim(),"
                      " document.getElementById('gate-google').disabled,"
                      " s.scrollWidth <= s.clientWidth];"),
            Json::array({"Cancel", false, true}));
  app().snapshot("setup", "gate-no-browser");

  const std::size_t amp = address.find("&nonce=");
  ASSERT_NE(amp, std::string::npos);
  const int port = std::stoi(address.substr(prefix.size(), amp - prefix.size()));
  auto answer = std::async(std::launch::async, [port, nonce = address.substr(amp + 7)] {
    return browser_get(port, "/?code=c1&nonce=" + nonce);
  });
  ASSERT_TRUE(app().wait_for("setup", kBodyShown)) << page_errors(app());
  EXPECT_NE(answer.get().find("You're signed in"), std::string::npos);
  EXPECT_EQ(app().backend().requests_to("/v1/auth/google/redeem").size(), 1u);
  EXPECT_EQ(app().console_errors("setup"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vantrelo
