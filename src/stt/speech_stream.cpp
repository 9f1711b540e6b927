#include "stt/speech_stream.hpp"

#include <libsoup/soup.h>

#include <future>
#include <thread>
#include <vector>

#include "api/api_client.hpp"
#include "glossary/key_terms.hpp"
#include "stt/language.hpp"
#include "util/base64.hpp"
#include "util/handoff.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vantrelo {

namespace {

constexpr const char* kStartFailed = "the server did not start the stream";
// The service's messages can be larger than libsoup's default limit of 128 KiB.
constexpr guint64 kMaxIncomingMessage = 16u << 20;

// ------------------------------------------------------------------ network thread

// One thread with its own main context runs every speech socket of the process.
class Network {
 public:
  static Network& get() {
    static Network* network = new Network();  // lives as long as the process
    return *network;
  }

  // Runs `fn` on the network thread, always later (never inline).
  void post(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    hand_over(boxed);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        +[](gpointer p) -> gboolean {
          take_over(p);
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed,
        +[](gpointer p) {
          take_over(p);
          delete static_cast<std::function<void()>*>(p);
        });
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  GMainContext* context() const { return context_; }
  SoupSession* session() const { return session_; }  // network thread only

 private:
  Network() {
    context_ = g_main_context_new();
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    std::thread([this, ready = std::move(ready)]() mutable {
      // Pushed before the session is made: its callbacks are dispatched on this context.
      g_main_context_push_thread_default(context_);
      session_ = soup_session_new();
      // The upgrade carries only the handshake's headers and ours: no content coding offer.
      soup_session_remove_feature_by_type(session_, SOUP_TYPE_CONTENT_DECODER);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      ready.set_value();
      g_main_loop_run(loop);
    }).detach();
    started.wait();
  }

  GMainContext* context_ = nullptr;
  SoupSession* session_ = nullptr;
};

// ------------------------------------------------------------------ one connection

enum class OpenResult { Opened, Stopped, TimedOut, Refused, Failed };

struct ConnectOutcome {
  OpenResult result = OpenResult::Failed;
  guint status = 0;
  std::string text;
};

// One socket of a session, from the connect to its end. Touched on the network thread only,
// apart from the futures its starter waits on.
struct Link {
  std::shared_ptr<SpeechState> state;
  std::shared_ptr<EventSink> app;
  AudioSource source = AudioSource::System;
  std::uint64_t id = 0;
  std::uint32_t attempt = 0;
  std::string token;

  SoupMessage* message = nullptr;
  GCancellable* cancel = nullptr;
  GSource* deadline = nullptr;
  bool timed_out = false;
  std::promise<ConnectOutcome> outcome;

  SoupWebsocketConnection* conn = nullptr;
  std::shared_ptr<SpeechQueue> queue;
  bool writer_done = false;
  std::atomic<bool> drain_scheduled{false};
  std::optional<std::promise<bool>> ready{std::in_place};

  std::shared_ptr<Link> self;  // keeps the link alive while its socket is open

  ~Link() {
    if (message) g_object_unref(message);
    if (cancel) g_object_unref(cancel);
  }
};

// Every event names its source and its session, so the page can tell a late event of a session
// it has stopped from the events of the session it runs now.
void emit_transcript(EventSink& app, AudioSource source, std::uint64_t id, Json payload) {
  payload["source"] = audio_source_name(source);
  payload["sessionId"] = id;
  app.emit("overlay", "vantrelo:sttTranscript", payload);
}

void fire_ready(Link& link, bool value) {
  if (!link.ready) return;
  link.ready->set_value(value);
  link.ready.reset();
}

// Drops a socket without the closing handshake.
void drop_socket(SoupWebsocketConnection* conn) {
  g_io_stream_close(soup_websocket_connection_get_io_stream(conn), nullptr, nullptr);
  g_object_unref(conn);
}

// The writer: sends the queued messages in order; ends after a close, a failed send, or the end
// of the queue (then closing the socket itself).
void drain_queue(Link& link) {
  link.drain_scheduled = false;
  if (link.writer_done) return;
  while (std::optional<SpeechMessage> m = link.queue->try_pop()) {
    if (soup_websocket_connection_get_state(link.conn) != SOUP_WEBSOCKET_STATE_OPEN) {
      link.writer_done = true;
      break;
    }
    if (m->kind == SpeechMessage::Kind::Binary) {
      GBytes* bytes = g_bytes_new(m->data.data(), m->data.size());
      soup_websocket_connection_send_message(link.conn, SOUP_WEBSOCKET_DATA_BINARY, bytes);
      g_bytes_unref(bytes);
    } else if (m->kind == SpeechMessage::Kind::Text) {
      GBytes* bytes = g_bytes_new(m->data.data(), m->data.size());
      soup_websocket_connection_send_message(link.conn, SOUP_WEBSOCKET_DATA_TEXT, bytes);
      g_bytes_unref(bytes);
    } else {
      // libsoup drops the socket itself when the server does not answer the close in time.
      soup_websocket_connection_close(link.conn, SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr);
      link.writer_done = true;
      break;
    }
  }
  if (!link.writer_done && link.queue->ended()) {
    if (soup_websocket_connection_get_state(link.conn) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(link.conn, SOUP_WEBSOCKET_CLOSE_NO_STATUS, nullptr);
    }
    link.writer_done = true;
  }
  if (link.writer_done) link.queue->close_receiver();
}

void on_socket_message(SoupWebsocketConnection*, gint, GBytes* data, gpointer p) {
  auto& link = *static_cast<Link*>(p);
  gsize size = 0;
  const char* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
  SpeechServiceMessage message = read_speech_message(std::string_view(bytes ? bytes : "", size));
  if (message.ready) fire_ready(link, true);
  if (message.event) emit_transcript(*link.app, link.source, link.id, std::move(*message.event));
}

Json start_stream(const std::shared_ptr<SpeechState>& state, const std::shared_ptr<EventSink>& app,
                  AudioSource source, std::uint64_t id, std::uint32_t attempt,
                  bool* reportable_failure);

// Runs inside the reader's own thread of work once the socket has ended while still current.
void reconnect(std::shared_ptr<SpeechState> state, std::shared_ptr<EventSink> app,
               AudioSource source, std::uint64_t id, std::uint32_t next) {
  emit_transcript(*app, source, id, {{"attempt", next}, {"type", "reconnecting"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500) * (1u << (next - 1)));
  if (!is_current_speech_session(*state, source, id)) return;
  bool reportable = false;
  (void)start_stream(state, app, source, id, next, &reportable);
  if (reportable && is_current_speech_session(*state, source, id)) {
    emit_transcript(*app, source, id, {{"type", "closed"}});
  }
}

// The link lets go of its session and its socket: the session entry goes when it is still the
// link's own (dropping the sender ends the queue, which ends the writer), the writer stops and
// the socket's signals no longer reach the link. The caller releases the socket.
void detach_link(Link& link, SoupWebsocketConnection* conn) {
  {
    std::lock_guard lock(link.state->sessions_lock);
    auto it = link.state->sessions.find(link.source);
    if (it != link.state->sessions.end() && it->second.id == link.id)
      link.state->sessions.erase(it);
  }
  link.writer_done = true;
  link.queue->close_receiver();
  g_signal_handlers_disconnect_by_data(conn, &link);
  link.conn = nullptr;
}

// The reader's end path.
void on_socket_closed(SoupWebsocketConnection* conn, gpointer p) {
  auto& link = *static_cast<Link*>(p);
  std::shared_ptr<Link> keep = std::move(link.self);
  fire_ready(link, false);
  detach_link(link, conn);
  g_object_unref(conn);

  if (is_current_speech_session(*link.state, link.source, link.id) &&
      link.attempt < MAX_SPEECH_RECONNECTS) {
    std::thread(reconnect, link.state, link.app, link.source, link.id, link.attempt + 1).detach();
    return;
  }
  emit_transcript(*link.app, link.source, link.id, {{"type", "closed"}});
}

bool offered_protocol(const char* chosen, const std::string& token) {
  return chosen && (std::string_view(chosen) == "bearer" || chosen == token);
}

void on_connected(GObject* session, GAsyncResult* result, gpointer p) {
  std::shared_ptr<Link> link(std::move(*static_cast<std::shared_ptr<Link>*>(p)));
  delete static_cast<std::shared_ptr<Link>*>(p);
  if (link->deadline) {
    g_source_destroy(link->deadline);
    g_source_unref(link->deadline);
    link->deadline = nullptr;
  }
  GError* error = nullptr;
  SoupWebsocketConnection* conn =
      soup_session_websocket_connect_finish(SOUP_SESSION(session), result, &error);
  ConnectOutcome outcome;
  if (link->timed_out) {
    if (conn) drop_socket(conn);
    if (error) g_error_free(error);
    outcome.result = OpenResult::TimedOut;
    link->outcome.set_value(outcome);
    return;
  }
  if (!conn) {
    const guint status = soup_message_get_status(link->message);
    if (status >= 100 && status != SOUP_STATUS_SWITCHING_PROTOCOLS) {
      outcome.result = OpenResult::Refused;
      outcome.status = status;
    } else {
      outcome.result = OpenResult::Failed;
      outcome.text = error ? error->message : "WebSocket connection failed";
    }
    if (error) g_error_free(error);
    link->outcome.set_value(outcome);
    return;
  }
  // libsoup accepts an answer that names no sub-protocol; the service must name one we offered.
  if (!offered_protocol(soup_websocket_connection_get_protocol(conn), link->token)) {
    drop_socket(conn);
    outcome.result = OpenResult::Failed;
    outcome.text = "Server did not accept the offered WebSocket protocol";
    link->outcome.set_value(outcome);
    return;
  }
  if (!is_current_speech_session(*link->state, link->source, link->id)) {
    drop_socket(conn);
    outcome.result = OpenResult::Stopped;
    link->outcome.set_value(outcome);
    return;
  }

  soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxIncomingMessage);
  soup_websocket_connection_set_keepalive_interval(conn, 0);
  link->conn = conn;
  link->queue = std::make_shared<SpeechQueue>();
  {
    std::lock_guard lock(link->state->sessions_lock);
    // A session still stored for the source is replaced; its dropped sender ends its writer.
    link->state->sessions.insert_or_assign(link->source,
                                           SpeechSession{SpeechSender(link->queue), link->id});
  }
  link->self = link;
  g_signal_connect(conn, "message", G_CALLBACK(on_socket_message), link.get());
  g_signal_connect(conn, "closed", G_CALLBACK(on_socket_closed), link.get());
  std::weak_ptr<Link> weak = link;
  link->queue->set_waker([weak] {
    std::shared_ptr<Link> l = weak.lock();
    if (!l || l->drain_scheduled.exchange(true)) return;
    Network::get().post([weak] {
      if (std::shared_ptr<Link> l = weak.lock()) drain_queue(*l);
    });
  });
  // A stop between the check above and the store found nothing to stop: look again, so no
  // socket stays open for a session nobody can reach.
  if (!is_current_speech_session(*link->state, link->source, link->id)) {
    detach_link(*link, conn);
    link->self.reset();
    drop_socket(conn);
    outcome.result = OpenResult::Stopped;
    link->outcome.set_value(outcome);
    return;
  }
  outcome.result = OpenResult::Opened;
  link->outcome.set_value(outcome);
}

// Header values may not carry control characters other than tab.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string refusal_text(guint status) {
  switch (status) {
    case 401:
      return "this device is signed out \u2014 sign in again in Setup";
    case 402:
      return "no credit left, or transcription has no per-minute price";
    case 403:
      return "realtime transcription is not configured on the server";
    default:
      return "the server refused the stream (HTTP " + std::to_string(status) + ")";
  }
}

Json failure(std::string text) { return Json{{"error", std::move(text)}, {"ok", false}}; }

// `reportable_failure` is set when the start failed before the socket opened without pushing
// an "error" event (not configured, unusable URL, no answer in time, refused upgrade).
Json start_stream(const std::shared_ptr<SpeechState>& state, const std::shared_ptr<EventSink>& app,
                  AudioSource source, std::uint64_t id, std::uint32_t attempt,
                  bool* reportable_failure) {
  *reportable_failure = false;
  const Result<ServerAccess> access = state->api->server_access();
  if (!access) {
    *reportable_failure = true;
    return failure("not configured");
  }
  const std::string& token = access->token;
  const ConfigStore& config = state->api->config();

  // The address is read by the parser every other request goes through, and only its
  // reading is handed on, so the stream opens where a check of the address says it does.
  const std::optional<ParsedUrl> server = parse_http_url(access->base_url);
  if (!server || server->has_credentials()) {
    *reportable_failure = true;
    return failure(std::string(server ? kUrlWithCredentialsText : kInvalidUrlText));
  }
  std::string checked_base = server->serialize(false);
  while (!checked_base.empty() && checked_base.back() == '/') checked_base.pop_back();
  const std::string url = speech_stream_url(checked_base, resolve_speech_language(config));
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &error);
  if (!uri) {
    *reportable_failure = true;
    std::string text = error->message;
    g_error_free(error);
    return failure(text);
  }
  const std::string scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if ((scheme != "ws" && scheme != "wss") || !host || !*host) {
    g_uri_unref(uri);
    *reportable_failure = true;
    return failure("not a WebSocket URL: " + url);
  }

  auto link = std::make_shared<Link>();
  link->state = state;
  link->app = app;
  link->source = source;
  link->id = id;
  link->attempt = attempt;
  link->token = token;
  link->message = soup_message_new_from_uri("GET", uri);
  g_uri_unref(uri);
  soup_message_add_flags(link->message, SOUP_MESSAGE_NO_REDIRECT);
  const std::vector<std::string> terms = extract_key_terms(config);
  if (!terms.empty()) {
    soup_message_headers_replace(soup_message_get_request_headers(link->message),
                                 "x-vantrelo-keyterms",
                                 base64_encode(dump_compact(Json(terms))).c_str());
  }
  const bool offer = valid_header_value(token);
  link->cancel = g_cancellable_new();
  std::future<ConnectOutcome> opened = link->outcome.get_future();
  std::future<bool> ready = link->ready->get_future();

  Network::get().post([link, offer] {
    // Offering "bearer" and the token gives the header "bearer, <token>".
    const char* protocols[] = {"bearer", link->token.c_str(), nullptr};
    link->deadline = g_timeout_source_new(
        std::chrono::duration_cast<std::chrono::milliseconds>(SPEECH_CONNECT_TIMEOUT).count());
    g_source_set_callback(
        link->deadline,
        +[](gpointer p) -> gboolean {
          auto* l = static_cast<Link*>(p);
          l->timed_out = true;
          g_cancellable_cancel(l->cancel);
          return G_SOURCE_REMOVE;
        },
        link.get(), nullptr);
    g_source_attach(link->deadline, Network::get().context());
    soup_session_websocket_connect_async(Network::get().session(), link->message, nullptr,
                                         offer ? const_cast<char**>(protocols) : nullptr,
                                         G_PRIORITY_DEFAULT, link->cancel, on_connected,
                                         new std::shared_ptr<Link>(link));
  });
  link.reset();

  ConnectOutcome outcome = opened.get();
  switch (outcome.result) {
    case OpenResult::TimedOut:
      *reportable_failure = true;
      return failure(kStartFailed);
    case OpenResult::Refused:
      *reportable_failure = true;
      return failure(refusal_text(outcome.status));
    case OpenResult::Failed:
      emit_transcript(*app, source, id, {{"message", outcome.text}, {"type", "error"}});
      return failure(outcome.text);
    case OpenResult::Stopped:
      return failure("stopped");
    case OpenResult::Opened:
      break;
  }

  bool accepted = false;
  if (ready.wait_for(SPEECH_READY_TIMEOUT) == std::future_status::ready) {
    try {
      accepted = ready.get();
    } catch (const std::future_error&) {
      accepted = false;  // the reader went away without a word
    }
  }
  if (accepted) return Json{{"ok", true}, {"sessionId", id}};
  if (attempt == 0) stop_speech_session(*state, source, id);
  return failure(kStartFailed);
}

bool form_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

}  // namespace

SpeechServiceMessage read_speech_message(std::string_view bytes) {
  SpeechServiceMessage message;
  std::optional<Json> value = parse_reply_json(bytes);
  if (!value) return message;
  message.ready =
      value->is_object() && json_string(*value, "type") == std::optional<std::string>("ready");
  if (value->is_null()) *value = Json::object();
  if (!value->is_object()) return message;
  message.event = std::move(value);
  return message;
}

std::string speech_stream_url(std::string_view base_url, std::string_view language) {
  std::string url(base_url);
  if (std::size_t at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  url += "/v1/stt/stream";
  if (!language.empty()) {
    url += "?language=";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : language) {
      if (form_unreserved(c)) {
        url.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        url.push_back('+');
      } else {
        url.push_back('%');
        url.push_back(kHex[c >> 4]);
        url.push_back(kHex[c & 15]);
      }
    }
  }
  return url;
}

Json start_speech_stream(const std::shared_ptr<SpeechState>& state,
                         const std::shared_ptr<EventSink>& app, AudioSource source,
                         std::uint64_t id, std::uint32_t attempt) {
  bool reportable = false;
  return start_stream(state, app, source, id, attempt, &reportable);
}

Json run_speech_stream_start(const std::shared_ptr<SpeechState>& state,
                             const std::shared_ptr<EventSink>& app, const Json& source_arg) {
  const AudioSource source = speech_source_name(source_arg);
  stop_speech_streams(*state, source);
  const std::uint64_t id = next_speech_session_id(*state);
  set_current_speech_session(*state, source, id);
  return start_speech_stream(state, app, source, id, 0);
}

void send_speech_audio(SpeechState& state, const Json& source_arg, const Json& chunk) {
  const AudioSource source = speech_source_name(source_arg);
  const std::string text = chunk.is_string() ? chunk.get<std::string>() : std::string();
  std::optional<std::string> bytes = base64_decode(text);
  if (!bytes) return;
  std::lock_guard lock(state.sessions_lock);
  auto it = state.sessions.find(source);
  if (it == state.sessions.end()) return;
  it->second.sender.send({SpeechMessage::Kind::Binary, std::move(*bytes)});
}

}  // namespace vantrelo
