// The fake back end itself: what other tests rely on it to do on the wire.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <string>
#include <thread>

#include "support/fake_backend.hpp"

using namespace vantrelo;
using namespace vantrelo::testing;

namespace {

// What one transfer left behind. A failed transfer still fills it as far as it came, so a test can
// check the status and the partial body next to the curl error.
struct Fetched {
  CURLcode code = CURLE_OK;
  // Stays 0 when no response head arrived, which is how an unanswered request is told from a
  // broken body.
  long status = 0;
  std::string body;
  // Counts the calls of the write callback, that is, how many portions curl handed over. It shows
  // whether a body was streamed or came at once.
  int pieces = 0;
};

// Blocks until the transfer ends or `timeout_ms` runs out. A non-empty `post` makes it a POST,
// otherwise it is a GET; `ca_file` names the certificates to accept in place of curl's default
// ones.
Fetched fetch(const std::string& url, const std::string& post = {}, long timeout_ms = 10000,
              const std::string& ca_file = {}) {
  Fetched f;
  CURL* h = curl_easy_init();
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (!post.empty()) curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, post.c_str());
  // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs. Returning `n` tells curl that the whole portion was taken; another
  // number would abort the transfer.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) -> size_t {
        auto* f = static_cast<Fetched*>(ud);
        f->body.append(p, n);
        f->pieces++;
        return n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(h);
  return f;
}

// Scripted routes answer with their own status and body, and a path with no script gets 404. The
// log keeps all four requests in the order of arrival, the unscripted one included, with the query
// split from the path.
TEST(FakeBackend, RecordsRequestsAndAnswersScriptedReplies) {
  FakeBackend backend;
  backend.on("POST", "/v1/x", Reply::json(418, Json{{"error", "teapot"}}));
  backend.on("GET", "/html", Reply::html(500, "<p>oops</p>"));
  backend.on("GET", "/none", Reply::empty(204));

  auto a = fetch(backend.base_url() + "/v1/x?q=1", R"({"a":1})");
  EXPECT_EQ(a.status, 418);
  EXPECT_EQ(a.body, R"({"error":"teapot"})");
  EXPECT_EQ(fetch(backend.base_url() + "/html").body, "<p>oops</p>");
  EXPECT_EQ(fetch(backend.base_url() + "/none").status, 204);
  auto missing = fetch(backend.base_url() + "/nowhere");
  EXPECT_EQ(missing.status, 404);

  auto reqs = backend.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/x");
  EXPECT_EQ(reqs[0].query, "q=1");
  EXPECT_EQ(reqs[0].json(), Json({{"a", 1}}));
  EXPECT_TRUE(reqs[0].header("Content-Type").has_value());
  EXPECT_EQ(reqs[3].path, "/nowhere");
}

// The reply waits for a signal before it sends anything, so another thread has to give it while
// fetch() blocks here. The body must come back byte for byte, including the lone "\r" that follows
// the pause.
TEST(FakeBackend, StreamsPiecesWithPausesAndSignals) {
  FakeBackend backend;
  const std::string text = "data: {\"type\":\"chunk\",\"text\":\"h\xC3\xA9\"}\r\ndata: [DONE]";
  backend.on("GET", "/s",
             Reply::stream()
                 .wait_signal("go")
                 .write_pieces(text, 3, Millis(5))
                 .pause(Millis(20))
                 .write("\r"));
  std::thread later([&] {
    std::this_thread::sleep_for(Millis(50));
    backend.signal("go");
  });
  auto f = fetch(backend.base_url() + "/s");
  later.join();
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.body, text + "\r");
  // More than three portions prove that the pieces went out separately and were not gathered into
  // one write.
  EXPECT_GT(f.pieces, 3);
}

// The head and the first bytes get through, hence status 200 and a partial body, but curl must
// report an error because the body never ended properly.
TEST(FakeBackend, CutEndsTheBodyInTheMiddle) {
  FakeBackend backend;
  backend.on("GET", "/cut", Reply::stream().write("data: partial").cut());
  auto f = fetch(backend.base_url() + "/cut");
  EXPECT_NE(f.code, CURLE_OK);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "data: partial");
}

// Both fetches give up after 300 ms. The held route has sent its head and one line by then, the
// other one nothing, so its status stays 0. The argument of wait_client_gone is the request's
// place in the log, counted from 0.
TEST(FakeBackend, HeldAndUnansweredRequestsNoticeTheClientLeaving) {
  FakeBackend backend;
  backend.on("GET", "/hold", Reply::stream().write("first\n").hold());
  backend.on("GET", "/never", Reply::never());
  auto held = fetch(backend.base_url() + "/hold", {}, 300);
  EXPECT_EQ(held.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(held.body, "first\n");
  EXPECT_TRUE(backend.wait_client_gone(0));
  auto never = fetch(backend.base_url() + "/never", {}, 300);
  EXPECT_EQ(never.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(never.status, 0);
  EXPECT_TRUE(backend.wait_client_gone(1));
}

// The same URL is fetched twice: without the certificate file curl refuses the self-signed server,
// with it as the CA file the transfer succeeds.
TEST(FakeBackend, ServesHttpsWithASelfSignedCertificate) {
  SelfSignedCert cert;
  ASSERT_TRUE(cert.ok());
  FakeBackend backend(FakeBackendOptions{cert.cert_file(), cert.key_file()});
  backend.on("GET", "/health", Reply::empty(200));
  EXPECT_EQ(backend.base_url().rfind("https://", 0), 0u);
  EXPECT_NE(fetch(backend.base_url() + "/health").code, CURLE_OK);  // not trusted
  auto trusted = fetch(backend.base_url() + "/health", {}, 10000, cert.cert_file());
  EXPECT_EQ(trusted.code, CURLE_OK);
  EXPECT_EQ(trusted.status, 200);
}

// A WebSocket client on a thread of its own, as the program's speech socket will be.
TEST(FakeBackend, WebSocketSessionsAreScripted) {
  FakeBackend backend;
  WsScript script;
  script.protocols = {"bearer"};
  // 0 lets the upgrade through; another value is the HTTP status it is refused with.
  script.accept = [](const RecordedRequest& r) { return r.header("x-test") == "yes" ? 0 : 403; };
  script.on_message = [](WsSession& s, const WsMessage& m) { s.send_text("echo:" + m.data); };
  backend.on_websocket("/ws", script);

  std::string got, protocol;
  guint status = 0;
  std::thread client([&] {
    // libsoup delivers its callbacks on the thread's default context, so this thread gets one of
    // its own and runs it by hand in the loops below.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    SoupSession* session = soup_session_new();
    // The refused attempt comes first, so `status` ends as that of the accepted one, 101.
    for (const char* value : {"no", "yes"}) {
      SoupMessage* msg = soup_message_new("GET", (backend.ws_url() + "/ws").c_str());
      soup_message_headers_append(soup_message_get_request_headers(msg), "x-test", value);
      const char* protos[] = {"bearer", "secret-token", nullptr};
      GError* error = nullptr;
      GAsyncResult* result = nullptr;
      // The callback keeps a reference to the result because GLib drops its own after the callback
      // returns. The finish call needs it later.
      soup_session_websocket_connect_async(
          session, msg, nullptr, const_cast<char**>(protos), G_PRIORITY_DEFAULT, nullptr,
          +[](GObject*, GAsyncResult* r, gpointer p) {
            *static_cast<GAsyncResult**>(p) = G_ASYNC_RESULT(g_object_ref(r));
          },
          &result);
      while (!result) g_main_context_iteration(ctx, TRUE);
      SoupWebsocketConnection* conn =
          soup_session_websocket_connect_finish(session, result, &error);
      g_object_unref(result);
      status = soup_message_get_status(msg);
      if (conn) {
        protocol = soup_websocket_connection_get_protocol(conn);
        g_signal_connect(
            conn, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* b, gpointer p) {
              static_cast<std::string*>(p)->assign(
                  static_cast<const char*>(g_bytes_get_data(b, nullptr)), g_bytes_get_size(b));
            }),
            &got);
        soup_websocket_connection_send_text(conn, "hi");
        while (got.empty()) g_main_context_iteration(ctx, TRUE);
        soup_websocket_connection_close(conn, 4001, "done");
        // The context must keep running until the close handshake is over, otherwise the server
        // would not see code 4001.
        while (soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_CLOSED) {
          g_main_context_iteration(ctx, TRUE);
        }
        g_object_unref(conn);
      } else {
        g_error_free(error);
      }
      g_object_unref(msg);
    }
    g_object_unref(session);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  });
  // The join comes before the checks, as the thread writes `got`, `protocol` and `status` without
  // a lock.
  client.join();
  EXPECT_EQ(got, "echo:hi");
  EXPECT_EQ(protocol, "bearer");
  EXPECT_EQ(status, 101u);
  auto session = backend.wait_for_websocket(1);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->wait_closed());
  EXPECT_EQ(session->close_code(), 4001);
  ASSERT_EQ(session->messages().size(), 1u);
  EXPECT_EQ(session->messages()[0].data, "hi");
  EXPECT_EQ(session->request().header("x-test"), "yes");
  EXPECT_EQ(backend.requests().size(), 2u);  // the refused upgrade is recorded too
}

}  // namespace
