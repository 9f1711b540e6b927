// The shell in real web views under Xvfb: the page command and its refusals, events by
// window label, pages that may not leave our scheme, windows placed as remembered, the
// clipboard and the primary display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <malloc.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "main/app.hpp"
#include "session_support.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::call_channel;
using testing::pump_until;

constexpr char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
window.__got = [];
for (const name of ['vantrelo:themeChanged', 'vantrelo:test']) {
  window.addEventListener(name, (e) => window.__got.push({name: name, detail: e.detail}));
}
window.call = (channel, args) => window.__vantreloShell.invoke('ipc', {channel, args});
window.settle = async (p) => { try { return {value: await p}; } catch (e) {
  return {refused: typeof e === 'string' ? e : String(e && e.message)}; } };
</script></body></html>)";

class ShellSession : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::start_test_shell();
    testing::set_test_page("test/page.html", kPage);
    app_ = testing::make_test_app(false);
  }
  void TearDown() override { testing::close_all_windows(); }

  void open_test_window(const std::string& label, const std::string& page = "test/page.html") {
    shell::WindowSpec desc;
    desc.label = label;
    desc.page = page;
    desc.title = "test " + label;
    desc.size = {400, 300};
    ASSERT_TRUE(shell::create_window(desc).ok());
    ASSERT_TRUE(pump_until([&] {
      auto ready = shell::run_page_script(label, "return typeof window.call === 'function';");
      return ready.ok() && *ready == Json(true);
    }));
  }

  Json page(const std::string& label, const std::string& script) {
    auto r = shell::run_page_script(label, script);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }

  std::shared_ptr<testing::TestApp> app_;
};

TEST_F(ShellSession, PageCallsIpcAndGetsTheReplyOrTheRefusal) {
  open_test_window("setup");
  // What the desktop allows, as the start found it: on top, no shortcut taken but Ctrl+Shift+O.
  {
    std::lock_guard lock(app_->state->desktop_lock);
    app_->state->desktop =
        DesktopSupport{true, {"toggle", "capture", "ask", "type", "end", "pause"}};
  }
  Json window_state{{"alwaysOnTop", true}, {"maximized", false}, {"shortcuts", Json::array()}};
  for (auto [action, key] : {std::pair{"toggle", "H"},
                             {"capture", "S"},
                             {"ask", "A"},
                             {"type", "T"},
                             {"end", "X"},
                             {"pause", "L"},
                             {"open", "O"}})
    window_state["shortcuts"].push_back({{"action", action},
                                         {"keys", std::string("Ctrl+Shift+") + key},
                                         {"registered", std::string(action) != "open"}});
  struct Case {
    std::string call;
    Json settled;
  };
  const Case cases[] = {
      {"call('vantrelo:getWindowState', [])", Json{{"value", window_state}}},
      {"call('vantrelo:getCursorMasked', [])", Json{{"value", false}}},
      {"call('vantrelo:perfReport', [{a: 1}])", Json{{"value", nullptr}}},
      {"call('vantrelo:getScreenSources', [])",
       Json{{"value", Json::array({Json{
                          {"id", "screen:0:0"}, {"name", "Entire screen"}, {"thumbnail", ""}}})}}},
      {"call('vantrelo:noSuchThing', [])",
       Json{{"refused", "unknown channel vantrelo:noSuchThing"}}},
      {"call('vantrelo:getconfig', [])", Json{{"refused", "unknown channel vantrelo:getconfig"}}},
      {"call('Vantrelo:getConfig', [])", Json{{"refused", "unknown channel"}}},
      {"call('vantrelo:', [])", Json{{"refused", "unknown channel vantrelo:"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page("setup", "return await settle(" + c.call + ");"), c.settled) << c.call;

  Json bad = page("setup",
                  "return await settle(window.__vantreloShell.invoke('ipc', "
                  "{channel: 5, args: []}));");
  ASSERT_TRUE(bad.contains("refused")) << bad;
  EXPECT_NE(bad["refused"].get<std::string>().find("`channel`"), std::string::npos);
  // Arguments nested deeper than any JSON read here are refused before they are built (deep
  // enough, they overflowed the stack of the dispatcher).
  Json deep = page("setup",
                   "let v = 1; for (let i = 0; i < 2000; i++) v = [v];"
                   "return await settle(call('vantrelo:getConfig', [v]));");
  EXPECT_EQ(deep, (Json{{"refused", "the call's arguments are nested too deeply"}}));
  Json no_args = page("setup",
                      "return await settle(window.__vantreloShell.invoke('ipc', "
                      "{channel: 'vantrelo:getCursorMasked'}));");
  ASSERT_TRUE(no_args.contains("refused")) << no_args;

  // Other command names are not there at all.
  Json other = page("setup", "return typeof window.webkit.messageHandlers.IPC;");
  EXPECT_EQ(other, "undefined");
}

// Whether the engine's context wrappers are all let go of on the GUI thread: the engine is not
// thread-safe, and one finalised on a worker raced it (the program crashed under many calls).
std::atomic<int> contexts_disposed_off_gui{0};
void (*engine_context_dispose)(GObject*) = nullptr;
void watched_context_dispose(GObject* object) {
  if (!shell::on_gui_thread()) ++contexts_disposed_off_gui;
  engine_context_dispose(object);
}

// Calls answered on workers that keep hold of them until the page has its answer: the last hold
// of a call then goes on a worker, and what the call holds of the engine must still be let go
// of on the GUI thread.
TEST_F(ShellSession, CallsLetGoOfOnWorkersReleaseTheEngineOnTheGuiThread) {
  open_test_window("setup");
  auto* context_class = G_OBJECT_CLASS(g_type_class_ref(JSC_TYPE_CONTEXT));
  engine_context_dispose = context_class->dispose;
  context_class->dispose = watched_context_dispose;

  std::mutex workers_lock;
  std::vector<std::thread> workers;
  shell::set_command_handler([&](shell::Invocation& call) {
    std::lock_guard lock(workers_lock);
    workers.emplace_back([reply = call.reply]() mutable {
      reply(Json(1));
      // Once this runs, the GUI has answered the page and let go of its own hold.
      std::promise<void> answered;
      shell::post_to_gui([&answered] { answered.set_value(); });
      answered.get_future().wait();
      reply = nullptr;
    });
    return true;
  });
  // One call at a time (the call's hold is the engine context's last), then many at once.
  const Json total = page("setup",
                          "let total = 0;"
                          "for (let i = 0; i < 20; i++) {"
                          "  total += await call('vantrelo:any', []);"
                          "  await new Promise((done) => setTimeout(done, 20));"
                          "}"
                          "for (let round = 0; round < 10; round++) {"
                          "  const got = await Promise.all("
                          "      Array.from({length: 100}, () => call('vantrelo:any', [])));"
                          "  total += got.reduce((a, b) => a + b, 0);"
                          "}"
                          "return total;");
  for (auto& w : workers) w.join();
  testing::pump_for(500ms);
  shell::set_command_handler(handle_invoke);
  context_class->dispose = engine_context_dispose;
  g_type_class_unref(context_class);

  EXPECT_EQ(total, 1020);
  EXPECT_EQ(contexts_disposed_off_gui.load(), 0);
  EXPECT_EQ(page("setup", "return 6 * 7;"), 42);
}

// Only the page API the shell put into the top frame can call: not a frame inside the page,
// not page code posting to the engine's message handlers itself.
TEST_F(ShellSession, CallsComeOnlyThroughTheTopFramesPageApi) {
  testing::set_test_page("test/frames.html",
                         std::string(kPage) + "<iframe src=\"child.html\"></iframe>");
  testing::set_test_page("test/child.html", R"(<!doctype html><body><script>
window.post = (name, m) => window.webkit.messageHandlers[name].postMessage(m);
</script></body>)");
  open_test_window("setup", "test/frames.html");
  ASSERT_TRUE(pump_until([&] {
    auto ready = shell::run_page_script(
        "setup", "return !!(frames[0] && typeof frames[0].post === 'function');");
    return ready.ok() && *ready == Json(true);
  }));
  const std::string text = R"('{"channel":"vantrelo:getCursorMasked","args":[]}')";
  const std::string object = "{channel: 'vantrelo:getCursorMasked', args: []}";
  const Json refused{{"refused", "this page may not call the application"}};
  struct Case {
    std::string call;
    Json settled;
  };
  const Case cases[] = {
      {"call('vantrelo:getCursorMasked', [])", Json{{"value", false}}},
      {"frames[0].post('ipc', " + text + ")", refused},
      {"frames[0].post('ipc', " + object + ")", refused},
      {"frames[0].post('ipc', '0'.repeat(32) + " + text + ")", refused},
      {"window.webkit.messageHandlers.ipc.postMessage(" + text + ")", refused},
      {"window.webkit.messageHandlers.ipc.postMessage(" + object + ")", refused},
      {"window.__vantreloShell.startDragging()", Json{{"value", nullptr}}},
      {"frames[0].post('drag', '')", Json{{"refused", "Command drag not found"}}},
      {"frames[0].post('drag', null)", Json{{"refused", "Command drag not found"}}},
  };
  shell::set_shell_command_filter([](std::string_view, std::string_view) { return true; });
  for (const auto& c : cases)
    EXPECT_EQ(page("setup", "return await settle(" + c.call + ");"), c.settled) << c.call;
  shell::set_shell_command_filter(nullptr);
}

TEST_F(ShellSession, EventsReachOnlyTheWindowOfTheirLabel) {
  open_test_window("setup");
  open_test_window("overlay");
  emit_to_window(*app_->state, "overlay", "vantrelo:test", Json{{"n", 1}, {"t", "é\"</script>"}});
  emit_to_window(*app_->state, "nowhere", "vantrelo:test", Json{{"n", 2}});
  emit_to_window(*app_->state, "setup", "vantrelo test", Json{{"n", 3}});  // bad name: dropped
  ASSERT_TRUE(pump_until([&] { return !page("overlay", "return window.__got;").empty(); }));
  testing::pump_for(300ms);
  EXPECT_EQ(page("overlay", "return window.__got;"),
            Json::array({Json{{"name", "vantrelo:test"},
                              {"detail", Json{{"n", 1}, {"t", "é\"</script>"}}}}}));
  EXPECT_EQ(page("setup", "return window.__got;"), Json::array());

  // A theme saved from the setup page goes to the overlay only.
  auto saved = call_channel(*app_->state, "setup", "vantrelo:saveConfig",
                            Json::array({Json{{"theme", "light"}}}));
  ASSERT_TRUE(saved.ok());
  ASSERT_TRUE(pump_until([&] { return page("overlay", "return window.__got.length;") == 2; }));
  testing::pump_for(300ms);
  EXPECT_EQ(page("overlay", "return window.__got[1];"),
            (Json{{"name", "vantrelo:themeChanged"}, {"detail", "light"}}));
  EXPECT_EQ(page("setup", "return window.__got;"), Json::array());
}

TEST_F(ShellSession, EventsSentWhileThePageLoadsReachItOnceLoaded) {
  // Pushed at once after the window is made, before its page could listen.
  shell::WindowSpec desc;
  desc.label = "setup";
  desc.page = "test/page.html";
  desc.title = "test setup";
  desc.size = {400, 300};
  ASSERT_TRUE(shell::create_window(desc).ok());
  emit_to_window(*app_->state, "setup", "vantrelo:test", Json{{"n", 1}});
  emit_to_window(*app_->state, "setup", "vantrelo:test", Json{{"n", 2}});
  ASSERT_TRUE(pump_until([&] {
    auto got = shell::run_page_script("setup", "return window.__got ? window.__got.length : 0;");
    return got.ok() && *got == Json(2);
  }));
  EXPECT_EQ(page("setup", "return window.__got.map((g) => g.detail.n);"), Json::array({1, 2}));
}

// While listening, a 60 ms audio block goes to the overlay as an event ~17 times a second: a
// call that kept a copy of its payload grew the program by ~90 KB a second.
TEST_F(ShellSession, DeliveredEventsLeaveNoCopyOfTheirPayloadBehind) {
  open_test_window("overlay");
  const std::string block(64 * 1024, 'a');
  auto send_and_wait = [&](int count, int total) {
    for (int i = 0; i < count; ++i)
      emit_to_window(*app_->state, "overlay", "vantrelo:test", Json{{"d", block}});
    ASSERT_TRUE(pump_until([&] {
      auto got = shell::run_page_script("overlay", "return window.__got.length;");
      return got.ok() && *got == Json(total);
    }));
  };
  auto heap_in_use = [] {
    struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
  };
  send_and_wait(20, 20);  // what the first calls set up for good
  const double before = heap_in_use();
  send_and_wait(200, 220);  // 12.5 MB of payloads
  EXPECT_LT(heap_in_use() - before, 4.0 * 1024 * 1024);
}

// A local web server standing in for any other origin.
struct OtherOrigin {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  std::atomic<int> requests{0};
  std::string base;

  OtherOrigin() {
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
          static_cast<OtherOrigin*>(self)->requests++;
          const char body[] =
              "<script>window.webkit.messageHandlers.ipc.postMessage({channel: 'vantrelo:quit', "
              "args: []});</script>";
          soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, body,
                                           sizeof body - 1);
          soup_server_message_set_status(msg, 200, nullptr);
        },
        this, nullptr);
    GError* err = nullptr;
    soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err);
    GSList* uris = soup_server_get_uris(server);
    char* text = g_uri_to_string(static_cast<GUri*>(uris->data));
    base = text;
    g_free(text);
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~OtherOrigin() { g_object_unref(server); }
};

TEST_F(ShellSession, PagesNeverLeaveOurSchemeAndLinksGoToTheBrowser) {
  OtherOrigin other;
  std::vector<std::string> opened;
  std::mutex opened_lock;
  shell::set_link_opener([&](const std::string& url) {
    std::lock_guard lock(opened_lock);
    opened.push_back(url);
  });
  // Without any user action the page tries a frame, a navigation and a window elsewhere.
  testing::set_test_page("test/frame.html",
                         std::string(kPage) + "<iframe src=\"" + other.base +
                             "frame.html\"></iframe><script>window.open('" + other.base +
                             "popup.html'); setTimeout(() => { location.href = '" + other.base +
                             "away.html'; }, 200);</script>");
  open_test_window("setup", "test/frame.html");
  testing::pump_for(2000ms);
  EXPECT_EQ(other.requests, 0) << "a page of another origin was loaded";
  EXPECT_EQ(shell::window_uri("setup"), shell::page_url("test/frame.html"));
  EXPECT_EQ(shell::window_labels().size(), 1u);
  {
    std::lock_guard lock(opened_lock);
    EXPECT_TRUE(opened.empty());
  }

  // A link the user follows opens in the browser instead.
  page("setup",
       "const a = document.createElement('a'); a.href = '" + other.base +
           "link.html'; a.textContent = 'x'; document.body.append(a); a.click(); return true;");
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(opened_lock);
    return !opened.empty();
  }));
  {
    std::lock_guard lock(opened_lock);
    EXPECT_EQ(opened, std::vector<std::string>{other.base + "link.html"});
  }
  EXPECT_EQ(other.requests, 0);
  EXPECT_EQ(shell::window_uri("setup"), shell::page_url("test/frame.html"));
  shell::set_link_opener(nullptr);
}

TEST_F(ShellSession, WindowsOpenWhereTheRulesPlaceThem) {
  // Xvfb's one monitor is 1280 x 800 at scale 1.
  set_config_value(*app_->state->config, "setupBounds", Json{{"x", 5000}, {"y", -300}});
  testing::set_test_page("src/renderer/setup/index.html", kPage);
  testing::set_test_page("src/renderer/overlay/index.html", kPage);
  ASSERT_TRUE(open_setup_window(*app_->state));
  ASSERT_TRUE(pump_until([] {
    auto p = shell::window_outer_position("setup");
    return p && p->x == 300 && p->y == 0;
  })) << shell::window_outer_position("setup")->x;
  auto size = shell::window_inner_size("setup");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 980);
  EXPECT_EQ(size->height, 780);
  EXPECT_TRUE(open_setup_window(*app_->state));  // raised, not made again
  EXPECT_EQ(shell::window_labels().size(), 1u);

  auto first = open_overlay_window(*app_->state);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->just_created);
  ASSERT_TRUE(pump_until([] {
    auto p = shell::window_outer_position("overlay");
    return p && p->x == 240 && p->y == 24;
  }));
  shell::hide_window("overlay");
  auto again = open_overlay_window(*app_->state);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->just_created);
  ASSERT_TRUE(pump_until([] { return shell::is_window_visible("overlay") == true; }));

  // Moving the setup window remembers where it went.
  shell::set_window_position("setup", {100, 50});
  ASSERT_TRUE(pump_until([&] {
    return get_config_value(*app_->state->config, "setupBounds") == Json{{"x", 100.0}, {"y", 50.0}};
  })) << get_config_value(*app_->state->config, "setupBounds");
  // So does resizing the overlay, without the transcript column.
  {
    std::lock_guard lock(app_->state->transcript_panel_width_lock);
    app_->state->transcript_panel_width = 332;
  }
  shell::set_window_size("overlay", {1132, 66});
  ASSERT_TRUE(pump_until([&] {
    Json b = get_config_value(*app_->state->config, "overlayBounds");
    return b.is_object() && b["width"] == Json(800.0);
  })) << get_config_value(*app_->state->config, "overlayBounds");
}

// A file chosen in a page's file dialog (the résumé) is not written into the desktop's list of
// recently used files, and the entries other programs keep there stay.
TEST_F(ShellSession, ChosenFilesStayOutOfTheRecentlyUsedList) {
  const std::filesystem::path data_dir = g_get_user_data_dir();
  std::filesystem::create_directories(data_dir);
  const std::filesystem::path xbel = data_dir / "recently-used.xbel";
  const std::string other = "file:///tmp/another-programs-file.txt";
  const std::string before =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\" "
      "xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" "
      "xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\">\n<bookmark href=\"" +
      other +
      "\" added=\"2026-01-01T00:00:00Z\" modified=\"2026-01-01T00:00:00Z\" "
      "visited=\"2026-01-01T00:00:00Z\"><info><metadata owner=\"http://freedesktop.org\">"
      "<mime:mime-type type=\"text/plain\"/><bookmark:applications><bookmark:application "
      "name=\"Other\" exec=\"other %u\" modified=\"2026-01-01T00:00:00Z\" count=\"1\"/>"
      "</bookmark:applications></metadata></info></bookmark>\n</xbel>\n";
  ASSERT_TRUE(g_file_set_contents(xbel.c_str(), before.c_str(), -1, nullptr));
  const std::filesystem::path chosen = data_dir / "ada-cv.txt";
  ASSERT_TRUE(g_file_set_contents(chosen.c_str(), "Ada", -1, nullptr));

  std::string with_input = kPage;
  with_input.insert(with_input.find("<script>"), "<input type=file id=f>");
  testing::set_test_page("test/file.html", with_input);
  open_test_window("files", "test/file.html");
  page("files",
       "const f = document.getElementById('f');"
       "window.__picked = null; f.onchange = () => { window.__picked = f.files[0].name; };"
       "f.click(); return null;");
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(pump_until([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        dialog = GTK_WIDGET(l->data);
    g_list_free(tops);
    return dialog != nullptr;
  }));
  ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), chosen.c_str()));
  testing::pump_for(300ms);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(pump_until([&] { return page("files", "return window.__picked;") == "ada-cv.txt"; }));
  testing::pump_for(1s);  // the recent list is written a moment after a change
  gchar* text = nullptr;
  ASSERT_TRUE(g_file_get_contents(xbel.c_str(), &text, nullptr, nullptr));
  const std::string list = text;
  g_free(text);
  EXPECT_EQ(list.find("ada-cv.txt"), std::string::npos) << list;
  // Left exactly as it was: GTK, told not to record, would otherwise write the list out empty.
  EXPECT_EQ(list, before);
}

TEST_F(ShellSession, CopyTextReachesTheClipboard) {
  struct Case {
    Json text;
    Json reply;
  };
  const std::string big = [] {
    std::string s;
    for (int i = 0; i < 2000000; i++) s += "é";
    return s;
  }();
  const Case cases[] = {
      {" ", Json{{"success", true}}},
      {"Hello, wörld", Json{{"success", true}}},
      {big, Json{{"success", true}}},
      {big + "é", Json{{"error", "Too large to copy"}, {"success", false}}},
      {"", Json{{"error", "Nothing to copy"}, {"success", false}}},
      {5, Json{{"error", "Nothing to copy"}, {"success", false}}},
      {Json(), Json{{"error", "Nothing to copy"}, {"success", false}}},
  };
  std::string last_copied;
  for (const auto& c : cases) {
    auto reply = call_channel(*app_->state, "overlay", "vantrelo:copyText", Json::array({c.text}));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(*reply, c.reply) << c.text.dump().substr(0, 40);
    if (c.reply["success"] == true) last_copied = c.text.get<std::string>();
    auto now = shell::clipboard_text();
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == last_copied) << now->substr(0, 40);
  }
}

TEST_F(ShellSession, PrimaryDisplayInLogicalPixels) {
  auto reply = call_channel(*app_->state, "setup", "vantrelo:getPrimaryDisplay");
  ASSERT_TRUE(reply.ok());
  Json rect{{"height", 800.0}, {"width", 1280.0}, {"x", 0.0}, {"y", 0.0}};
  EXPECT_EQ(*reply, (Json{{"bounds", rect}, {"scaleFactor", 1.0}, {"workArea", rect}}));
  EXPECT_EQ(dump_compact(*reply),
            R"({"bounds":{"height":800.0,"width":1280.0,"x":0.0,"y":0.0},"scaleFactor":1.0,)"
            R"("workArea":{"height":800.0,"width":1280.0,"x":0.0,"y":0.0}})");
}

}  // namespace
}  // namespace vantrelo
