// Conversation history and attachments in the overlay of the real program: the history list
// read a page at a time, opening, renaming and deleting inline, the markdown export on disk;
// pictures, files, a fetched page and clipboard text attached, sent to the fake back end, and
// a conversation with pictures shown again.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "convo/files.hpp"
#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"
#include "support/fake_backend.hpp"
#include "support/files.hpp"
#include "support/overlay_session.hpp"
#include "support/page_app.hpp"
#include "support/page_collector.hpp"
#include "token/token_store.hpp"
#include "tray/tray.hpp"
#include "util/base64.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PageApp;
using testing::Reply;
using testing::sse_done;
using testing::sse_line;

// A 1 x 1 PNG.
constexpr std::string_view kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg"
    "==";

Reply answer(std::string_view text) {
  Reply r = Reply::stream();
  r.write(sse_line({{"type", "chunk"}, {"text", std::string(text)}}));
  r.write(sse_line({{"type", "done"}, {"model", "m-fast"}, {"usage", {{"in", 3}, {"out", 2}}}}));
  r.write(sse_done());
  return r;
}

// The page's file chooser answered with files of our choosing, as a person picking them in
// the dialog would.
struct Chooser {
  std::vector<std::string> files;
  int asked = 0;
};

gboolean choose_files(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
  auto* chooser = static_cast<Chooser*>(data);
  ++chooser->asked;
  std::vector<const gchar*> paths;
  for (const auto& f : chooser->files) paths.push_back(f.c_str());
  paths.push_back(nullptr);
  webkit_file_chooser_request_select_files(request, paths.data());
  return TRUE;
}

WebKitWebView* find_view(GtkWidget* widget, std::string_view page) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget));
    return uri && std::string_view(uri).find(page) != std::string_view::npos
               ? WEBKIT_WEB_VIEW(widget)
               : nullptr;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data), page);
  g_list_free(children);
  return found;
}

// Pixels of two pictures of the same size that differ by more than `tolerance` (of 255) in a
// channel; -1 when they cannot be read or differ in size.
int pixels_apart(const fs::path& a, const fs::path& b, int tolerance) {
  GdkPixbuf* pa = gdk_pixbuf_new_from_file(a.c_str(), nullptr);
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(b.c_str(), nullptr);
  int apart = -1;
  if (pa && pb && gdk_pixbuf_get_width(pa) == gdk_pixbuf_get_width(pb) &&
      gdk_pixbuf_get_height(pa) == gdk_pixbuf_get_height(pb) &&
      gdk_pixbuf_get_n_channels(pa) == gdk_pixbuf_get_n_channels(pb)) {
    apart = 0;
    const int w = gdk_pixbuf_get_width(pa), h = gdk_pixbuf_get_height(pa);
    const int n = gdk_pixbuf_get_n_channels(pa);
    for (int y = 0; y < h; ++y) {
      const guchar* ra = gdk_pixbuf_get_pixels(pa) + y * gdk_pixbuf_get_rowstride(pa);
      const guchar* rb = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb);
      for (int x = 0; x < w; ++x) {
        bool far = false;
        for (int c = 0; c < n; ++c) far |= std::abs(ra[x * n + c] - rb[x * n + c]) > tolerance;
        apart += far;
      }
    }
  }
  if (pa) g_object_unref(pa);
  if (pb) g_object_unref(pb);
  return apart;
}

WebKitWebView* overlay_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w && !found; w = w->next) {
    found = find_view(GTK_WIDGET(w->data), "/overlay/");
  }
  g_list_free(windows);
  return found;
}

class OverlayHistory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& app = PageApp::get();
    ASSERT_NO_FATAL_FAILURE(testing::start_overlay_session(app));
    WebKitWebView* view = overlay_view();
    ASSERT_NE(view, nullptr);
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(choose_files), &chooser());
  }

  static Chooser& chooser() {
    static Chooser c;
    return c;
  }

  void SetUp() override {
    page("await newChat(); closeHistory(); closeUrlRow(); return null;");
    ASSERT_TRUE(page_until("messages.length === 0 && !streaming"));
    app.clear_console("overlay");
  }
  void TearDown() override { EXPECT_EQ(app.console_errors("overlay"), std::vector<std::string>{}); }

  Json page(const std::string& script) { return app.run("overlay", script); }
  bool page_until(const std::string& expression,
                  std::chrono::milliseconds t = testing::test_time_left()) {
    return app.wait_for("overlay", expression, t);
  }
  std::string status() {
    return page("return document.getElementById('status-text').textContent;");
  }
  void snapshot(const std::string& name) {
    page_until(
        "document.getAnimations().every((a) => a.effect.getComputedTiming().iterations === "
        "Infinity)");
    app.snapshot("overlay", name);
  }

  ConversationService& service() { return *app.state().conversation_service; }

  // A stored conversation whose one question gives its title.
  std::string stored_conversation(const std::string& question) {
    auto made = service().create_conversation("coding");
    EXPECT_TRUE(made.ok());
    if (!made.ok()) return "";
    const std::string id = (*made)["id"];
    EXPECT_TRUE(append_message(service().files(), id,
                               Json{{"role", "user"}, {"content", question}, {"id", ""}})
                    .ok());
    // Apart by more than the store's millisecond times, so the list's order is known.
    std::this_thread::sleep_for(3ms);
    return id;
  }

  // Picks a file through the attach menu's item and the file chooser.
  void attach_file(const std::string& action, const fs::path& file) {
    chooser().files = {file.string()};
    const int asked = chooser().asked;
    app.click("overlay", "#cmp-attach");
    app.click("overlay", "[data-action=" + action + "]");
    ASSERT_TRUE(app.pump_until([&] { return chooser().asked == asked + 1; }))
        << "no file chooser for " << action;
  }

  // Asks what the composer holds, with its one picture, and waits for the whole answer. `body`:
  // what the back end received, whose question and picture are checked here.
  void ask_with_picture(const std::string& question, Json& body) {
    app.click("overlay", "#btn-ask");
    ASSERT_TRUE(
        page_until("!streaming && messages.length === 3 && messages[2].status === 'complete'"));
    auto asks = app.backend().requests_to("/v1/ask");
    ASSERT_FALSE(asks.empty());
    body = *asks.back().json();
    EXPECT_EQ(body["question"], question);
    ASSERT_EQ(body["images"].size(), 1u);
    EXPECT_EQ(body["images"][0]["base64"], kPngBase64);
  }

  // The capture shortcut's picture of the whole screen while a window covers it, eight lines
  // of text at its top: the picture is as large as a real desktop's (140 KB as a data URL).
  void capture_busy_screen() {
    std::string text;
    for (int i = 0; i < 8; ++i) {
      text += "line " + std::to_string(i) + ":";
      for (int w = 0; w < 22; ++w) text += " word" + std::to_string((i * 31 + w * 7) % 97);
      text += "\n";
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_widget_set_valign(label, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(window), label);
    gtk_widget_realize(window);
    bool painted = false;
    GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(window));
    const gulong painting = g_signal_connect(
        clock, "after-paint",
        G_CALLBACK(+[](GdkFrameClock*, gpointer done) { *static_cast<bool*>(done) = true; }),
        &painted);
    gtk_widget_show_all(window);
    const bool shown = app.pump_until([&] { return painted; });
    g_signal_handler_disconnect(clock, painting);
    gdk_display_sync(gdk_display_get_default());
    const std::string before = page("return pendingImages.length;").dump();
    if (shown) run_tray_action(app.state(), "capture");
    const bool came = shown && page_until("pendingImages.length === " + before + " + 1");
    gtk_widget_destroy(window);
    ASSERT_TRUE(shown) << "the window of text was never painted";
    ASSERT_TRUE(came) << "no picture came";
  }

  // A region dragged out through the composer's screenshot menu with the real pointer.
  void capture_region() {
    page("expandPanel(); return null;");
    ASSERT_TRUE(app.xclick("overlay", "#cmp-screenshot"));
    ASSERT_TRUE(
        page_until("document.getElementById('menu-screenshot').classList.contains('open') &&"
                   " document.getElementById('menu-screenshot').getAnimations().length === 0"));
    ASSERT_TRUE(app.xclick("overlay", "[data-action=screenshot-select]"));
    ASSERT_TRUE(
        page_until("document.body.classList.contains('region-mode') &&"
                   " !document.getElementById('region-selector').hidden && innerWidth > 1000"));
    const std::string before = page("return pendingImages.length;").dump();
    ASSERT_TRUE(app.xdrag("overlay", "#region-selector", 200, 150));
    ASSERT_TRUE(page_until("pendingImages.length === " + before +
                           " + 1 &&"
                           " !document.body.classList.contains('region-mode')"));
  }

  Json history_rows() {
    return page(
        "return [...document.querySelectorAll('#history-list .history-item__title')]"
        ".map((t) => t.textContent);");
  }

  fs::path files_dir() {
    fs::path dir = app.home() / "picked";
    fs::create_directories(dir);
    return dir;
  }

  PageApp& app = PageApp::get();
};

TEST_F(OverlayHistory, TheListIsReadAPageAtATimeAndRowsOpenRenameAndDelete) {
  // Older than a first page's worth, then empty chats (no messages) newer than all of them:
  // the first page holds nothing to list, yet the older ones must stay reachable.
  std::vector<std::string> ids;
  for (int i = 1; i <= 55; ++i) ids.push_back(stored_conversation("Question " + std::to_string(i)));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(service().create_conversation("general").ok());
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(app.click("overlay", "#btn-history"));
  ASSERT_TRUE(page_until("!document.getElementById('history-panel').hidden"));
  EXPECT_EQ(
      page(
          "const l = document.getElementById('history-list');"
          "return [l.querySelectorAll('.history-item').length, !!l.querySelector('.history-empty'),"
          " !!l.querySelector('[data-older]')];"),
      Json::array({0, false, true}));
  snapshot("history-older-only");
  service().prune_empty_conversations();
  app.click("overlay", "#btn-history");
  ASSERT_TRUE(page_until("document.getElementById('history-panel').hidden"));
  app.click("overlay", "#btn-history");
  ASSERT_TRUE(page_until("document.querySelectorAll('#history-list .history-item').length === 50"));

  // Pages of 50, newest first.
  Json rows = history_rows();
  EXPECT_EQ(rows[0], "Question 55");
  EXPECT_EQ(rows[49], "Question 6");
  EXPECT_EQ(page("return document.querySelector('#history-list .history-item__meta').textContent;"),
            "Coding · just now · 1 msg");
  app.click("overlay", "#history-list [data-older]");
  ASSERT_TRUE(page_until("document.querySelectorAll('#history-list .history-item').length === 55"));
  EXPECT_EQ(history_rows()[54], "Question 1");
  EXPECT_EQ(page("return !!document.querySelector('#history-list [data-older]');"), false);
  snapshot("history-list");

  // Read down to its end and closed, the list opens again at its first page, from the top.
  page(
      "const l = document.getElementById('history-list'); l.scrollTop = l.scrollHeight;"
      " return null;");
  ASSERT_TRUE(page_until("document.getElementById('history-list').scrollTop > 0"));
  app.click("overlay", "#btn-history");
  ASSERT_TRUE(page_until("document.getElementById('history-panel').hidden"));
  app.click("overlay", "#btn-history");
  ASSERT_TRUE(page_until("document.querySelectorAll('#history-list .history-item').length === 50"));
  EXPECT_EQ(page("const l = document.getElementById('history-list');"
                 "const first = l.querySelector('.history-item').getBoundingClientRect();"
                 "const box = l.getBoundingClientRect();"
                 "return [l.scrollTop, first.top >= box.top && first.bottom <= box.bottom,"
                 " l.querySelector('.history-item__title').textContent];"),
            Json::array({0, true, "Question 55"}));
  snapshot("history-reopened");

  // Open one.
  const std::string third = ids[52];
  app.click("overlay", "#history-list .history-item__open[data-id='" + third + "']");
  ASSERT_TRUE(page_until("conversationId === '" + third + "'"));
  EXPECT_EQ(page("return [document.getElementById('history-panel').hidden, messages.length,"
                 " messages[0].content, document.getElementById('conversation-title').textContent,"
                 " chatMode];"),
            Json::array({true, 1, "Question 53", "Question 53", "coding"}));

  // Rename it: the field takes the focus with its text selected; Escape leaves it, Enter saves.
  app.click("overlay", "#btn-history");
  ASSERT_TRUE(page_until("document.querySelectorAll('#history-list .history-item').length === 50"));
  app.click("overlay", "#history-list [data-act=rename][data-id='" + third + "']");
  const std::string field = "#history-list [data-rename-input='" + third + "']";
  ASSERT_TRUE(page_until("document.activeElement === document.querySelector(\"" + field + "\")"));
  EXPECT_EQ(page("const f = document.activeElement;"
                 "return [f.value, f.selectionStart, f.selectionEnd, f.maxLength];"),
            Json::array({"Question 53", 0, 11, 200}));
  snapshot("history-rename");
  app.key("overlay", field, "Escape");
  ASSERT_TRUE(page_until("!document.querySelector(\"" + field + "\")"));
  EXPECT_EQ(page("return !document.getElementById('history-panel').hidden;"), true);
  app.click("overlay", "#history-list [data-act=rename][data-id='" + third + "']");
  ASSERT_TRUE(page_until("!!document.querySelector(\"" + field + "\")"));
  app.type("overlay", field, "Arrays and heaps");
  app.key("overlay", field, "Enter");
  ASSERT_TRUE(
      page_until("document.getElementById('conversation-title').textContent === "
                 "'Arrays and heaps'"));
  ASSERT_TRUE(
      page_until("[...document.querySelectorAll('#history-list .history-item__title')]"
                 ".some((t) => t.textContent === 'Arrays and heaps')"));
  EXPECT_EQ((*service().get_conversation(third))["title"], "Arrays and heaps");

  // Delete the one on screen, after the question.
  app.click("overlay", "#history-list [data-act=delete][data-id='" + third + "']");
  ASSERT_TRUE(page_until("!!document.querySelector('#history-list .history-item__confirm')"));
  EXPECT_EQ(
      page("return document.querySelector('#history-list .history-item__confirm').textContent;"),
      "Delete “Arrays and heaps” and its attachments?");
  snapshot("history-delete-confirm");
  app.click("overlay", "#history-list [data-act=delete-confirm][data-id='" + third + "']");
  ASSERT_TRUE(page_until("conversationId === null"));
  ASSERT_TRUE(
      page_until("!document.getElementById('history-panel').hidden &&"
                 " !document.querySelector('#history-list .history-item__confirm')"));
  EXPECT_FALSE(service().get_conversation(third).has_value());
  EXPECT_EQ(
      page("return [messages.length, document.getElementById('conversation-title').textContent];"),
      Json::array({0, "Conversation"}));
  for (const auto& id : ids) service().delete_conversation(id);
  service().prune_empty_conversations();
}

// A conversation taken up again is shown at its end, the note of its stopped answer in view,
// also when it was painted while the panel was closed, and after the chat changes size.
TEST_F(OverlayHistory, AResumedConversationIsShownAtItsEnd) {
  auto made = service().create_conversation("general");
  ASSERT_TRUE(made.ok());
  const std::string id = (*made)["id"];
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(
        append_message(
            service().files(), id,
            Json{{"role", "user"}, {"content", "Question " + std::to_string(i)}, {"id", ""}})
            .ok());
    Json answer = {{"role", "ai"},
                   {"content", "Line one of answer " + std::to_string(i) +
                                   ".\n\nLine two.\n\nLine three.\n\nLine four."},
                   {"id", ""}};
    if (i == 11) answer["status"] = "interrupted";
    ASSERT_TRUE(append_message(service().files(), id, answer).ok());
  }
  // Painted while the panel is closed: the chat has no size yet.
  page("collapsePanel(); return null;");
  page("await loadConversationById(" + dump_compact(Json(id)) + "); return null;");
  ASSERT_TRUE(page_until("messages.length === 24"));
  page("expandPanel(); return null;");
  const std::string at_end =
      "(() => { const c = document.getElementById('chat');"
      " return c.scrollHeight > c.clientHeight + 100 && c.scrollHeight - c.scrollTop - "
      "c.clientHeight < 2; })()";
  EXPECT_TRUE(page_until(at_end, 5s));
  EXPECT_TRUE(
      page_until("(() => { const n = document.querySelector('#chat .msg__status--interrupted');"
                 " const c = document.getElementById('chat').getBoundingClientRect();"
                 " const r = n && n.getBoundingClientRect(); return !!r && r.bottom <= c.bottom && "
                 "r.top >= c.top; })()",
                 5s));
  snapshot("resumed-at-end");
  // The chat made smaller, as a smaller window makes it: still at its end.
  page("document.getElementById('chat').style.maxHeight = '180px'; return null;");
  EXPECT_TRUE(page_until(at_end, 5s));
  page("document.getElementById('chat').style.maxHeight = ''; return null;");
}

// A long conversation: shown at its end with every message rendered (none skipped out of view,
// so assistive technology reads them all), followed as lines arrive unless the reader scrolled
// up, its text selectable from its first message to its last; leaving it lets the collector take
// all its elements.
TEST_F(OverlayHistory, ALongConversationIsShownAtItsEndFollowedAndFreedWhenLeft) {
  constexpr int kMessages = 200;
  auto made = service().create_conversation("general");
  ASSERT_TRUE(made.ok());
  const std::string id = (*made)["id"];
  ASSERT_TRUE(append_message(service().files(), id,
                             Json{{"role", "user"}, {"content", "Question 0"}, {"id", "m0"}})
                  .ok());
  // The rest written in one go (a message stored at a time rewrites the whole file).
  auto record = load_conversation(service().files(), id);
  ASSERT_TRUE(record.has_value());
  for (int i = 1; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    (*record)["messages"].push_back(
        i % 2 ? Json{{"role", "ai"},
                     {"content", "Answer " + n +
                                     ": keep a **min-heap** of size k.\n\n- time `O(n log k)`\n- "
                                     "space `O(k)`"},
                     {"id", "m" + n},
                     {"status", "complete"}}
              : Json{{"role", "user"}, {"content", "Question " + n}, {"id", "m" + n}});
  }
  {
    std::lock_guard guard(service().files().lock);
    auto path = conversation_file_path(service().files(), id);
    ASSERT_TRUE(path.ok());
    ASSERT_TRUE(write_sealed_json(*path, *record).ok());
  }
  page("expandPanel(); await loadConversationById(" + dump_compact(Json(id)) + "); return null;");
  ASSERT_TRUE(
      page_until("messages.length === " + std::to_string(kMessages) + " && chatPaint === null"));
  const std::string at_end =
      "(() => { const c = document.getElementById('chat');"
      " return c.scrollHeight > c.clientHeight + 100 && c.scrollHeight - c.scrollTop - "
      "c.clientHeight < 2; })()";
  EXPECT_TRUE(page_until(at_end, 5s));
  // Every message is there, in groups, and none is skipped by the engine out of view; their
  // entrances, once played, are taken off them.
  EXPECT_EQ(page("const g = [...document.querySelectorAll('#chat > .msg-group')];"
                 "return [g.length, g.every((e) => e.children.length === CHAT_GROUP_SIZE),"
                 " document.querySelectorAll('#chat [data-msg-id]').length];"),
            Json::array({kMessages / 40, true, kMessages}));
  EXPECT_EQ(page("return [...document.querySelectorAll('#chat [data-msg-id]')]"
                 ".filter((e) => !e.checkVisibility({ contentVisibilityAuto: true })).length;"),
            0);
  EXPECT_TRUE(page_until("document.querySelectorAll('#chat .msg:not(.msg--still)').length === 0"));
  snapshot("long-conversation-at-end");

  // Lines arriving at the end are followed...
  const std::string add_line =
      "messages.push({ id: 'line-' + messages.length, role: 'transcript', who: 'them',"
      " content: 'A line heard at ' + messages.length, timestamp: Date.now() });"
      "showMessages(); smartScrollToBottom(); return null;";
  page(add_line);
  EXPECT_TRUE(page_until(at_end, 5s));
  // ...unless the reader scrolled up: what they read stays where it is.
  page(
      "document.querySelector('[data-msg-id]').parentElement.nextElementSibling"
      ".scrollIntoView({ block: 'start', behavior: 'instant' }); return null;");
  ASSERT_TRUE(page_until("userScrolledUp"));
  app.pump(200ms);
  const std::string read_top =
      "return Math.round(document.querySelector('#chat > .msg-group:nth-child(2)')"
      ".getBoundingClientRect().top);";
  const Json top = page(read_top);
  for (int i = 0; i < 3; ++i) page(add_line);
  app.pump(300ms);
  EXPECT_EQ(page(read_top), top);
  EXPECT_EQ(page("return userScrolledUp;"), true);
  snapshot("long-conversation-scrolled-up");
  // What a reader of an earlier group sees is what they saw with each answer's lit edge drawn by
  // a positioned piece of its own (a layer per answer), up to the blending of its colour (a
  // level or two) and one pixel at its lower end, where the border's rounded corner is drawn
  // over it rather than under it. (No caret blinks in either picture.)
  page("document.activeElement && document.activeElement.blur(); return null;");
  app.pump(300ms);
  const fs::path drawn = app.snapshot("overlay", "long-conversation-group");
  page(
      "const s = document.createElement('style'); s.id = 'edge-piece';"
      " s.textContent = '.msg--ai .msg__bubble { position: relative; background: transparent; }"
      " .msg--ai .msg__bubble::before { content: \"\"; position: absolute; left: 0; top: 10px;"
      " bottom: 10px; width: 2px; border-radius: 2px; background: var(--accent-fill);"
      " opacity: 0.75; }';"
      " document.head.append(s); return null;");
  app.pump(300ms);
  const int answers_in_view =
      page(
          "return [...document.querySelectorAll('.msg--ai')].filter((e) => {"
          " const r = e.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; })"
          ".length;")
          .get<int>();
  const int apart =
      pixels_apart(drawn, app.snapshot("overlay", "long-conversation-group-edge-piece"), 5);
  EXPECT_GE(apart, 0) << "the pictures could not be read";
  EXPECT_LE(apart, answers_in_view)
      << "the answers' edges drawn as backgrounds differ from positioned ones";
  page("document.getElementById('edge-piece').remove(); return null;");
  EXPECT_EQ(page(read_top), top);

  // The whole text selects and copies, skipped messages too.
  EXPECT_EQ(page("const all = document.querySelectorAll('#chat [data-msg-id]');"
                 "const r = document.createRange(); r.setStartBefore(all[0]);"
                 " r.setEndAfter(all[all.length - 1]);"
                 "const s = getSelection(); s.removeAllRanges(); s.addRange(r);"
                 "const t = s.toString(); s.removeAllRanges();"
                 "return ['Question 0', 'Answer 101', 'Question 198', 'A line heard at 203']"
                 ".filter((w) => !t.includes(w));"),
            Json::array());

  // Leaving the conversation: nothing of it stays reachable.
  page(
      "window.__left = [...document.querySelectorAll('#chat [data-msg-id], #chat > .msg-group')]"
      ".concat(messages).map((o) => new WeakRef(o)); await newChat(); return null;");
  ASSERT_TRUE(page_until("messages.length === 0"));
  EXPECT_EQ(page(std::string(vantrelo::testing::kCollectLeftScript)), 0);
}

TEST_F(OverlayHistory, AttachmentsTravelWithTheQuestionAndPicturesComeBack) {
  app.backend().on("POST", "/v1/fetch-url",
                   Reply::json(200, {{"url", "https://jobs.example.com/posting/123"},
                                     {"text", "We hire C++ engineers."}}));
  app.backend().on("POST", "/v1/ask", answer("Noted."));
  const fs::path png = files_dir() / "board.png";
  testing::write_file(png, *base64_decode(std::string(kPngBase64)));
  const fs::path notes = files_dir() / "notes.md";
  testing::write_file(notes, "# Notes\nheap, stack\n");

  attach_file("attach-image", png);
  ASSERT_TRUE(page_until("pendingImages.length === 1"));
  attach_file("attach-txt", notes);
  ASSERT_TRUE(page_until("messages.length === 1"));
  EXPECT_EQ(page("return [messages[0].content, messages[0].fullFileContent];"),
            Json::array(
                {"📎 **notes.md**\n\n```\n# Notes\nheap, stack\n\n```", "# Notes\nheap, stack\n"}));
  EXPECT_EQ(status(), "Ready");

  // A web page, fetched by the native side.
  app.click("overlay", "#cmp-attach");
  app.click("overlay", "[data-action=attach-url]");
  ASSERT_TRUE(
      page_until("!document.getElementById('url-row').hidden &&"
                 " document.activeElement.id === 'input-url'"));
  app.type("overlay", "#input-url", "  https://jobs.example.com/posting/123 ");
  app.key("overlay", "#input-url", "Enter");
  ASSERT_TRUE(page_until("document.getElementById('url-row').hidden"));
  EXPECT_EQ(status(), "Attached 22 characters from the page.");
  auto fetched = app.backend().requests_to("/v1/fetch-url");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ((*fetched[0].json())["url"], "https://jobs.example.com/posting/123");

  // Clipboard text becomes the question.
  ASSERT_TRUE(shell::set_clipboard_text("Which of these fits the role?").ok());
  app.click("overlay", "#cmp-attach");
  app.click("overlay", "[data-action=attach-clipboard]");
  ASSERT_TRUE(
      page_until("document.getElementById('question-input').value === "
                 "'Which of these fits the role?'"))
      << status();
  EXPECT_EQ(page("return [...document.querySelectorAll('#pending-attachments .attach-chip__name')]"
                 ".map((n) => n.textContent);"),
            Json::array({"board.png", "notes.md", "jobs.example.com/posting/123"}));
  snapshot("attachments-pending");

  Json body;
  ASSERT_NO_FATAL_FAILURE(ask_with_picture("Which of these fits the role?", body));
  EXPECT_EQ(body["images"][0]["mimeType"], "image/png");
  const std::string context = body["attachmentContext"];
  EXPECT_NE(context.find("We hire C++ engineers."), std::string::npos) << context;
  EXPECT_EQ(context.find("heap, stack"), std::string::npos) << "the file travels in its preview";
  EXPECT_NE(body["conversationHistory"].dump().find("heap, stack"), std::string::npos);
  EXPECT_EQ(page("return document.getElementById('pending-attachments').hidden;"), true);

  // Shown again from the store: the picture is back in the question.
  const std::string id = page("return conversationId;");
  page("applyConversation(null); return null;");
  page("await loadConversationById('" + id + "'); return null;");
  ASSERT_TRUE(page_until("conversationId === '" + id + "' && messages.length === 3"));
  EXPECT_EQ(page("const img = document.querySelector('#chat img');"
                 "return [messages[1].images.length, !!img && "
                 "img.src.startsWith('data:image/png;base64,'),"
                 " !!img && img.naturalWidth];"),
            Json::array({1, true, 1}));
  snapshot("conversation-with-picture");

  // The export: the conversation as markdown, without the picture's data.
  app.click("overlay", "#btn-export");
  ASSERT_TRUE(
      page_until("document.getElementById('status-text').textContent.startsWith('Saved "
                 "vantrelo-chat-')"));
  const std::string saved = status();
  const std::string name = saved.substr(6, saved.find(" to ") - 6);
  EXPECT_EQ(name.substr(name.size() - 3), ".md");
  // The save has ended: the bar is idle, and the whole text shows inside the room the bar
  // leaves it (on two lines when it must), the folder included.
  EXPECT_EQ(page("const t = document.getElementById('status-text');"
                 "const pill = document.getElementById('status-pill').getBoundingClientRect();"
                 "const left = document.querySelector('.hud-bar__left').getBoundingClientRect();"
                 "return [document.getElementById('status-pill').className,"
                 " document.getElementById('thinking-bar').hidden,"
                 " t.scrollWidth <= t.clientWidth && t.scrollHeight <= t.clientHeight,"
                 " pill.right <= left.right];"),
            Json::array({"status-pill status-pill--idle", true, true, true}));
  snapshot("export-saved");
  EXPECT_EQ(testing::read_file(download_folder() / name),
            "## You\n\n📎 **notes.md**\n\n```\n# Notes\nheap, stack\n\n```\n\n---\n\n"
            "## You\n\n_[Image 1, board.png]_\n\nWhich of these fits the role?\n\n---\n\n"
            "## Assistant\n\nNoted.");
}

// The conversation a session starts with reaches the page a moment after it opens, and on a
// busy machine after the user has attached something: a picture and a file attached before it
// arrives stay in the composer and go with the next question.
TEST_F(OverlayHistory, TheSessionsConversationArrivingLateKeepsWhatTheComposerHolds) {
  app.backend().on("POST", "/v1/ask", answer("Both seen."));
  const fs::path png = files_dir() / "late.png";
  testing::write_file(png, *base64_decode(std::string(kPngBase64)));
  const fs::path notes = files_dir() / "late-notes.md";
  testing::write_file(notes, "# Late\nqueue, deque\n");
  // The session's conversation, its load held back until both are attached.
  auto made = service().create_conversation("general");
  ASSERT_TRUE(made.ok());
  const std::string id = (*made)["id"];

  attach_file("attach-image", png);
  ASSERT_TRUE(page_until("pendingImages.length === 1"));
  attach_file("attach-txt", notes);
  ASSERT_TRUE(page_until("messages.length === 1 && attachmentContext.length === 1"));
  emit_to_window(app.state(), "overlay", "vantrelo:loadConversation",
                 Json{{"id", id}, {"openHistory", false}});
  ASSERT_TRUE(page_until("conversationId === '" + id + "'"));
  EXPECT_EQ(
      page("return [[...document.querySelectorAll('#pending-attachments .attach-chip__name')]"
           ".map((n) => n.textContent), document.getElementById('pending-attachments').hidden,"
           " messages.map((m) => m.content.split('\\n')[0])];"),
      Json::array({Json::array({"late.png", "late-notes.md"}), false,
                   Json::array({"📎 **late-notes.md**"})}));
  snapshot("late-conversation-keeps-composer");

  app.type("overlay", "#question-input", "Which of these fits?");
  Json body;
  ASSERT_NO_FATAL_FAILURE(ask_with_picture("Which of these fits?", body));
  EXPECT_NE(body["conversationHistory"].dump().find("queue, deque"), std::string::npos)
      << body["conversationHistory"].dump();
  // Stored in the session's conversation: the file's preview, then the question with its
  // picture, then the answer.
  auto kept = service().get_conversation(id);
  ASSERT_TRUE(kept.has_value());
  const Json& stored_messages = (*kept)["messages"];
  ASSERT_EQ(stored_messages.size(), 3u) << stored_messages.dump().substr(0, 2000);
  EXPECT_EQ(stored_messages[0]["content"],
            "📎 **late-notes.md**\n\n```\n# Late\nqueue, deque\n\n```");
  EXPECT_EQ(stored_messages[1]["images"].size(), 1u);
  EXPECT_EQ(stored_messages[2]["content"], "Both seen.");
}

// What is sent shows whole as soon as it is added, and as it shows when the conversation is
// opened again: a question with a picture of the whole screen (taken by the capture shortcut
// over a window of text, so the picture is as large as a real desktop's), sent with Enter and
// by the tray's Ask, as the conversation's first question and after an answer; a pasted question
// of over 32 KB; an answer of over 32 KB that comes in one piece. What a bubble shows, painted a
// slice at a time or not, is what painting its message whole at once shows.
TEST_F(OverlayHistory, WhatIsSentShowsWholeAsItIsAddedAndWhenReopened) {
  std::string pasted;
  for (int i = 0; pasted.size() < 40000; ++i)
    pasted += "step " + std::to_string(i) + ": the build stopped at the linker, see the log\n";
  std::string long_answer;
  for (int i = 0; long_answer.size() < 40000; ++i)
    long_answer += "## Part " + std::to_string(i) +
                   "\n\nKeep a **min-heap** of size k.\n\n- time `O(n log k)`\n- space `O(k)`\n\n";
  struct Row {
    std::string name;
    bool after_one;  // a question already answered on screen
    bool picture;    // a whole-screen picture goes with the question
    std::string question;
    bool by_tray;  // sent by the tray's Ask, else with Enter
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"a whole-screen picture, the first question", false, true, "What is on my screen?", false,
       "A page of text."},
      {"a whole-screen picture after an answer, by the tray's Ask", true, true,
       "And what is on it now?", true, "The same page."},
      {"a whole-screen picture after an answer, with Enter", true, true, "Which line failed?",
       false, "The third."},
      {"a pasted question of over 32 KB after an answer", true, false, pasted, false, "Read."},
      {"an answer of over 32 KB in one piece after an answer", true, false, "Explain it all.",
       false, long_answer},
  };
  // Every message's bubble against its message painted whole at once, the text asked in a
  // question's, the picture loaded; reopened, against what it showed live (`LIVE`).
  const std::string bubbles =
      "const plain = (m) => { const d = document.createElement('div'); d.innerHTML = "
      "buildMsgHtml(m); enhanceCodeBlocksForElement(d); const b = d.querySelector('.msg__bubble');"
      " return b ? b.innerHTML : ''; };"
      "const out = messages.map((m) => { const el = messageElement(m.id);"
      " const b = el && el.querySelector('.msg__bubble'); const img = b && b.querySelector('img');"
      " return { role: m.role, whole: !!b && b.innerHTML === plain(m),"
      " picture: img ? img.complete && img.naturalWidth : 0,"
      " live: !window.LIVE || !!b && LIVE[m.id] === b.innerHTML,"
      " asked: m.role !== 'user' || !!b && b.textContent.includes(m.content.split('\\n\\n').pop())"
      " }; });"
      "return out;";
  const std::string settled =
      "!streaming && chatPaint === null && answerViews.size === 0 && !longTextsPending() && "
      "[...document.querySelectorAll('#chat img')].every((i) => i.complete)";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    page("await newChat(); window.LIVE = null; return null;");
    ASSERT_TRUE(page_until("messages.length === 0 && !streaming"));
    app.backend().on("POST", "/v1/ask", [said = row.answer](const testing::RecordedRequest& r) {
      auto body = r.json();
      return answer(body && body->value("question", "") == "first" ? "First answer." : said);
    });
    if (row.after_one) {
      app.type("overlay", "#question-input", "first");
      app.key("overlay", "#question-input", "Enter");
      ASSERT_TRUE(page_until("messages.length === 2 && " + settled));
    }
    if (row.picture) {
      ASSERT_NO_FATAL_FAILURE(capture_busy_screen());
      ASSERT_EQ(page("return pendingImages[0].dataUrl.length > bigMessageChars;"), true)
          << "the picture is " << page("return pendingImages[0].dataUrl.length;");
    }
    app.type("overlay", "#question-input", row.question);
    if (row.by_tray)
      run_tray_action(app.state(), "ask");
    else
      app.key("overlay", "#question-input", "Enter");
    const std::size_t n = row.after_one ? 4 : 2;
    ASSERT_TRUE(page_until("messages.length === " + std::to_string(n) +
                           " && messages.at(-1).status === 'complete' && " + settled));
    const auto expect_whole = [&](const char* when) {
      const Json shown = page(bubbles);
      ASSERT_EQ(shown.size(), n) << when;
      for (const auto& m : shown)
        for (const char* key : {"whole", "asked", "live"})
          EXPECT_EQ(m[key], true) << when << ", " << key << ": " << shown.dump();
      EXPECT_EQ(shown[n - 2]["picture"], row.picture ? Json(1280) : Json(0)) << when;
    };
    expect_whole("live");
    if (row.picture) {
      page("messageElement(messages.at(-2).id).scrollIntoView({ block: 'start' }); return null;");
      snapshot(row.after_one ? "sent-whole-screen-after-an-answer" : "sent-whole-screen-first");
    }
    // Opened again from the store: the same.
    page(
        "window.LIVE = Object.fromEntries(messages.map((m) => { const el = messageElement(m.id);"
        " const b = el && el.querySelector('.msg__bubble'); return [m.id, b ? b.innerHTML : ''];"
        " })); await loadConversationById(conversationId); return null;");
    ASSERT_TRUE(page_until("messages.length === " + std::to_string(n) + " && " + settled));
    expect_whole("reopened");
  }
}

// The Focus caption of a question asked with a picture: what was typed, and the picture by its
// name, never its data; live and when the conversation is opened again.
TEST_F(OverlayHistory, FocusCaptionsShowTheTypedTextAndNameThePictures) {
  app.backend().on("POST", "/v1/ask", answer("Looked at it."));
  const fs::path png = files_dir() / "diagram.png";
  testing::write_file(png, *base64_decode(std::string(kPngBase64)));
  struct Row {
    const char* name;
    std::function<void()> attach;
    std::string typed;
    std::string label;
    const char* snapshot;
  };
  const std::vector<Row> rows = {
      {"a whole screenshot", [&] { capture_busy_screen(); }, "What does this error mean?",
       "Screenshot", "focus-caption-screenshot"},
      {"a region", [&] { capture_region(); }, "Which line fails?", "Region Screenshot",
       "focus-caption-region"},
      {"an image file",
       [&] {
         attach_file("attach-image", png);
         ASSERT_TRUE(page_until("pendingImages.length === 1"));
       },
       "Explain the arrows", "diagram.png", "focus-caption-image-file"},
      {"a picture alone", [&] { capture_busy_screen(); }, "", "Screenshot",
       "focus-caption-picture-alone"},
  };
  // The caption: its pictures' labels, the rest of its text, whether picture data or a run of
  // base64 is anywhere in its markup, and its height on screen.
  const std::string caption =
      "const q = document.querySelector('#chat .focus-q');"
      "if (!q) return null;"
      "const rest = q.querySelector('.focus-q__text').cloneNode(true);"
      "rest.querySelectorAll('.focus-q__pic').forEach((p) => p.remove());"
      "return { labels: [...q.querySelectorAll('.focus-q__pic')].map((p) => p.textContent),"
      " typed: rest.textContent, data: /data:|[A-Za-z0-9+\\/]{64}/.test(q.innerHTML),"
      " short: q.getBoundingClientRect().height < 60 };";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    page("setFocusMode(false, false); await newChat(); return null;");
    ASSERT_TRUE(page_until("messages.length === 0 && !streaming"));
    ASSERT_NO_FATAL_FAILURE(row.attach());
    app.type("overlay", "#question-input", row.typed);
    app.key("overlay", "#question-input", "Enter");
    ASSERT_TRUE(
        page_until("!streaming && messages.length === 2 && messages[1].status === 'complete'"));
    ASSERT_TRUE(page("return messages[0].content.includes('](data:image/');").get<bool>());
    const Json want = {{"labels", Json::array({row.label})},
                       {"typed", row.typed},
                       {"data", false},
                       {"short", true}};
    ASSERT_TRUE(app.xclick("overlay", "#btn-view-focus"));
    ASSERT_TRUE(page_until("focusMode && !!document.querySelector('#chat .focus-q')"));
    EXPECT_EQ(page(caption), want) << "live";
    snapshot(row.snapshot);
    page("await loadConversationById(conversationId); return null;");
    ASSERT_TRUE(page_until("messages.length === 2 && !!document.querySelector('#chat .focus-q')"));
    EXPECT_EQ(page(caption), want) << "reopened";
  }

  // A pasted question of a megabyte without a space, with a picture: the caption holds the text
  // whole beside the picture's label, shown a piece at a time, never wider than the chat.
  std::string run;
  while (run.size() < (1u << 20)) run += "x=1;";
  page("setFocusMode(false, false); await newChat(); return null;");
  ASSERT_NO_FATAL_FAILURE(capture_busy_screen());
  app.type("overlay", "#question-input", run);
  app.key("overlay", "#question-input", "Enter");
  ASSERT_TRUE(
      page_until("!streaming && messages.length === 2 && messages[1].status === 'complete'"
                 " && !longTextsPending()"));
  ASSERT_TRUE(app.xclick("overlay", "#btn-view-focus"));
  ASSERT_TRUE(
      page_until("focusMode && !!document.querySelector('#chat .focus-q') &&"
                 " !longTextsPending()"));
  EXPECT_EQ(page("const q = document.querySelector('#chat .focus-q');"
                 "const rest = q.querySelector('.focus-q__text').cloneNode(true);"
                 "rest.querySelectorAll('.focus-q__pic').forEach((p) => p.remove());"
                 "let longest = 0; const w = document.createTreeWalker(q, NodeFilter.SHOW_TEXT);"
                 "for (let n = w.nextNode(); n; n = w.nextNode())"
                 " longest = Math.max(longest, n.data.length);"
                 "return [[...q.querySelectorAll('.focus-q__pic')].map((p) => p.textContent),"
                 " rest.textContent.length, messages[0].content.endsWith('\\n\\n' + "
                 "rest.textContent), q.innerHTML.includes('data:'), longest <= longTextChars,"
                 " dom.chat.scrollWidth <= dom.chat.clientWidth];"),
            Json::array({Json::array({"Screenshot"}), run.size(), true, false, true, true}));
  snapshot("focus-caption-huge-question");
  page("setFocusMode(false, false); return null;");
}

// Keys typed right after Enter while the question makes its conversation (none is on screen: a
// session started from the history list, or the conversation on screen deleted) stay in the
// composer, pressed as real keys in one go; the question goes once, as it was at Enter.
TEST_F(OverlayHistory, KeysTypedRightAfterEnterStayWhenTheQuestionMakesItsConversation) {
  app.backend().on("POST", "/v1/ask", answer("Noted."));
  struct Road {
    const char* name;
    std::function<void()> to_no_conversation;
  };
  const std::vector<Road> roads = {
      {"a session started from the history list",
       [&] {
         app.click("overlay", "#btn-end-session");
         ASSERT_TRUE(page_until("sessionEnded"));
         ASSERT_TRUE(app.wait_loaded("setup"));
         Json reply = app.start_session(
             {{"conversation", "history"}, {"chatMode", "general"}, {"autoListen", false}});
         ASSERT_EQ(reply["success"], true) << reply;
         ASSERT_TRUE(
             page_until("!sessionEnded && conversationId === null &&"
                        " !document.getElementById('history-panel').hidden"));
       }},
      {"the conversation on screen deleted",
       [&] {
         const std::string id = stored_conversation("To be deleted");
         page("await loadConversationById('" + id + "'); return null;");
         ASSERT_TRUE(page_until("conversationId === '" + id + "'"));
         app.click("overlay", "#btn-history");
         ASSERT_TRUE(
             page_until("!!document.querySelector(\"#history-list [data-act=delete]"
                        "[data-id='" +
                        id + "']\")"));
         app.click("overlay", "#history-list [data-act=delete][data-id='" + id + "']");
         app.click("overlay", "#history-list [data-act=delete-confirm][data-id='" + id + "']");
         ASSERT_TRUE(page_until("conversationId === null && messages.length === 0"));
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ASSERT_NO_FATAL_FAILURE(road.to_no_conversation());
    const std::string question = std::string("Which queue fits? ") + road.name;
    const std::size_t before = app.backend().requests_to("/v1/ask").size();
    page("dom.questionInput.focus(); return null;");
    app.type("overlay", "#question-input", question);
    ASSERT_TRUE(app.xkeys_at_once("overlay", {"Return", "n", "e", "x", "t"}));
    ASSERT_TRUE(
        page_until("!streaming && messages.length === 2 && messages[1].status === 'complete'"));
    EXPECT_EQ(page("return [document.getElementById('question-input').value, "
                   "messages[0].content];"),
              Json::array({"next", question}));
    app.pump(300ms);
    auto asks = app.backend().requests_to("/v1/ask");
    ASSERT_EQ(asks.size(), before + 1);
    EXPECT_EQ(asks.back().json().value_or(Json())["question"], question);
    auto kept = service().get_conversation(page("return conversationId;").get<std::string>());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)["messages"].size(), 2u);
    EXPECT_EQ((*kept)["messages"][0]["content"], question);
    snapshot("keys-after-enter-kept");
    page("document.getElementById('question-input').value = ''; return null;");
  }
}

// An empty conversation has nothing to export: no file is written and nothing says "Saved".
TEST_F(OverlayHistory, AnEmptyConversationIsNotExported) {
  const auto files_in = [](const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  };
  const std::size_t before = files_in(download_folder());
  page("setStatus('idle'); return null;");
  app.click("overlay", "#btn-export");
  ASSERT_TRUE(page_until("document.getElementById('status-text').textContent !== 'Ready'"));
  app.pump(500ms);
  EXPECT_EQ(page("return [document.getElementById('status-text').textContent,"
                 " document.getElementById('status-pill').className];"),
            Json::array({"Nothing to export yet", "status-pill status-pill--idle"}));
  EXPECT_EQ(files_in(download_folder()), before);
  snapshot("export-empty");
}

TEST_F(OverlayHistory, FilesOverTheLimitsAreRefusedBeforeTheyAreRead) {
  const fs::path big = files_dir() / "big.pdf";
  {
    // Sparse: nothing of it is written.
    testing::write_file(big, "");
    fs::resize_file(big, 15 * 1024 * 1024 + 1);
  }
  const std::size_t parses = app.backend().requests_to("/v1/resume/parse").size();
  attach_file("attach-pdf", big);
  ASSERT_TRUE(
      page_until("document.getElementById('status-text').textContent === "
                 "'The file is too large (limit 15 MB)'"));
  EXPECT_EQ(page("return [messages.length, attachmentContext.length];"), Json::array({0, 0}));
  EXPECT_EQ(app.backend().requests_to("/v1/resume/parse").size(), parses);
}

TEST_F(OverlayHistory, ADocumentIsParsedByTheBackEndAndShownAsAPreview) {
  app.backend().on("POST", "/v1/resume/parse",
                   Reply::json(200, {{"rawText", "  Ten years of C++.\n  "}}));
  const fs::path cv = files_dir() / "Report.PDF";
  testing::write_file(cv, "%PDF-1.4 not really");
  attach_file("attach-pdf", cv);
  ASSERT_TRUE(page_until("messages.length === 1"));
  EXPECT_EQ(page("return [messages[0].content, messages[0].fullFileContent, messages[0]._unsaved,"
                 " attachmentContext.map((c) => [c.name, c.type, c.inHistory])];"),
            Json::array({"📎 **Report.PDF**\n\n```\nTen years of C++.\n```", "Ten years of C++.",
                         true, Json::array({Json::array({"Report.PDF", "pdf", true})})}));
  EXPECT_EQ(status(), "Ready");
  auto parsed = app.backend().requests_to("/v1/resume/parse");
  ASSERT_FALSE(parsed.empty());
  Json sent = *parsed.back().json();
  EXPECT_EQ(sent["fileName"], "Report.PDF");
  EXPECT_EQ(sent["data"], base64_encode("%PDF-1.4 not really"));
}

// A document the back end does not turn into text is told in the status line with why, and
// nothing of it is attached: no chip, no preview, nothing for the next question.
TEST_F(OverlayHistory, ADocumentThatCannotBeParsedSaysWhyAndAttachesNothing) {
  const std::string refusal =
      "The fake back end reads text files only: save the document as .txt or .md to try it";
  ConfigStore& config = *app.state().config;
  const Json server = get_config_value(config, "serverUrl");
  struct Row {
    const char* name;
    const char* action;
    const char* file;
    Reply reply;
    bool unreachable;   // the server's address leads nowhere
    std::string shown;  // the status, or its start when the reason is the transport's own
    bool exact;
  };
  const std::vector<Row> rows = {
      {"refused with a reason", "attach-pdf", "cv.pdf", Reply::json(422, {{"error", refusal}}),
       false, "Could not attach cv.pdf: " + refusal, true},
      {"a server error without one", "attach-docx", "cv.docx",
       Reply::html(500, "<h1>Internal Server Error</h1>"), false,
       "Could not attach cv.docx: HTTP 500", true},
      {"the answer cut off", "attach-pdf", "cut.pdf",
       Reply::stream(200, "application/json").write("{\"rawText\": \"Ten ye").cut(), false,
       "Could not attach cut.pdf: ", false},
      {"no server at all", "attach-docx", "away.docx", Reply::json(200, {{"rawText", "unread"}}),
       true, "Could not attach away.docx: Could not reach the server", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app.backend().on("POST", "/v1/resume/parse", row.reply);
    if (row.unreachable) set_config_value(config, "serverUrl", "http://127.0.0.1:1");
    const fs::path doc = files_dir() / row.file;
    testing::write_file(doc, "%PDF-1.4 a scanned letter");
    page("setStatus('idle'); return null;");
    const std::size_t logged = app.console_warnings("overlay").size();
    attach_file(row.action, doc);
    // The page logs the failure as it meets it.
    const bool failed =
        app.pump_until([&] { return app.console_warnings("overlay").size() > logged; });
    if (row.unreachable && server.is_null()) remove_config_value(config, "serverUrl");
    if (row.unreachable && !server.is_null()) set_config_value(config, "serverUrl", server);
    ASSERT_TRUE(failed) << status();
    // A moment later it still stands: nothing said "Ready" over it.
    app.pump(500ms);
    if (row.exact)
      EXPECT_EQ(status(), row.shown);
    else
      EXPECT_TRUE(status().starts_with(row.shown) && status().size() > row.shown.size())
          << status();
    EXPECT_EQ(page("return [messages.length, attachmentContext.length, pendingImages.length,"
                   " document.getElementById('pending-attachments').hidden,"
                   " document.querySelectorAll('#pending-attachments .attach-chip, #chat .msg')"
                   ".length, document.getElementById('thinking-bar').hidden,"
                   " document.getElementById('status-pill').className];"),
              Json::array({0, 0, 0, true, 0, true, "status-pill status-pill--idle"}));
  }
  snapshot("document-refused");

  // A document parsed while another is refused: its end does not say "Ready" over the refusal.
  app.backend().on("POST", "/v1/resume/parse", [refusal](const testing::RecordedRequest& r) {
    if (r.json().value_or(Json())["fileName"] == "slow.pdf") {
      return Reply::stream(200, "application/json")
          .wait_signal("slow-parse")
          .write(R"({"rawText": "Ten years of C++."})");
    }
    return Reply::json(422, {{"error", refusal}});
  });
  const fs::path slow = files_dir() / "slow.pdf";
  testing::write_file(slow, "%PDF-1.4 slow");
  const fs::path refused = files_dir() / "cv.pdf";
  const std::size_t before = app.backend().requests_to("/v1/resume/parse").size();
  attach_file("attach-pdf", slow);
  ASSERT_TRUE(app.pump_until(
      [&] { return app.backend().requests_to("/v1/resume/parse").size() == before + 1; }));
  const std::size_t logged = app.console_warnings("overlay").size();
  attach_file("attach-pdf", refused);
  ASSERT_TRUE(app.pump_until([&] { return app.console_warnings("overlay").size() > logged; }));
  EXPECT_EQ(status(), "Could not attach cv.pdf: " + refusal);
  app.backend().signal("slow-parse");
  ASSERT_TRUE(page_until("messages.length === 1"));
  app.pump(500ms);
  EXPECT_EQ(status(), "Could not attach cv.pdf: " + refusal);
  EXPECT_EQ(page("return attachmentContext.map((c) => c.name);"), Json::array({"slow.pdf"}));
}

// A page the back end cannot fetch leaves the row open with the address; an empty one is nothing.
TEST_F(OverlayHistory, APageThatCannotBeFetchedKeepsTheRowOpen) {
  app.backend().on("POST", "/v1/fetch-url", Reply::json(502, {{"error", "The site refused"}}));
  page("promptAndAttachUrl(); return null;");
  const std::size_t before = app.backend().requests_to("/v1/fetch-url").size();
  app.key("overlay", "#input-url", "Enter");
  app.pump(300ms);
  EXPECT_EQ(app.backend().requests_to("/v1/fetch-url").size(), before);
  app.type("overlay", "#input-url", "https://example.com/closed");
  app.click("overlay", "#btn-url-attach");
  ASSERT_TRUE(
      page_until("document.getElementById('status-text').textContent.startsWith('Could "
                 "not fetch: ')"));
  EXPECT_EQ(status(), "Could not fetch: The site refused");
  EXPECT_EQ(page("return [document.getElementById('url-row').hidden,"
                 " document.getElementById('input-url').value,"
                 " document.getElementById('btn-url-attach').disabled, attachmentContext.length];"),
            Json::array({false, "https://example.com/closed", false, 0}));
  app.key("overlay", "#input-url", "Escape");
  EXPECT_EQ(page("return [document.getElementById('url-row').hidden,"
                 " document.getElementById('input-url').value];"),
            Json::array({true, ""}));
}

// Files dropped on the composer: a picture by its type, anything else read as text.
TEST_F(OverlayHistory, DroppedFilesArePicturesByTypeElseFiles) {
  page("const png = Uint8Array.from(atob('" + std::string(kPngBase64) +
       "'), (c) => c.charCodeAt(0));"
       "for (const f of [new File([png], 'drop.png', {type: 'image/png'}),"
       "                 new File(['la la la'], 'song.ogg', {type: 'audio/ogg'})]) {"
       "  const dt = new DataTransfer(); dt.items.add(f);"
       "  const composer = document.getElementById('composer');"
       "  composer.dispatchEvent(new DragEvent('dragover', {dataTransfer: dt, bubbles: true,"
       "    cancelable: true}));"
       "  composer.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true,"
       "    cancelable: true}));"
       "}"
       "return null;");
  ASSERT_TRUE(page_until("pendingImages.length === 1 && messages.length === 1"));
  EXPECT_EQ(
      page("return [pendingImages[0].name, pendingImages[0].mimeType, pendingImages[0].base64,"
           " messages[0].fullFileContent, attachmentContext[0].type,"
           " document.getElementById('composer').classList.contains('drag-over')];"),
      Json::array({"drop.png", "image/png", kPngBase64, "la la la", "file", false}));
}

TEST_F(OverlayHistory, APictureOnTheClipboardIsAttached) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
  g_object_unref(pixbuf);
  for (int i = 1; i <= 2; ++i) {
    app.click("overlay", "#cmp-attach");
    app.click("overlay", "[data-action=attach-clipboard]");
    ASSERT_TRUE(page_until("pendingImages.length === " + std::to_string(i))) << status();
  }
  EXPECT_EQ(page("return [pendingImages.map((p) => p.name), pendingImages[0].mimeType,"
                 " document.getElementById('question-input').value];"),
            Json::array({Json::array({"Clipboard image", "Clipboard image"}), "image/png", ""}));
  EXPECT_EQ(page("const i = new Image(); i.src = pendingImages[0].dataUrl; await i.decode();"
                 "return [i.naturalWidth, i.naturalHeight];"),
            Json::array({3, 2}));
}

// An audio file is decoded on the page, transcribed by the back end and its text put in the
// composer; the first transcript of the fallback engine says so once.
TEST_F(OverlayHistory, AnAudioFileIsTranscribedIntoTheComposer) {
  if (page("return typeof resampleAudioTo16kHz;") != "function") {
    GTEST_SKIP() << "the page has no audio decoding yet";
  }
  const fs::path tone = files_dir() / "answer.wav";
  const std::string line = "sox -q -n -r 44100 -c 2 '" + tone.string() + "' synth 0.5 sine 440";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  app.backend().on("POST", "/v1/transcribe",
                   Reply::json(200, {{"text", "I led the move to C++20."}, {"engine", "local"}}));
  page("document.getElementById('question-input').value = 'typed before'; return null;");
  const std::size_t before = app.backend().requests_to("/v1/transcribe").size();
  attach_file("attach-audio", tone);
  ASSERT_TRUE(
      page_until("document.getElementById('question-input').value === "
                 "'I led the move to C++20.'"))
      << status();
  EXPECT_EQ(page("return attachmentContext.map((c) => [c.name, c.type, c.content]);"),
            Json::array({Json::array({"answer.wav", "audio", "I led the move to C++20."})}));
  EXPECT_EQ(status(), "Transcribed on this machine: no speech provider is answering");
  ASSERT_EQ(app.backend().requests_to("/v1/transcribe").size(), before + 1);

  // A second one from the same engine is not noted again.
  attach_file("attach-audio", tone);
  ASSERT_TRUE(page_until("attachmentContext.length === 2"));
  EXPECT_TRUE(page_until("document.getElementById('status-text').textContent === 'Ready'"));

  // One that gives no text is told, and changes nothing.
  struct Row {
    const char* name;
    Reply reply;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"refused", Reply::json(502, {{"error", "No speech provider is configured"}}),
       "Could not attach answer.wav: No speech provider is configured"},
      {"nothing heard", Reply::json(200, {{"text", ""}, {"engine", "local"}}),
       "Could not attach answer.wav: no speech was heard in it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    app.backend().on("POST", "/v1/transcribe", row.reply);
    const std::size_t logged = app.backend().requests_to("/v1/transcribe").size();
    attach_file("attach-audio", tone);
    ASSERT_TRUE(app.pump_until(
        [&] { return app.backend().requests_to("/v1/transcribe").size() == logged + 1; }));
    ASSERT_TRUE(page_until(
        "document.getElementById('status-text').textContent !== 'Transcribing audio\u2026'"));
    EXPECT_EQ(status(), row.shown);
    EXPECT_EQ(page("return [attachmentContext.length,"
                   " document.querySelectorAll('#pending-attachments .attach-chip').length,"
                   " document.getElementById('question-input').value];"),
              Json::array({2, 2, "I led the move to C++20."}));
  }
}

// The history's folder replaced by a file for a while, as the user met it: a new chat started
// meanwhile, then, the folder back, one question. The list says the history could not be read,
// never that there is none, and once it can be read lists every conversation.
TEST_F(OverlayHistory, AHistoryThatCannotBeReadIsSaidSoAndListedWholeOnceItCan) {
  app.backend().on("POST", "/v1/ask", answer("Noted."));
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i)
    ids.push_back(stored_conversation("Before the blip " + std::to_string(i)));
  ConversationFiles& files = service().files();
  flush_conversation_index(files);
  const fs::path away = files.dir.string() + ".away";
  fs::rename(files.dir, away);
  testing::write_file(files.dir, "not a folder");

  ASSERT_TRUE(app.click("overlay", "#btn-new-chat"));
  ASSERT_TRUE(app.click("overlay", "#btn-history"));
  // Shown once the list has had its answer.
  ASSERT_TRUE(page_until("!document.getElementById('history-panel').hidden"));
  EXPECT_EQ(page("const l = document.getElementById('history-list');"
                 "return [l.textContent, l.querySelectorAll('.history-item').length,"
                 " !!l.querySelector('[role=alert]')];"),
            Json::array({"The conversation history could not be read (Not a directory)", 0, true}));
  snapshot("history-unreadable");
  app.click("overlay", "#btn-history");
  ASSERT_TRUE(page_until("document.getElementById('history-panel').hidden"));

  fs::remove(files.dir);
  fs::rename(away, files.dir);
  page("dom.questionInput.focus(); return null;");
  app.type("overlay", "#question-input", "After the blip");
  ASSERT_TRUE(app.xkey("overlay", "Return"));
  ASSERT_TRUE(
      page_until("!streaming && messages.length === 2 && messages[1].status === 'complete'"));
  app.click("overlay", "#btn-history");
  ASSERT_TRUE(page_until("!document.getElementById('history-panel').hidden"));
  Json rows = history_rows();
  rows.erase(rows.begin() + std::min<std::ptrdiff_t>(4, std::ssize(rows)), rows.end());
  EXPECT_EQ(rows, Json::array({"After the blip", "Before the blip 3", "Before the blip 2",
                               "Before the blip 1"}));
  EXPECT_EQ(page("return !!document.querySelector('#history-list [role=alert]');"), false);
  ids.push_back(page("return conversationId;").get<std::string>());
  for (const auto& id : ids) service().delete_conversation(id);
}

}  // namespace
}  // namespace vantrelo
