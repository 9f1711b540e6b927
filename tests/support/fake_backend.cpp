/*
 * Scripts HTTP and WebSocket conversations for tests on one dedicated server thread. A request is
 * recorded, matched to a handler and turned into a Reply; whole replies go straight to libsoup,
 * while streamed, held and unanswered ones become a heap-allocated Run that advance() moves on
 * step by step from main-loop callbacks. Test threads reach libsoup objects by posting jobs to the
 * server's GMainContext, and read results from logs guarded by mutexes, with condition variables
 * to wait on. Connections, runs and WebSocket links belong to the server thread, which also tears
 * them down before it ends.
 */
#include "support/fake_backend.hpp"

#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "util/handoff.hpp"

namespace vantrelo::testing {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale: "Content-Type" becomes
// "content-type", and bytes outside A-Z pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Polling interval for noticing that a client has left a held or unanswered request.
constexpr guint kGonePollMs = 20;

}  // namespace

// ---------------------------------------------------------------- RecordedRequest

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Only the wanted name needs folding here, because read_request stores header names already
  // lower-cased. With a repeated header the earliest one wins; the others remain reachable through
  // headers.
  const std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<Json> RecordedRequest::json() const { return parse_json(body); }

// ---------------------------------------------------------------- Reply

Reply Reply::json(int status, const Json& body) {
  return text(status, dump_compact(body), "application/json");
}

Reply Reply::html(int status, std::string body) {
  return text(status, std::move(body), "text/html; charset=utf-8");
}

// The other whole replies with a body come through here. mode_ keeps its default kWhole, so steps
// added to such a reply are ignored by serve().
Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status_ = status;
  r.body_ = std::move(body);
  r.content_type_ = std::move(content_type);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status_ = status;
  return r;
}

// Leaves body and content type empty, which makes serve() send just the status and the headers.
Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status_ = status;
  r.headers_.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::stream(int status, std::string content_type) {
  Reply r;
  r.mode_ = Mode::kStream;
  r.status_ = status;
  r.content_type_ = std::move(content_type);
  return r;
}

// serve() returns before it looks at status or headers in this mode, so setting them on this reply
// has no effect.
Reply Reply::never() {
  Reply r;
  r.mode_ = Mode::kNever;
  return r;
}

// Appends without replacing, so calling it twice with one name sends two header lines, as a test
// with several Set-Cookie headers needs.
Reply& Reply::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::write(std::string bytes) {
  steps_.push_back(Step{Step::kWrite, std::move(bytes), Millis(0)});
  return *this;
}

// Each piece becomes a write step of its own, with pauses between pieces but none before the first
// or after the last. Seven bytes with piece 3 and a gap of 20 ms give: write 3, pause, write 3,
// pause, write 1. Empty input adds no steps.
Reply& Reply::write_pieces(std::string_view bytes, std::size_t piece, Millis gap) {
  // A step width of 0 would keep the loop below at the same offset forever.
  if (piece == 0) piece = 1;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (at > 0 && gap.count() > 0) pause(gap);
    write(std::string(bytes.substr(at, piece)));
  }
  return *this;
}

Reply& Reply::pause(Millis duration) {
  steps_.push_back(Step{Step::kPause, {}, duration});
  return *this;
}

// Reuses the step's data field for the signal name; advance() looks it up in the set of signals
// given so far.
Reply& Reply::wait_signal(std::string name) {
  steps_.push_back(Step{Step::kWaitSignal, std::move(name), Millis(0)});
  return *this;
}

Reply& Reply::hold() {
  steps_.push_back(Step{Step::kHold, {}, Millis(0)});
  return *this;
}

Reply& Reply::cut() {
  steps_.push_back(Step{Step::kCut, {}, Millis(0)});
  return *this;
}

// eol is appended exactly as given, so a test can choose "\n", "\r\n" or a doubled ending that
// also supplies the blank line closing an event.
std::string sse_line(const Json& event, std::string_view eol) {
  std::string line = "data: " + dump_compact(event);
  line.append(eol);
  return line;
}

std::string sse_done(std::string_view eol) {
  std::string line = "data: [DONE]";
  line.append(eol);
  return line;
}

// ---------------------------------------------------------------- internals

struct WsSession::State {
  // A raw pointer, so sending and closing through a session need the FakeBackend to be alive
  // still. Reading messages or the close state needs nothing but this State.
  FakeBackend::Impl* impl = nullptr;
  SoupWebsocketConnection* conn = nullptr;  // server thread only
  std::string protocol;
  // Guards messages, closed and close_code, which the server thread writes and test threads read.
  // cv is notified after each change to them.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<WsMessage> messages;
  bool closed = false;
  int close_code = 0;
};

// Lives on the heap and stays put while libsoup and open links point to it. cprotos points into
// the strings of protos, so protos must not be resized or edited once cprotos is filled.
struct WsRoute {
  WsScript script;
  std::vector<std::string> protos;
  std::vector<char*> cprotos;  // NULL-terminated view of protos for libsoup
};

// One open WebSocket connection: the data of its signal handlers. The server owns it from the
// upgrade until the connection closes or the server is torn down, whichever comes first.
struct WsLink {
  FakeBackend::Impl* impl;
  WsRoute* route;
  std::shared_ptr<WsSession::State> state;
  std::shared_ptr<WsSession> session;
};

// One reply in progress that outlives its handler call (streamed, held or never answered).
struct Run {
  // The run is owned by impl->runs in effect: it is listed there from creation until finish_run
  // deletes it, and a pointer found in that list is known to be live.
  FakeBackend::Impl* impl = nullptr;
  SoupServerMessage* msg = nullptr;  // a reference of our own
  Reply reply;
  // Index of the next step to run. It is moved on before the step acts, so a resumed run starts
  // with the step after the one that suspended it.
  std::size_t next = 0;
  std::size_t request_index = 0;
  // The one outstanding source of this run, either a pause or the poll for a departed client; 0
  // when there is none. The two never overlap, because a run sits in one step at a time.
  guint timer = 0;
  bool waiting_signal = false;
  std::string signal_name{};
  bool polling_gone = false;
  bool finished = false;
};

struct FakeBackend::Impl {
  std::thread thread;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::uint16_t port = 0;
  bool https = false;
  // Written by the server thread before the constructor's promise is fulfilled and read after it,
  // so it needs no lock. The same holds for port and https.
  std::string start_error;

  // Guards routes, fallback, signals, log, gone and ws_sessions. It is not recursive, so user
  // callbacks and advance() must run with it released.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  Handler fallback;
  std::set<std::string> signals;
  std::vector<RecordedRequest> log;
  // Grows in step with log, so one index addresses the same request in both.
  std::vector<bool> gone;  // per request: the client has left
  std::vector<std::shared_ptr<WsSession>> ws_sessions;

  // Server thread only.
  std::map<std::string, std::unique_ptr<WsRoute>> ws_routes;
  std::vector<std::unique_ptr<WsRoute>> retired_ws_routes;  // open sessions may still use them
  std::vector<Run*> runs;
  std::vector<std::unique_ptr<WsLink>> ws_live;

  // Runs fn on the server thread and waits for it.
  void run_sync(std::function<void()> fn) {
    std::promise<void> done;
    auto* job = new std::pair<std::function<void()>, std::promise<void>*>(std::move(fn), &done);
    hand_over(job);
    g_main_context_invoke(
        ctx,
        +[](gpointer p) -> gboolean {
          take_over(p);
          auto* j = static_cast<std::pair<std::function<void()>, std::promise<void>*>*>(p);
          j->first();
          j->second->set_value();
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
    done.get_future().wait();
  }

  // Runs fn on the server thread later (from any thread).
  void post(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    hand_over(job);
    GSource* src = g_idle_source_new();
    g_source_set_callback(
        src,
        +[](gpointer p) -> gboolean {
          take_over(p);
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job,
        +[](gpointer p) {
          take_over(p);
          delete static_cast<std::function<void()>*>(p);
        });
    g_source_attach(src, ctx);
    g_source_unref(src);
  }

  // g_timeout_add would attach to the default context, which no thread here runs, so the source is
  // attached to ctx by hand. The returned id is valid within ctx alone.
  guint add_timeout(guint ms, GSourceFunc fn, gpointer data) {
    GSource* src = g_timeout_source_new(ms);
    g_source_set_callback(src, fn, data, nullptr);
    guint id = g_source_attach(src, ctx);
    g_source_unref(src);
    return id;
  }

  // g_source_remove searches the default context and would miss these ids, hence the lookup in
  // ctx. An id of 0 or one whose source has already ended is ignored.
  void remove_source(guint id) {
    if (id == 0) return;
    if (GSource* src = g_main_context_find_source_by_id(ctx, id)) g_source_destroy(src);
  }

  // The index is assigned under the lock to the stored copy. The caller's own request does not get
  // it and has to take it from the return value.
  std::size_t record(RecordedRequest req) {
    std::lock_guard lock(mu);
    req.index = log.size();
    log.push_back(std::move(req));
    gone.push_back(false);
    cv.notify_all();
    return log.size() - 1;
  }

  // Called when the poll sees the peer gone, when a streamed message finishes and when a cut shuts
  // the socket. A whole reply has no Run, so its entry stays false.
  void mark_gone(std::size_t index) {
    std::lock_guard lock(mu);
    if (index < gone.size()) gone[index] = true;
    cv.notify_all();
  }

  // Returns a copy so that the handler runs without the lock. It may then call requests() or on()
  // itself, which take the same mutex. Method and path must match exactly; an empty Handler means
  // there is neither a route nor a fallback.
  Handler find_handler(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    auto it = routes.find({method, path});
    if (it != routes.end()) return it->second;
    return fallback;
  }
};

namespace {

using Impl = FakeBackend::Impl;

// with_body is false for requests seen before their body has been read, as in a WebSocket
// handshake; body then stays empty.
RecordedRequest read_request(SoupServerMessage* msg, bool with_body) {
  RecordedRequest req;
  req.method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  req.path = g_uri_get_path(uri);
  if (const char* q = g_uri_get_query(uri)) req.query = q;
  soup_message_headers_foreach(
      soup_server_message_get_request_headers(msg),
      +[](const char* name, const char* value, gpointer p) {
        static_cast<RecordedRequest*>(p)->headers.emplace_back(lower(name), value);
      },
      &req);
  if (with_body) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize n = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
    // g_bytes_get_data may give null for an empty body, which must not reach assign().
    if (data && n) req.body.assign(data, n);
    g_bytes_unref(bytes);
  }
  return req;
}

// True when the peer of msg's connection has closed it (or it is gone already).
bool peer_closed(SoupServerMessage* msg) {
  GSocket* sock = soup_server_message_get_socket(msg);
  if (!sock || g_socket_is_closed(sock)) return true;
  char c;
  // Peeking leaves any byte in the queue for libsoup to read. A result of 0 means the peer closed
  // its side; -1 with EAGAIN means the connection is open but idle, and EINTR says nothing either
  // way, so both count as open.
  ssize_t n = ::recv(g_socket_get_fd(sock), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  return false;
}

void finish_run(Run* run);
void advance(Run* run);

gboolean poll_gone(gpointer p) {
  auto* run = static_cast<Run*>(p);
  if (!peer_closed(run->msg)) return G_SOURCE_CONTINUE;
  // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first and finish_run does
  // not look for it.
  run->timer = 0;
  run->impl->mark_gone(run->request_index);
  finish_run(run);
  return G_SOURCE_REMOVE;
}

void start_gone_poll(Run* run) {
  run->polling_gone = true;
  run->timer = run->impl->add_timeout(kGonePollMs, poll_gone, run);
}

// Drops our hold on the message; the run is freed at once.
void finish_run(Run* run) {
  if (run->finished) return;
  run->finished = true;
  Impl* impl = run->impl;
  impl->remove_source(run->timer);
  run->timer = 0;
  // The handlers hold the raw run pointer, so they must be gone before the delete below; libsoup
  // may still emit "finished" on the message afterwards.
  g_signal_handlers_disconnect_by_data(run->msg, run);
  g_object_unref(run->msg);
  impl->runs.erase(std::remove(impl->runs.begin(), impl->runs.end(), run), impl->runs.end());
  delete run;
}

void on_wrote_chunk(SoupServerMessage*, gpointer p) {
  auto* run = static_cast<Run*>(p);
  // Continue from the main loop, not from inside libsoup's write.
  run->impl->post([impl = run->impl, run] {
    if (std::find(impl->runs.begin(), impl->runs.end(), run) != impl->runs.end()) advance(run);
  });
}

void on_msg_finished(SoupServerMessage*, gpointer p) {
  auto* run = static_cast<Run*>(p);
  run->impl->mark_gone(run->request_index);
  finish_run(run);
}

gboolean on_pause_done(gpointer p) {
  auto* run = static_cast<Run*>(p);
  // Cleared before advance(), which may store the id of a new timer in the same field.
  run->timer = 0;
  advance(run);
  return G_SOURCE_REMOVE;
}

// Runs steps until one has to wait, then returns; a later callback calls it again. For write,
// pause 20 ms, write: the first call appends a chunk, on_wrote_chunk leads to the pause,
// on_pause_done to the second chunk, and the next call finds no steps left and completes the body.
// Callers must not touch run afterwards, since a cut frees it.
void advance(Run* run) {
  Impl* impl = run->impl;
  SoupMessageBody* body = soup_server_message_get_response_body(run->msg);
  const auto& steps = run->reply.steps();
  while (run->next < steps.size()) {
    const Reply::Step& step = steps[run->next++];
    switch (step.kind) {
      case Reply::Step::kWrite:
        if (step.data.empty()) continue;  // an empty chunk would end a chunked body
        soup_message_body_append(body, SOUP_MEMORY_COPY, step.data.data(), step.data.size());
        // The message stays paused between chunks; this wakes libsoup to send the one just
        // appended.
        soup_server_message_unpause(run->msg);
        return;  // on_wrote_chunk continues
      case Reply::Step::kPause:
        run->timer =
            impl->add_timeout(static_cast<guint>(step.duration.count()), on_pause_done, run);
        return;
      case Reply::Step::kWaitSignal: {
        // Checking the set and marking the run as waiting cannot miss a signal: signal() inserts
        // the name before posting resume_signalled, and that job runs on this thread, so it comes
        // after the mark. A name already given falls through to the next step.
        std::lock_guard lock(impl->mu);
        if (impl->signals.count(step.data)) continue;
        run->waiting_signal = true;
        run->signal_name = step.data;
        return;
      }
      case Reply::Step::kHold:
        // The body is left incomplete and the message paused, so the client waits for more until
        // it leaves.
        start_gone_poll(run);
        return;
      case Reply::Step::kCut: {
        // Shut the socket under libsoup: the client sees the body end in the middle.
        if (GSocket* sock = soup_server_message_get_socket(run->msg)) {
          g_socket_shutdown(sock, TRUE, TRUE, nullptr);
        }
        impl->mark_gone(run->request_index);
        // Frees the run along with the steps that step refers to, so nothing but the return may
        // follow.
        finish_run(run);
        return;
      }
    }
  }
  soup_message_body_complete(body);
  soup_server_message_unpause(run->msg);
  // on_msg_finished frees the run once the body is written.
}

void resume_signalled(Impl* impl) {
  // Collected first and advanced after the lock is released: advance() may lock mu again at
  // another wait step, and a cut erases from impl->runs, which would break the loop over it.
  std::vector<Run*> ready;
  {
    std::lock_guard lock(impl->mu);
    for (Run* run : impl->runs) {
      if (run->waiting_signal && impl->signals.count(run->signal_name)) ready.push_back(run);
    }
  }
  for (Run* run : ready) {
    run->waiting_signal = false;
    advance(run);
  }
}

// reply belongs to the caller and dies when the request handler returns, so a Run keeps its own
// copy as well as its own reference to msg.
void serve(Impl* impl, SoupServerMessage* msg, const Reply& reply, std::size_t index) {
  if (reply.mode() == Reply::Mode::kNever) {
    soup_server_message_pause(msg);
    auto* run = new Run{impl, SOUP_SERVER_MESSAGE(g_object_ref(msg)), reply};
    run->request_index = index;
    impl->runs.push_back(run);
    start_gone_poll(run);
    return;
  }
  soup_server_message_set_status(msg, static_cast<guint>(reply.status()), nullptr);
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : reply.headers()) {
    soup_message_headers_append(out, name.c_str(), value.c_str());
  }
  if (reply.mode() == Reply::Mode::kWhole) {
    // A reply with neither type nor body, such as empty() or redirect(), skips set_response and
    // goes out with its status and headers alone.
    if (!reply.content_type().empty() || !reply.body().empty()) {
      soup_server_message_set_response(
          msg, reply.content_type().empty() ? nullptr : reply.content_type().c_str(),
          SOUP_MEMORY_COPY, reply.body().data(), reply.body().size());
    }
    return;
  }
  soup_message_headers_set_encoding(out, SOUP_ENCODING_CHUNKED);
  if (!reply.content_type().empty()) {
    // Replaces instead of appending, so the stream's own content type wins over a Content-Type
    // added through header().
    soup_message_headers_replace(out, "Content-Type", reply.content_type().c_str());
  }
  soup_server_message_pause(msg);
  auto* run = new Run{impl, SOUP_SERVER_MESSAGE(g_object_ref(msg)), reply};
  run->request_index = index;
  impl->runs.push_back(run);
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), run);
  g_signal_connect(msg, "finished", G_CALLBACK(on_msg_finished), run);
  // The first step also waits for the main loop, so no chunk is written inside libsoup's request
  // callback.
  impl->post([impl, run] {
    if (std::find(impl->runs.begin(), impl->runs.end(), run) != impl->runs.end()) advance(run);
  });
}

void on_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer p) {
  auto* impl = static_cast<Impl*>(p);
  RecordedRequest req = read_request(msg, true);
  // Logged before the handler runs, so a test can see the request in the log while its reply is
  // still undecided. The handler runs on the server thread, and blocking in it holds up every
  // other connection.
  const std::size_t index = impl->record(req);
  req.index = index;
  Handler handler = impl->find_handler(req.method, req.path);
  Reply reply = handler ? handler(req) : Reply::json(404, Json{{"error", "not found"}});
  serve(impl, msg, reply, index);
}

// ---------------------------------------------------------------- WebSocket

void ws_on_message(SoupWebsocketConnection*, gint type, GBytes* data, gpointer p) {
  auto* link = static_cast<WsLink*>(p);
  gsize n = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(data, &n));
  WsMessage m{type == SOUP_WEBSOCKET_DATA_BINARY, std::string(bytes ? bytes : "", n)};
  {
    std::lock_guard lock(link->state->mu);
    link->state->messages.push_back(m);
  }
  link->state->cv.notify_all();
  // Called with the lock released, because the script may call session.messages(), which takes the
  // same mutex. The message is already in that list by then.
  if (link->route->script.on_message) link->route->script.on_message(*link->session, m);
}

// Ends the server's hold on a connection: no handler of ours runs for it again.
void ws_release(WsLink* link) {
  SoupWebsocketConnection* conn = link->state->conn;
  g_signal_handlers_disconnect_by_data(conn, link);
  // Send and close jobs still in the queue test this pointer and do nothing once it is null.
  link->state->conn = nullptr;
  auto& live = link->impl->ws_live;
  live.erase(
      std::remove_if(live.begin(), live.end(), [&](const auto& l) { return l.get() == link; }),
      live.end());  // frees link
  g_object_unref(conn);
}

void ws_on_closed(SoupWebsocketConnection* conn, gpointer p) {
  auto* link = static_cast<WsLink*>(p);
  const int code = soup_websocket_connection_get_close_code(conn);
  {
    std::lock_guard lock(link->state->mu);
    link->state->closed = true;
    link->state->close_code = code;
  }
  link->state->cv.notify_all();
  if (link->route->script.on_closed) link->route->script.on_closed(*link->session, code);
  ws_release(link);
}

// A WebSocket route with the server it belongs to.
struct WsRouteCtx {
  Impl* impl;
  WsRoute* route;
};

void ws_opened_ctx(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn,
                   gpointer p) {
  auto* rc = static_cast<WsRouteCtx*>(p);
  Impl* impl = rc->impl;
  g_object_ref(conn);  // the server does not keep the connection alive
  soup_websocket_connection_set_max_incoming_payload_size(conn, 64u << 20);
  RecordedRequest req;
  // The early handler leaves its record on the message, so the handshake appears in the log once
  // and the session's request carries that index.
  if (auto* r =
          static_cast<RecordedRequest*>(g_object_get_data(G_OBJECT(msg), "vantrelo-request"))) {
    req = *r;
  } else {
    req = read_request(msg, false);
    req.index = impl->record(req);
  }

  auto state = std::make_shared<WsSession::State>();
  state->impl = impl;
  state->conn = conn;
  if (const char* proto = soup_websocket_connection_get_protocol(conn)) state->protocol = proto;
  auto session = std::make_shared<WsSession>(state, req);
  auto* link = impl->ws_live.emplace_back(new WsLink{impl, rc->route, state, session}).get();
  g_signal_connect(conn, "message", G_CALLBACK(ws_on_message), link);
  g_signal_connect(conn, "closed", G_CALLBACK(ws_on_closed), link);
  {
    // The session is published before on_open runs, so a test woken by wait_for_websocket may see
    // it before the script's first action.
    std::lock_guard lock(impl->mu);
    impl->ws_sessions.push_back(session);
  }
  impl->cv.notify_all();
  if (rc->route->script.on_open) rc->route->script.on_open(*session);
}

// Before the upgrade: record the request and let the script reject it.
void ws_early_ctx(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer p) {
  auto* rc = static_cast<WsRouteCtx*>(p);
  RecordedRequest req = read_request(msg, false);
  req.index = rc->impl->record(req);
  g_object_set_data_full(
      G_OBJECT(msg), "vantrelo-request", new RecordedRequest(req),
      +[](gpointer d) { delete static_cast<RecordedRequest*>(d); });
  if (rc->route->script.accept) {
    // 0 lets the handshake go on. With 403, say, the status is set on the message and libsoup
    // answers with it instead of upgrading.
    int status = rc->route->script.accept(req);
    if (status != 0) soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  }
}
}  // namespace

// ---------------------------------------------------------------- WsSession

WsSession::WsSession(std::shared_ptr<State> state, RecordedRequest request)
    : state_(std::move(state)), request_(std::move(request)) {}

std::string WsSession::protocol() const {
  std::lock_guard lock(state_->mu);
  return state_->protocol;
}

namespace {
// The job holds a shared_ptr to the state, so the state exists when the job runs. Whether the
// connection is open is checked there, on the thread that owns it, and data for a closed or
// closing connection is dropped silently.
void ws_send(const std::shared_ptr<WsSession::State>& state, bool binary, std::string data) {
  state->impl->post([state, binary, data = std::move(data)] {
    if (!state->conn ||
        soup_websocket_connection_get_state(state->conn) != SOUP_WEBSOCKET_STATE_OPEN)
      return;
    GBytes* bytes = g_bytes_new(data.data(), data.size());
    soup_websocket_connection_send_message(
        state->conn, binary ? SOUP_WEBSOCKET_DATA_BINARY : SOUP_WEBSOCKET_DATA_TEXT, bytes);
    g_bytes_unref(bytes);
  });
}
}  // namespace

void WsSession::send_text(std::string text) { ws_send(state_, false, std::move(text)); }
void WsSession::send_binary(std::string bytes) { ws_send(state_, true, std::move(bytes)); }

// Only starts the closing handshake. closed() turns true later, in ws_on_closed, so a test that
// needs the end should use wait_closed().
void WsSession::close(int code, std::string reason) {
  auto state = state_;
  state->impl->post([state, code, reason = std::move(reason)] {
    if (!state->conn ||
        soup_websocket_connection_get_state(state->conn) != SOUP_WEBSOCKET_STATE_OPEN)
      return;
    soup_websocket_connection_close(state->conn, static_cast<gushort>(code), reason.c_str());
  });
}

std::vector<WsMessage> WsSession::messages() const {
  std::lock_guard lock(state_->mu);
  return state_->messages;
}

// count is the total since the connection opened, not the number of new messages: after two
// messages, waiting for 2 returns at once and waiting for the next one takes 3.
bool WsSession::wait_for_messages(std::size_t count, Millis timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->messages.size() >= count; });
}

bool WsSession::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

int WsSession::close_code() const {
  std::lock_guard lock(state_->mu);
  return state_->close_code;
}

bool WsSession::wait_closed(Millis timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->closed; });
}

// ---------------------------------------------------------------- FakeBackend

FakeBackend::FakeBackend() : FakeBackend(FakeBackendOptions{}) {}

FakeBackend::FakeBackend(FakeBackendOptions options) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  std::promise<void> started;
  impl->thread = std::thread([impl, options, &started] {
    // libsoup attaches its sources to the thread-default context, so this must come before the
    // server is created and starts listening.
    g_main_context_push_thread_default(impl->ctx);
    GError* error = nullptr;
    GTlsCertificate* cert = nullptr;
    if (!options.tls_cert_file.empty()) {
      cert = g_tls_certificate_new_from_files(options.tls_cert_file.c_str(),
                                              options.tls_key_file.c_str(), &error);
      if (!cert) {
        impl->start_error = std::string("certificate: ") + error->message;
        g_error_free(error);
        started.set_value();
        g_main_context_pop_thread_default(impl->ctx);
        return;
      }
      impl->https = true;
    }
    impl->server = cert ? soup_server_new("tls-certificate", cert, nullptr)
                        : soup_server_new(nullptr, nullptr);
    if (cert) g_object_unref(cert);
    soup_server_add_handler(impl->server, nullptr, on_request, impl, nullptr);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* addr = g_inet_socket_address_new(loopback, options.port);
    g_object_unref(loopback);
    const auto flags =
        impl->https ? SOUP_SERVER_LISTEN_HTTPS : static_cast<SoupServerListenOptions>(0);
    if (!soup_server_listen(impl->server, addr, flags, &error)) {
      impl->start_error = std::string("listen: ") + error->message;
      g_error_free(error);
    } else {
      // With port 0 the system picks a free port, so the real number is read back from the
      // listening server.
      GSList* uris = soup_server_get_uris(impl->server);
      if (uris)
        impl->port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    g_object_unref(addr);
    started.set_value();
    // After a failed listen the loop is skipped, but the teardown below still releases the server.
    // The constructor then joins the thread and throws.
    if (impl->start_error.empty()) g_main_loop_run(impl->loop);
    // Tear down on this thread: runs, sockets, the server.
    while (!impl->runs.empty()) finish_run(impl->runs.back());
    while (!impl->ws_live.empty()) ws_release(impl->ws_live.back().get());
    if (impl->server) {
      soup_server_disconnect(impl->server);
      g_object_unref(impl->server);
      impl->server = nullptr;
    }
    // Drains jobs that were already queued. They find no live run and a null connection, so they
    // free their captures and do nothing else.
    while (g_main_context_iteration(impl->ctx, FALSE)) {
    }
    g_main_context_pop_thread_default(impl->ctx);
  });
  started.get_future().wait();
  if (!impl->start_error.empty()) {
    // An exception from a constructor means the destructor will not run, so the thread, loop and
    // context are released here first.
    impl->thread.join();
    g_main_loop_unref(impl->loop);
    g_main_context_unref(impl->ctx);
    throw std::runtime_error("fake back end: " + impl->start_error);
  }
}

FakeBackend::~FakeBackend() {
  Impl* impl = impl_.get();
  // The quit is queued in the context, not called directly. If the thread has not entered
  // g_main_loop_run yet, a direct quit would be lost and the join would wait forever. The object
  // must not be destroyed from a handler, as the server thread would then join itself.
  g_main_context_invoke(
      impl->ctx,
      +[](gpointer p) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(p));
        return G_SOURCE_REMOVE;
      },
      impl->loop);
  impl->thread.join();
  g_main_loop_unref(impl->loop);
  g_main_context_unref(impl->ctx);
}

std::uint16_t FakeBackend::port() const { return impl_->port; }

std::string FakeBackend::base_url() const {
  return std::string(impl_->https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeBackend::ws_url() const {
  return std::string(impl_->https ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeBackend::on(std::string method, std::string path, Reply reply) {
  // The captured reply is copied for each request, so repeated requests get the same steps from
  // the beginning.
  on(std::move(method), std::move(path),
     Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeBackend::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeBackend::on_any(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(handler);
}

void FakeBackend::on_websocket(std::string path, WsScript script) {
  Impl* impl = impl_.get();
  // The routes and libsoup's handler table belong to the server thread. Waiting for the job means
  // that the route is in effect when this returns.
  impl->run_sync([impl, path = std::move(path), script = std::move(script)]() mutable {
    if (auto old = impl->ws_routes.find(path); old != impl->ws_routes.end()) {
      soup_server_remove_handler(impl->server, path.c_str());
      // Links of open sessions keep raw pointers to the old route and go on using its callbacks,
      // so it is kept until the backend is destroyed.
      impl->retired_ws_routes.push_back(std::move(old->second));
    }
    auto route = std::make_unique<WsRoute>();
    route->script = std::move(script);
    route->protos = route->script.protocols;
    // Iterates by reference, since the pointers must refer to the stored strings. Protocols "a"
    // and "b" give {a, b, NULL}.
    for (auto& p : route->protos) route->cprotos.push_back(p.data());
    route->cprotos.push_back(nullptr);
    auto* rc = new WsRouteCtx{impl, route.get()};
    // Both registrations share rc. The WebSocket one alone has a destroy function, so rc is freed
    // once.
    soup_server_add_early_handler(impl->server, path.c_str(), ws_early_ctx, rc, nullptr);
    soup_server_add_websocket_handler(
        impl->server, path.c_str(), nullptr,
        route->protos.empty() ? nullptr : route->cprotos.data(), ws_opened_ctx, rc,
        +[](gpointer d) { delete static_cast<WsRouteCtx*>(d); });
    impl->ws_routes[path] = std::move(route);
  });
}

void FakeBackend::signal(const std::string& name) {
  {
    std::lock_guard lock(impl_->mu);
    // Names are never removed, which lets a wait step reached later pass at once.
    impl_->signals.insert(name);
  }
  Impl* impl = impl_.get();
  impl->post([impl] { resume_signalled(impl); });
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> FakeBackend::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeBackend::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log.size();
}

// log never shrinks, so count is a total since the start, and the call returns immediately when it
// has already been reached.
bool FakeBackend::wait_for_requests(std::size_t count, Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

// An index beyond the log gives false, so the waiting variant can be called before the request has
// arrived.
bool FakeBackend::client_gone(std::size_t index) const {
  std::lock_guard lock(impl_->mu);
  return index < impl_->gone.size() && impl_->gone[index];
}

bool FakeBackend::wait_client_gone(std::size_t index, Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return index < impl_->gone.size() && impl_->gone[index]; });
}

std::vector<std::shared_ptr<WsSession>> FakeBackend::websocket_sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_sessions;
}

std::shared_ptr<WsSession> FakeBackend::wait_for_websocket(std::size_t count,
                                                           Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return impl_->ws_sessions.size() >= count; }))
    return nullptr;
  // Sessions stay in the list after they close, so numbers are stable: count 2 returns entry 1.
  // count must be at least 1.
  return impl_->ws_sessions[count - 1];
}

// ---------------------------------------------------------------- SelfSignedCert

SelfSignedCert::SelfSignedCert() {
  // A writable array, because mkdtemp overwrites the six X characters in place. If it fails, dir_
  // stays empty, ok() is false and the destructor has nothing to remove.
  char tmpl[] = "/tmp/vantrelo-cert-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  cert_ = dir_ + "/cert.pem";
  key_ = dir_ + "/key.pem";
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key_ + "' -out '" + cert_ + "' >/dev/null 2>&1";
  // Both the exit status and the files are checked. cert_ and key_ hold paths even when this
  // fails, so test ok() before using them.
  ok_ = std::system(cmd.c_str()) == 0 && std::filesystem::exists(cert_) &&
        std::filesystem::exists(key_);
}

SelfSignedCert::~SelfSignedCert() {
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failures in ec instead of throwing from the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace vantrelo::testing
