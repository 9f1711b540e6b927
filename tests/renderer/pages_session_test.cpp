// Both pages in real web views of the shell, served from the asset table with the bridge as
// their initialization script.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_script.hpp"
#include "context/app_context.hpp"
#include "shell/shell.hpp"
#include "support/fake_backend.hpp"
#include "support/wait.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;

// A page outside the table that only records what its first script sees.
constexpr std::string_view kProbeHtml =
    "<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" "
    "content=\"default-src 'none'; script-src 'self'; style-src "
    "'unsafe-inline'\"><title>probe</title></head>"
    "<body><script src=\"probe.js\"></script></body></html>";
// A worker of the application's origin that tries the network three ways.
constexpr std::string_view kProbeWorkerJs =
    "onmessage = async (e) => {"
    "  const url = e.data; const out = {};"
    "  try { await fetch(url + '/w-fetch', {mode: 'no-cors'}); out.fetch = 'reached'; }"
    "  catch (err) { out.fetch = 'blocked'; }"
    "  try { importScripts(url + '/w-script.js'); out.importScripts = 'ran'; }"
    "  catch (err) { out.importScripts = 'blocked'; }"
    "  out.ws = await new Promise((res) => {"
    "    try { const w = new WebSocket(url.replace('http', 'ws') + '/w-ws');"
    "          w.onopen = () => res('reached'); w.onerror = () => res('blocked'); }"
    "    catch (err) { res('blocked'); } });"
    "  postMessage(out);"
    "};";
// With the bridge in place this gives "object/function", without it "undefined/none". The inner
// test on window.Vantrelo keeps a missing bridge from throwing, so the string is set either way.
// The script is served as a file because the probe page's policy has script-src 'self', which
// refuses inline code.
constexpr std::string_view kProbeJs =
    "window.__seenByFirstScript = typeof window.Vantrelo + '/' + "
    "(window.Vantrelo ? typeof window.Vantrelo.getConfig : 'none');";

// Collects what the shell's handlers receive, for the tests to read later. The mutex guards both
// lists and is not recursive: code that holds it must not call channel() or drag_count(), which
// take it themselves.
struct Recorder {
  std::mutex lock;
  std::vector<Json> calls;  // {"label", "channel", "args"}
  std::vector<std::string> drags;

  // Returns copies in order of arrival, so the caller can go through them without the lock while
  // new calls come in. A channel that was not called gives an empty list.
  std::vector<Json> channel(const std::string& name) {
    std::lock_guard g(lock);
    std::vector<Json> out;
    for (auto& c : calls)
      if (c["channel"] == name) out.push_back(c);
    return out;
  }
  std::size_t drag_count() {
    std::lock_guard g(lock);
    return drags.size();
  }
};

// One instance serves the handlers and the tests and is not emptied between tests. A test that
// shares a channel with others therefore notes the count first and checks the growth.
Recorder& recorder() {
  static Recorder r;
  return r;
}

// Built on first use and then shared by the asset lookup, the drag filter and the tests, so they
// all go by the same table and the same permissions.
const AppContext& context() {
  static AppContext ctx = build_app_context(asset_table());
  return ctx;
}

using testing::pump_until;

// Runs the body as a function in the page, which is why the scripts below use return and await. A
// failure is recorded with the label and the script but does not end the test: the caller gets a
// null Json, and its own comparison then fails as well.
Json run(const std::string& label, const std::string& body) {
  auto r = shell::run_page_script(label, body);
  EXPECT_TRUE(r.ok()) << label << ": " << (r.ok() ? "" : r.error()) << "\n" << body;
  return r.ok() ? *r : Json();
}

// Asks for the address as well as the ready state, because a new web view can report a blank
// document as complete before the real page is in. It calls the shell directly and not run(),
// since a script that fails early on only means "not yet" and must not count as a test failure.
bool wait_loaded(const std::string& label, const std::string& url) {
  return pump_until([&] {
    auto r = shell::run_page_script(label, "return [location.href, document.readyState];");
    // The order matters: the result is looked at only after ok(), and indexed only after it is
    // known to be an array.
    return r.ok() && r->is_array() && (*r)[0] == url && (*r)[1] == "complete";
  });
}

// The windows setup, overlay and probe are made once and shared by the tests, so changes to a page
// last. The drag test, for one, empties the bodies of setup and probe; a test placed after it
// cannot count on their markup.
class Pages : public ::testing::Test {
 protected:
  // Lookup, init script, command filter and command handler are all set before the first window is
  // created, because a page starts loading and calling as soon as its window exists. The
  // assertions are fatal, so a step that fails ends the set-up there.
  static void SetUpTestSuite() {
    ASSERT_TRUE(shell::init()) << "no display";
    // Paths under probe/ are answered from the constants above, and other paths go to the
    // context's asset table. A path found in neither gives nullopt, so the shell has no asset to
    // serve for it.
    shell::set_asset_lookup([](std::string_view path) -> std::optional<shell::Asset> {
      // No policy is passed with the probe page or its script; the page brings its own in a <meta>
      // element. The worker below needs one passed along, since a worker does not take the policy
      // of its page's markup.
      if (path == "probe/index.html") return shell::Asset{kProbeHtml, "text/html"};
      if (path == "probe/probe.js") return shell::Asset{kProbeJs, "text/javascript"};
      // Served as the asset table's files are, with the policy the context gives its path.
      if (path == "probe/worker.js")
        return shell::Asset{kProbeWorkerJs, "text/javascript",
                            std::string(asset_content_security_policy(path))};
      auto a = context().asset(path);
      if (!a) return std::nullopt;
      return shell::Asset{a->body, std::string(a->content_type),
                          std::string(a->content_security_policy)};
    });
    // The bridge goes in as the initialization script, which runs ahead of a page's own scripts.
    // The probe page exists to check that order.
    shell::set_init_script(initialization_script());
    // The command is recorded before the decision is made, so refused ones are listed too. The
    // drag test relies on this: the probe window's request shows up in the list although allows()
    // turns it down.
    shell::set_shell_command_filter([](std::string_view label, std::string_view command) {
      std::lock_guard g(recorder().lock);
      recorder().drags.push_back(std::string(label) + " " + std::string(command));
      return context().allows(label, command);
    });
    // Answers in place of the program. Some channels get a set reply, and the rest get back what
    // was received, which lets a test see how the bridge packed its arguments.
    shell::set_command_handler([](shell::Invocation& call) {
      // Returning false leaves the command unhandled here. That is the way of direct calls such as
      // setSize and close, which the round-trip test expects to be rejected.
      if (call.command != "ipc") return false;
      // A message without a channel or args is recorded with an empty name or an empty list.
      std::string channel = call.message.value("channel", "");
      Json args = call.message.value("args", Json::array());
      {
        // The inner block releases the lock before the reply is sent, so no reply goes out with
        // the recorder locked.
        std::lock_guard g(recorder().lock);
        recorder().calls.push_back({{"label", call.label}, {"channel", channel}, {"args", args}});
      }
      if (channel == "vantrelo:me") {
        // A failed reply, so that the page's promise rejects and the test can look at what it
        // rejects with.
        call.reply(fail("unknown channel vantrelo:me"));
      } else if (channel == "vantrelo:loopbackStart") {
        // Answers as a capture that has started, with its sample rate, because the audio test goes
        // on to use the track. An echo would carry neither ok nor sampleRate.
        call.reply(Json{{"ok", true}, {"sampleRate", 16000}});
      } else if (channel == "vantrelo:focusForTyping" || channel == "vantrelo:getCursorNative" ||
                 channel == "vantrelo:getCursorMasked") {
        // These get a plain boolean, not the echo object, which would count as true in the page.
        call.reply(Json(false));
      } else {
        // Channel, arguments and window label as they arrived: rename('c1', 'T') comes back with
        // args [{"id": "c1", "title": "T"}].
        call.reply(Json{{"channel", channel}, {"args", args}, {"label", call.label}});
      }
      // Counts as handled even where the reply was a failure; false would mean that nobody took
      // the command.
      return true;
    });
    // The third path is wrapped in a string_view so that the three pairs have one type, without
    // which the braced list could not be deduced.
    for (auto [label, page] : {std::pair{"setup", kSetupPage}, std::pair{"overlay", kOverlayPage},
                               std::pair{"probe", std::string_view("probe/index.html")}}) {
      shell::WindowSpec desc;
      desc.label = label;
      desc.page = std::string(page);
      desc.title = "Vantrelo";
      desc.size = {800, 600};
      ASSERT_TRUE(shell::create_window(desc).ok()) << label;
      // Each page has to finish loading before the next window is made, so a failure names the
      // window that caused it.
      ASSERT_TRUE(wait_loaded(label, shell::page_url(page))) << label;
    }
  }
};

TEST_F(Pages, BothPagesLoadFromTheTableUnderTheirPolicy) {
  // The policy must be the first element of the head, since a policy in a <meta> element governs
  // only what comes after it.
  const std::string csp =
      Json(run("setup", "return document.head.firstElementChild.outerHTML;")).get<std::string>();
  EXPECT_NE(csp.find("http-equiv=\"Content-Security-Policy\""), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' blob: data: ipc:;"), std::string::npos) << csp;
  struct Case {
    const char* label;
    const char* title;
  } cases[] = {{"setup", "Vantrelo: Setup"}, {"overlay", "Vantrelo"}};
  for (const auto& c : cases) {
    // Reads the policy as http-equiv, a bar and the content, and compares the whole string: a
    // source added, dropped or moved in the policy fails the test.
    Json got = run(c.label,
                   "const m = document.head.firstElementChild;"
                   "return {title: document.title,"
                   " csp: m.getAttribute('http-equiv') + '|' + m.getAttribute('content'),"
                   " api: typeof window.Vantrelo, platform: window.Vantrelo.platform,"
                   " secure: window.isSecureContext, uuid: typeof crypto.randomUUID,"
                   " media: !!navigator.mediaDevices};");
    EXPECT_EQ(got["title"], c.title);
    EXPECT_EQ(got["csp"],
              "Content-Security-Policy|default-src 'none'; script-src 'self'; style-src 'self' "
              "'unsafe-inline'; img-src 'self' data: blob:; media-src 'self' blob: data: "
              "mediastream:; font-src 'self'; connect-src 'self' blob: data: ipc:; form-action "
              "'none'; base-uri 'none'");
    EXPECT_EQ(got["api"], "object");
    EXPECT_EQ(got["platform"], "linux");
    // The pages come from a scheme of the application's own, which the engine has to treat as a
    // secure context. crypto.randomUUID and navigator.mediaDevices exist only in such a context,
    // so the two checks after this one depend on it.
    EXPECT_EQ(got["secure"], true) << c.label;
    EXPECT_EQ(got["uuid"], "function") << c.label;
    EXPECT_EQ(got["media"], true) << c.label;
  }
}

TEST_F(Pages, TheBridgeIsThereBeforeThePagesFirstScript) {
  // The string was put together while the page's first script ran, so a bridge that arrived later
  // could not have changed it.
  EXPECT_EQ(run("probe", "return window.__seenByFirstScript;"), "object/function");
}

TEST_F(Pages, CallsRoundTripAndRejectWithPlainText) {
  // The two plain arguments travel as one object with id and title. The handler's echo shows the
  // form in which they reached the shell.
  Json got = run("setup", "return await Vantrelo.conversations.rename('c1', 'T');");
  EXPECT_EQ(got, (Json{{"channel", "vantrelo:conversation:rename"},
                       {"args", Json::array({Json{{"id", "c1"}, {"title", "T"}}})},
                       {"label", "setup"}}));
  // The rejection value has to be a string, not an Error object, with the text given to fail() in
  // the handler unchanged.
  Json refused = run("overlay",
                     "try { await Vantrelo.me(); return 'resolved'; }"
                     " catch (e) { return {type: typeof e, text: e}; }");
  EXPECT_EQ(refused, (Json{{"type", "string"}, {"text", "unknown channel vantrelo:me"}}));

  // The overlay page itself reports its panel collapsed as it boots; count from here.
  const auto booted = recorder().channel("vantrelo:overlayExpanded").size();
  // The call is not awaited, so its arrival is polled for below.
  run("overlay", "Vantrelo.setPanelExpanded(1); return null;");
  ASSERT_TRUE(
      pump_until([&] { return recorder().channel("vantrelo:overlayExpanded").size() > booted; }));
  testing::pump_for(200ms);  // no second call follows
  auto sent = recorder().channel("vantrelo:overlayExpanded");
  // Exactly one call more than at boot. A bridge that sent the change twice would give booted + 2.
  ASSERT_EQ(sent.size(), booted + 1);
  // The page passed 1 and the shell received true: the value is turned into a boolean on the way.
  EXPECT_EQ(sent.back()["args"], Json::array({true}));
  EXPECT_EQ(sent.back()["label"], "overlay");

  // The page API has no window operations of its own: moving or closing goes through "ipc".
  Json shellOps = run("setup",
                      "const r = [];"
                      "for (const cmd of ['setSize', 'close', 'setPosition']) {"
                      "  try { await window.__vantreloShell.invoke(cmd, {}); r.push('ran'); }"
                      "  catch (e) { r.push(typeof e); } }"
                      "return r;");
  // Each command adds "ran" if it goes through, or the type of the rejection if not. Three times
  // "string" means that all three were refused with plain text, even though the script went past
  // the page API to the shell's own invoke.
  EXPECT_EQ(shellOps, Json::array({"string", "string", "string"}));
}

TEST_F(Pages, EventsReachOnlyTheWindowTheyAreAddressedTo) {
  const char* subscribe =
      "window.__got = []; Vantrelo.onStatus((s) => window.__got.push(s)); return null;";
  run("setup", subscribe);
  run("overlay", subscribe);
  shell::emit("overlay", "vantrelo:statusUpdate", Json("Capturing screen..."));
  // The length is 0 until the event arrives. Waiting for it on the overlay first makes the empty
  // list on the setup page meaningful, as the event has been delivered by then.
  ASSERT_TRUE(pump_until([] { return run("overlay", "return window.__got.length;") != 0; }));
  testing::pump_for(300ms);  // nothing reaches the setup page meanwhile
  EXPECT_EQ(run("overlay", "return window.__got;"), Json::array({"Capturing screen..."}));
  EXPECT_EQ(run("setup", "return window.__got;"), Json::array());

  // Taking the listener away is followed by a short pump, so that the removal is done before the
  // next event goes out.
  run("overlay", "Vantrelo.off('vantrelo:statusUpdate'); return null;");
  testing::pump_for(100ms);
  shell::emit("overlay", "vantrelo:statusUpdate", Json("late"));
  testing::pump_for(300ms);
  // Still one entry: the event sent after off() was not added.
  EXPECT_EQ(run("overlay", "return window.__got;"), Json::array({"Capturing screen..."}));
}

TEST_F(Pages, ThePolicyKeepsThePagesOffTheNetwork) {
  // A real server that would answer is listening, so a blocked fetch is not just a port with
  // nobody behind it.
  testing::FakeBackend backend;
  backend.on("GET", "/x", testing::Reply::text(200, "reached"));
  const std::string url = backend.base_url();
  for (const char* label : {"setup", "overlay"}) {
    // Tries fetch, XMLHttpRequest, WebSocket and an image against the server, each ending in
    // 'reached' or 'blocked'. Then come things that the policy treats differently: a file of the
    // application, an inline script and a style attribute.
    Json got = run(
        label, "const url = '" + url +
                   "';"
                   "const out = {};"
                   "try { await fetch(url + '/x'); out.fetch = 'reached'; }"
                   " catch (e) { out.fetch = 'blocked'; }"
                   "out.xhr = await new Promise((res) => {"
                   "  const x = new XMLHttpRequest();"
                   "  try { x.open('GET', url + '/x'); x.onload = () => res('reached');"
                   "        x.onerror = () => res('blocked'); x.send(); }"
                   "  catch (e) { res('blocked'); } });"
                   "out.ws = await new Promise((res) => {"
                   "  try { const w = new WebSocket(url.replace('http', 'ws') + '/x');"
                   "        w.onopen = () => res('reached'); w.onerror = () => res('blocked'); }"
                   "  catch (e) { res('blocked'); } });"
                   "out.img = await new Promise((res) => {"
                   "  const i = new Image(); i.onload = () => res('reached');"
                   "  i.onerror = () => res('blocked'); i.src = url + '/x.png'; });"
                   "const own = await fetch('../vendor/fonts.css');"
                   "out.own = own.ok && (await own.text()).includes('@font-face');"
                   "const s = document.createElement('script');"
                   "s.textContent = 'window.__inline = 1;'; document.head.append(s);"
                   "out.inline = window.__inline === undefined ? 'blocked' : 'ran';"
                   "const d = document.createElement('div');"
                   "d.setAttribute('style', 'color: rgb(1, 2, 3)'); document.body.append(d);"
                   "out.style = getComputedStyle(d).color; d.remove();"
                   "return out;");
    EXPECT_EQ(got["fetch"], "blocked") << label;
    EXPECT_EQ(got["xhr"], "blocked") << label;
    EXPECT_EQ(got["ws"], "blocked") << label;
    // No answer is set for /x.png, so a failed image alone says little about the policy. The empty
    // request list at the end of the test settles it, because a request that got out would be
    // listed there.
    EXPECT_EQ(got["img"], "blocked") << label;
    // The fetch of the application's own stylesheet must still work, as connect-src names 'self'.
    // This keeps a policy that blocks everything from passing.
    EXPECT_EQ(got["own"], true) << label;
    // An inline script runs as it is appended, so the variable can be checked on the next line
    // without a wait.
    EXPECT_EQ(got["inline"], "blocked") << label;
    // The style attribute does apply, because style-src has 'unsafe-inline' where script-src has
    // not.
    EXPECT_EQ(got["style"], "rgb(1, 2, 3)") << label;
  }
  // Gives a request that slipped through time to reach the server before the list is checked for
  // being empty.
  testing::pump_for(300ms);
  EXPECT_TRUE(backend.requests().empty()) << "the loopback server was reached";
}

// A worker takes no policy from its page's <meta> element: every answer of the asset scheme
// carries the policy as a header, and the markdown worker's script a stricter one of its own.
TEST_F(Pages, WorkersOfTheAppAreKeptOffTheNetworkToo) {
  testing::FakeBackend backend;
  backend.on("GET", "/w-fetch", testing::Reply::text(200, "reached"));
  backend.on("GET", "/w-script.js", testing::Reply::text(200, "self.__ran = 1;"));
  const std::string url = backend.base_url();
  // The probe page hosts the worker because 'worker.js' is relative to probe/, where the lookup
  // serves it. The page's policy names no worker source, so script-src 'self' decides and lets it
  // start. A worker that does not start gives a 'worker failed' string, which cannot match the
  // object expected below.
  Json got = run("probe",
                 "const w = new Worker('worker.js');"
                 "return await new Promise((res) => {"
                 "  w.onmessage = (e) => res(e.data);"
                 "  w.onerror = (e) => res('worker failed: ' + e.message);"
                 "  w.postMessage('" +
                     url + "'); });");
  EXPECT_EQ(got, (Json{{"fetch", "blocked"}, {"importScripts", "blocked"}, {"ws", "blocked"}}));
  testing::pump_for(300ms);
  EXPECT_TRUE(backend.requests().empty()) << "the loopback server was reached from a worker";

  // Fetched by the overlay page from its own directory, so the headers are those that the asset
  // scheme really sends, not the values in the table.
  Json headers = run("overlay",
                     "const policy = async (f) => (await fetch(f)).headers.get("
                     "'Content-Security-Policy');"
                     "return {worker: await policy('markdown-worker.js'),"
                     " script: await policy('overlay.js'), page: await policy('index.html')};");
  EXPECT_EQ(headers, (Json{{"worker", WORKER_CONTENT_SECURITY_POLICY},
                           {"script", PAGE_CONTENT_SECURITY_POLICY},
                           {"page", PAGE_CONTENT_SECURITY_POLICY}}));
  // The markdown worker still reads answers under its policy.
  Json read = run("overlay",
                  "const w = new Worker('markdown-worker.js');"
                  "return await new Promise((res) => {"
                  "  w.onmessage = (e) => res({done: e.data.done, ops: e.data.ops.length > 0});"
                  "  w.onerror = (e) => res('worker failed: ' + e.message);"
                  "  w.postMessage({id: 1, seq: 1, text: '# Title\\n\\nSome *text*.', finish: true,"
                  "                 window: 4096}); });");
  // Some output and a done flag are enough here: the point is that the worker starts and parses
  // under its stricter policy, not what the parsed text looks like.
  EXPECT_EQ(read, (Json{{"done", true}, {"ops", true}}));
}

TEST_F(Pages, NavigationAwayIsRefused) {
  testing::FakeBackend backend;
  backend.on("GET", "/away", testing::Reply::html(200, "<title>away</title>"));
  const std::string page = shell::page_url(kSetupPage);
  // Setting location.href only starts a navigation, so the script still gets to its return.
  // window.open gives null when no window was opened, which makes the result true.
  Json opened =
      run("setup", "location.href = '" + backend.base_url() + "/away'; return window.open('" +
                       backend.base_url() + "/popup') === null;");
  EXPECT_EQ(opened, true);
  // A navigation that was allowed would take a moment to commit, so the page's address is read
  // only after a wait.
  testing::pump_for(1500ms);
  // A window without an address falls back to an empty string, which cannot equal the page's
  // address, so a lost window fails too.
  EXPECT_EQ(shell::window_uri("setup").value_or(""), page);
  EXPECT_EQ(run("setup", "return document.title;"), "Vantrelo: Setup");
  // Neither address was even asked for: the refusal comes before a request goes out.
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(Pages, WorkletVendorScriptsAndFontsLoad) {
  // Does its loading in one script and collects the results. The vendor scripts are awaited one
  // after another, because the lines after them use the globals marked, DOMPurify and hljs. An
  // error in the worklet part is caught and returned as text, so the other results still come
  // back.
  Json got =
      run("overlay",
          "const out = {};"
          "const ctx = new AudioContext();"
          "try { await ctx.audioWorklet.addModule('pcm-tap.worklet.js');"
          "      new AudioWorkletNode(ctx, 'pcm-tap', {processorOptions: {blockSize: 4096}});"
          "      out.worklet = 'ok'; } catch (e) { out.worklet = String(e); }"
          "ctx.close();"
          "const load = (src) => new Promise((res) => {"
          "  const s = document.createElement('script'); s.src = src;"
          "  s.onload = () => res(true); s.onerror = () => res(false);"
          "  document.body.append(s); });"
          "out.scripts = [await load('../vendor/marked.min.js'),"
          "  await load('../vendor/purify.min.js'), await load('../vendor/highlight.js')];"
          "out.marked = marked.parse('**b**').trim();"
          "out.purify = DOMPurify.sanitize('<img src=x onerror=alert(1)>');"
          "out.languages = hljs.listLanguages().sort();"
          "out.fonts = [];"
          "for (const f of ['400 16px Inter', '700 16px Inter', '500 16px \"JetBrains Mono\"']) {"
          "  const faces = await document.fonts.load(f);"
          "  out.fonts.push(faces.length > 0 && faces[0].status === 'loaded'); }"
          "return out;");
  // The node's constructor throws if the module did not register the name 'pcm-tap', so "ok"
  // covers the registration as well as the loading.
  EXPECT_EQ(got["worklet"], "ok");
  EXPECT_EQ(got["scripts"], Json::array({true, true, true}));
  EXPECT_EQ(got["marked"], "<p><strong>b</strong></p>");
  // The onerror attribute is gone while the image and its src are kept.
  EXPECT_EQ(got["purify"], "<img src=\"x\">");
  // The page sorts the list, so the order of registration does not matter, but a language added to
  // the bundle or dropped from it does.
  EXPECT_EQ(got["languages"],
            Json::array({"cpp", "go", "java", "javascript", "python", "rust", "typescript"}));
  // An empty result means that no @font-face matched the family, which counts as false just like a
  // face that did not finish loading.
  EXPECT_EQ(got["fonts"], Json::array({true, true, true}));
}

TEST_F(Pages, DragRegionsAndTypingRequestsReachTheShell) {
  // What the engine reports for the drag-region declaration.
  Json region = run("setup",
                    "const d = document.createElement('div');"
                    "d.setAttribute('style', '-webkit-app-region: drag; --app-region: drag');"
                    "document.body.append(d); const cs = getComputedStyle(d);"
                    "const out = {property: cs.getPropertyValue('-webkit-app-region'),"
                    " member: cs.webkitAppRegion === undefined ? null : cs.webkitAppRegion,"
                    " custom: cs.getPropertyValue('--app-region').trim(),"
                    " supports: CSS.supports('-webkit-app-region', 'drag')};"
                    "d.remove(); return out;");
  // Printed for information and not checked. Whether the engine knows the -webkit- property is its
  // own affair.
  std::cout << "[pages] -webkit-app-region as WebKitGTK reports it: " << dump_compact(region)
            << "\n";
  // A custom property is kept by the engine whatever its name, so this is the declaration that can
  // be relied on here.
  EXPECT_EQ(region["custom"], "drag");

  // Replaces the whole body with a drag bar holding a button, and an input outside the bar.
  // dispatchEvent returns false when a listener cancelled the event, so the three results tell
  // which presses were taken over. The button shows that a control inside a drag region keeps its
  // press.
  const char* press =
      "document.body.innerHTML = '';"
      "const bar = document.createElement('header');"
      "bar.setAttribute('style', '-webkit-app-region: drag; --app-region: drag; height: 40px');"
      "const b = document.createElement('button'); b.textContent = 'x';"
      "const input = document.createElement('input');"
      "bar.append(b); document.body.append(bar, input);"
      "const down = (el) => el.dispatchEvent(new MouseEvent('mousedown',"
      "  {bubbles: true, cancelable: true, button: 0, detail: 1}));"
      "return [down(bar), down(b), down(input)];";
  // Both counts are taken before the press, since earlier tests and the pages themselves may have
  // added entries.
  std::size_t before = recorder().drag_count();
  std::size_t typing = recorder().channel("vantrelo:focusForTyping").size();
  // a drag cancels the press (false), the others go on (true)
  EXPECT_EQ(run("setup", press), Json::array({false, true, true}));
  // The presses return before their commands reach the shell, so both lists are polled.
  ASSERT_TRUE(pump_until([&] {
    return recorder().drag_count() > before &&
           recorder().channel("vantrelo:focusForTyping").size() > typing;
  }));
  testing::pump_for(300ms);  // one of each
  EXPECT_EQ(recorder().drag_count(), before + 1);
  // Exactly one typing request, though three elements were pressed.
  EXPECT_EQ(recorder().channel("vantrelo:focusForTyping").size(), typing + 1);

  // A window outside the capability gets no drag.
  run("probe", press);
  // The probe window's request does reach the filter, which records it before refusing. That makes
  // before + 2 entries in all.
  ASSERT_TRUE(pump_until([&] { return recorder().drag_count() > before + 1; }));
  // Held to the end of the test because the list is read directly. From here on, a call to
  // drag_count() or channel() would wait for a lock that this thread already has.
  std::lock_guard g(recorder().lock);
  ASSERT_EQ(recorder().drags.size(), before + 2);
  EXPECT_EQ(recorder().drags[before], "setup startDragging");
  EXPECT_EQ(recorder().drags[before + 1], "probe startDragging");
  EXPECT_FALSE(context().allows("probe", "startDragging"));
}

TEST_F(Pages, AudioCaptureComesFromTheNativeSide) {
  // The desktop request also asks for video but must give one audio track and no video track. The
  // track is stored on window because a later script stops it. The second request is an ordinary
  // one for microphone and camera and has to be refused.
  Json got = run("overlay",
                 "const s = await navigator.mediaDevices.getUserMedia("
                 "  {audio: {mandatory: {chromeMediaSource: 'desktop'}}, video: {mandatory: {}}});"
                 "const out = {audio: s.getAudioTracks().length, video: s.getVideoTracks().length};"
                 "window.__track = s.getAudioTracks()[0];"
                 "try { await navigator.mediaDevices.getUserMedia({audio: true, video: true});"
                 "      out.camera = 'granted'; } catch (e) { out.camera = 'refused'; }"
                 "return out;");
  EXPECT_EQ(got["audio"], 1);
  EXPECT_EQ(got["video"], 0);
  EXPECT_EQ(got["camera"], "refused");  // the web view's own capture: no permission here
  auto starts = recorder().channel("vantrelo:loopbackStart");
  // One start in the whole run: the refused camera request did not start a capture. The count is
  // not taken from a base, so another test that starts one would break this check.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"], Json::array({Json{{"source", "system"}}}));

  // 960 float samples, as the capture pushes them.
  shell::emit("overlay", "vantrelo:loopbackPcm",
              Json{{"s", "system"}, {"d", std::string(5120, 'A')}});
  // The 5120 base64 characters stand for 3840 bytes, which is 960 floats of four bytes. The wait
  // lets the page take them in while the track is still live.
  testing::pump_for(200ms);
  run("overlay", "window.__track.stop(); return null;");
  // Stopping the track in the page is what has to send the stop to the shell.
  ASSERT_TRUE(pump_until([] { return !recorder().channel("vantrelo:loopbackStop").empty(); }));
  testing::pump_for(300ms);  // one stop only
  auto stops = recorder().channel("vantrelo:loopbackStop");
  // The list is read after a pause, so a second stop for the same track would be seen and would
  // fail here.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]["args"], Json::array({Json{{"source", "system"}}}));
}

}  // namespace
}  // namespace vantrelo
