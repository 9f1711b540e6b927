#include "stt/speech_stream.hpp"

#include <libsoup/soup.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "api/api_client.hpp"
#include "glossary/key_terms.hpp"
#include "stt/language.hpp"
#include "stt/text_frames.hpp"
#include "util/base64.hpp"
#include "util/handoff.hpp"
#include "util/random.hpp"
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

 private:
  Network() {
    context_ = g_main_context_new();
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    std::thread([this, ready = std::move(ready)]() mutable {
      // Pushed first: the sockets' callbacks are dispatched on this context.
      g_main_context_push_thread_default(context_);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      ready.set_value();
      g_main_loop_run(loop);
    }).detach();
    started.wait();
  }

  GMainContext* context_ = nullptr;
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

  // The opening handshake, made by hand so that the server's bytes can pass the text-frame
  // filter before libsoup's WebSocket connection reads them.
  GUri* uri = nullptr;
  bool tls = false;
  std::string request;
  std::string accept;  // the Sec-WebSocket-Accept the server must answer
  std::string head;    // the server's answer, read up to its blank line
  char head_byte = 0;
  GSocketClient* client = nullptr;
  GSocketConnection* tcp = nullptr;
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
    if (uri) g_uri_unref(uri);
    if (tcp) g_object_unref(tcp);
    if (client) g_object_unref(client);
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
  if (auto* tcp =
          static_cast<GSocketConnection*>(g_object_get_data(G_OBJECT(conn), "vantrelo-tcp")))
    g_socket_close(g_socket_connection_get_socket(tcp), nullptr);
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

using LinkBox = std::shared_ptr<Link>;

LinkBox take_link(gpointer p) {
  LinkBox link(std::move(*static_cast<LinkBox*>(p)));
  delete static_cast<LinkBox*>(p);
  return link;
}

gpointer box(const LinkBox& link) { return new LinkBox(link); }

// Every way the opening handshake ends before the socket is set up: the deadline's own
// cancellation counts as the deadline, whatever error it caused.
void end_handshake(Link& link, ConnectOutcome outcome) {
  if (link.deadline) {
    g_source_destroy(link.deadline);
    g_source_unref(link.deadline);
    link.deadline = nullptr;
  }
  if (link.timed_out) outcome = ConnectOutcome{OpenResult::TimedOut, 0, {}};
  if (link.tcp) {
    g_io_stream_close(G_IO_STREAM(link.tcp), nullptr, nullptr);
    g_object_unref(link.tcp);
    link.tcp = nullptr;
  }
  link.outcome.set_value(std::move(outcome));
}

void fail_handshake(Link& link, std::string text) {
  end_handshake(link, ConnectOutcome{OpenResult::Failed, 0, std::move(text)});
}

void fail_handshake(Link& link, GError* error) {
  std::string text = error ? error->message : "WebSocket connection failed";
  if (error) g_error_free(error);
  fail_handshake(link, std::move(text));
}

std::string websocket_accept(const std::string& key) {
  const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  guint8 digest[20];
  gsize length = sizeof digest;
  GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, reinterpret_cast<const guchar*>(magic.data()),
                    static_cast<gssize>(magic.size()));
  g_checksum_get_digest(sha1, digest, &length);
  g_checksum_free(sha1);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The socket the server's answer was read on closes with the WebSocket connection over it.
void release_tcp(gpointer p) {
  auto* tcp = static_cast<GSocketConnection*>(p);
  g_socket_close(g_socket_connection_get_socket(tcp), nullptr);
  g_object_unref(tcp);
}

void set_up_socket(const LinkBox& link, const std::string& protocol);

void on_head_read(GObject* stream, GAsyncResult* result, gpointer p);

void read_head_byte(const LinkBox& link) {
  // One byte at a time: nothing past the blank line may be taken from the socket, since the
  // server's first frames may follow at once.
  g_input_stream_read_async(g_io_stream_get_input_stream(G_IO_STREAM(link->tcp)), &link->head_byte,
                            1, G_PRIORITY_DEFAULT, link->cancel, on_head_read, box(link));
}

void check_answer(const LinkBox& link) {
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  guint status = 0;
  const bool parsed = soup_headers_parse_response(
      link->head.data(), static_cast<int>(link->head.size()), headers, nullptr, &status, nullptr);
  std::string protocol;
  std::string problem;
  if (!parsed) {
    problem = "The server's answer to the WebSocket handshake could not be read";
  } else if (status != SOUP_STATUS_SWITCHING_PROTOCOLS) {
    soup_message_headers_unref(headers);
    end_handshake(*link, ConnectOutcome{OpenResult::Refused, status, {}});
    return;
  } else if (!soup_message_headers_header_equals(headers, "Upgrade", "websocket") ||
             !soup_message_headers_header_contains(headers, "Connection", "upgrade") ||
             g_strcmp0(soup_message_headers_get_one(headers, "Sec-WebSocket-Accept"),
                       link->accept.c_str()) != 0) {
    problem = "The server did not accept the WebSocket handshake";
  } else if (soup_message_headers_get_one(headers, "Sec-WebSocket-Extensions")) {
    problem = "The server answered with a WebSocket extension that was not offered";
  } else if (const char* chosen = soup_message_headers_get_one(headers, "Sec-WebSocket-Protocol");
             !offered_protocol(chosen, link->token)) {
    problem = "Server did not accept the offered WebSocket protocol";
  } else {
    protocol = chosen;
  }
  soup_message_headers_unref(headers);
  if (!problem.empty()) {
    fail_handshake(*link, problem);
    return;
  }
  if (link->deadline) {
    g_source_destroy(link->deadline);
    g_source_unref(link->deadline);
    link->deadline = nullptr;
  }
  set_up_socket(link, protocol);
}

void on_head_read(GObject* stream, GAsyncResult* result, gpointer p) {
  LinkBox link = take_link(p);
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, &error);
  if (n < 0 || link->timed_out) {
    fail_handshake(*link, error);
    return;
  }
  if (n == 0) {
    fail_handshake(*link, "The server closed the connection during the WebSocket handshake");
    return;
  }
  link->head.push_back(link->head_byte);
  if (link->head.size() >= 4 && link->head.compare(link->head.size() - 4, 4, "\r\n\r\n") == 0) {
    check_answer(link);
  } else if (link->head.size() > 64 * 1024) {
    fail_handshake(*link, "The server's answer to the WebSocket handshake is too long");
  } else {
    read_head_byte(link);
  }
}

void on_request_written(GObject* stream, GAsyncResult* result, gpointer p) {
  LinkBox link = take_link(p);
  GError* error = nullptr;
  if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(stream), result, nullptr, &error) ||
      link->timed_out) {
    fail_handshake(*link, error);
    return;
  }
  read_head_byte(link);
}

void on_tcp_connected(GObject* client, GAsyncResult* result, gpointer p) {
  LinkBox link = take_link(p);
  GError* error = nullptr;
  link->tcp = g_socket_client_connect_finish(G_SOCKET_CLIENT(client), result, &error);
  if (!link->tcp || link->timed_out) {
    fail_handshake(*link, error);
    return;
  }
  g_output_stream_write_all_async(g_io_stream_get_output_stream(G_IO_STREAM(link->tcp)),
                                  link->request.data(), link->request.size(), G_PRIORITY_DEFAULT,
                                  link->cancel, on_request_written, box(link));
}

// Network thread: the opening handshake of RFC 6455 with exactly the request's own headers.
void open_socket(const LinkBox& link, bool offer, const std::string& key_terms) {
  const char* host = g_uri_get_host(link->uri);
  const int port = g_uri_get_port(link->uri);
  const int default_port = link->tls ? 443 : 80;
  std::string authority = std::strchr(host, ':') ? "[" + std::string(host) + "]" : host;
  if (port > 0 && port != default_port) authority += ":" + std::to_string(port);
  std::string target = g_uri_get_path(link->uri);
  if (target.empty()) target = "/";
  if (const char* query = g_uri_get_query(link->uri)) target += "?" + std::string(query);
  const std::string key = base64_encode(random_bytes(16));
  link->accept = websocket_accept(key);
  link->request = "GET " + target + " HTTP/1.1\r\nHost: " + authority +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                  "\r\nSec-WebSocket-Version: 13\r\n";
  // Offering "bearer" and the token gives the header "bearer, <token>".
  if (offer) link->request += "Sec-WebSocket-Protocol: bearer, " + link->token + "\r\n";
  if (!key_terms.empty()) link->request += "x-vantrelo-keyterms: " + key_terms + "\r\n";
  link->request += "\r\n";

  // The connection is made for the http(s) form of the address, so proxies are looked up as
  // for every other request to the back end.
  char* http_uri = g_uri_join(G_URI_FLAGS_NONE, link->tls ? "https" : "http", nullptr, host, port,
                              "", nullptr, nullptr);
  GSocketConnectable* address = g_network_address_parse_uri(http_uri, default_port, nullptr);
  g_free(http_uri);
  if (!address) {
    fail_handshake(*link, "not a WebSocket URL");
    return;
  }
  link->client = g_socket_client_new();
  g_socket_client_set_tls(link->client, link->tls);
  g_socket_client_connect_async(link->client, address, link->cancel, on_tcp_connected, box(link));
  g_object_unref(address);
}

void set_up_socket(const LinkBox& link, const std::string& protocol) {
  ConnectOutcome outcome;
  if (!is_current_speech_session(*link->state, link->source, link->id)) {
    end_handshake(*link, ConnectOutcome{OpenResult::Stopped, 0, {}});
    return;
  }
  GConverter* converter = new_text_frame_converter();
  GInputStream* in =
      g_converter_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(link->tcp)), converter);
  GIOStream* io = g_simple_io_stream_new(in, g_io_stream_get_output_stream(G_IO_STREAM(link->tcp)));
  SoupWebsocketConnection* conn = soup_websocket_connection_new(
      io, link->uri, SOUP_WEBSOCKET_CONNECTION_CLIENT, nullptr, protocol.c_str(), nullptr);
  g_object_unref(io);
  g_object_unref(in);
  g_object_unref(converter);
  g_object_set_data_full(G_OBJECT(conn), "vantrelo-tcp", link->tcp, release_tcp);
  link->tcp = nullptr;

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
  link->uri = uri;
  link->tls = scheme == "wss";
  const std::vector<std::string> terms = extract_key_terms(config);
  std::string key_terms = terms.empty() ? std::string() : base64_encode(dump_compact(Json(terms)));
  const bool offer = valid_header_value(token);
  link->cancel = g_cancellable_new();
  std::future<ConnectOutcome> opened = link->outcome.get_future();
  std::future<bool> ready = link->ready->get_future();

  Network::get().post([link, offer, key_terms = std::move(key_terms)] {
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
    open_socket(link, offer, key_terms);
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
