#pragma once
// State of realtime speech-to-text: at most one WebSocket session per audio source, and the
// session ids that decide which session of a source is current.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_source.hpp"

namespace vantrelo {

class ApiClient;
class ConfigStore;
class TokenStore;

// One outgoing WebSocket message of a session.
struct SpeechMessage {
  enum class Kind { Binary, Text, Close };
  Kind kind = Kind::Binary;
  std::string data;  // bytes of a binary message, UTF-8 of a text message
};

// Unbounded first-in-first-out queue between the senders of a session and its writer.
class SpeechQueue {
 public:
  // Queues a message; dropped once the writer has ended. Never waits.
  void push(SpeechMessage message);
  // No more messages will come (the sending side is gone).
  void end();
  // Taken by the writer: the next message, or nullopt when the queue is ended and drained or
  // nothing is queued yet (`ended()` tells which).
  std::optional<SpeechMessage> try_pop();
  bool ended();
  // The writer has stopped; later pushes are dropped.
  void close_receiver();
  // Called (outside the lock) after every push and on end, to wake the writer.
  void set_waker(std::function<void()> waker);

 private:
  std::mutex mutex_;
  std::deque<SpeechMessage> messages_;
  bool ended_ = false;
  bool receiver_closed_ = false;
  std::function<void()> waker_;
};

// The sending side of a session's queue; destroying it ends the queue, which ends the writer.
class SpeechSender {
 public:
  explicit SpeechSender(std::shared_ptr<SpeechQueue> queue) : queue_(std::move(queue)) {}
  ~SpeechSender() {
    if (queue_) queue_->end();
  }
  SpeechSender(SpeechSender&& other) noexcept = default;
  SpeechSender& operator=(SpeechSender&& other) noexcept {
    if (this != &other) {
      if (queue_) queue_->end();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  SpeechSender(const SpeechSender&) = delete;
  SpeechSender& operator=(const SpeechSender&) = delete;

  void send(SpeechMessage message) { queue_->push(std::move(message)); }

 private:
  std::shared_ptr<SpeechQueue> queue_;
};

struct SpeechSession {
  SpeechSender sender;
  std::uint64_t id = 0;
};

// One per process, shared by the channel handlers and every session task. Each lock is held
// for one map or counter operation only, never across a wait and never two at once.
struct SpeechState {
  // The back end as speech reaches it: the base URL and the token read afresh for every
  // request, over a plain HTTP client (no timeout of its own, no product user agent) for clip
  // transcription and the realtime probe; the socket of a session does not use that client.
  std::shared_ptr<ApiClient> api;

  std::mutex sessions_lock;
  std::map<AudioSource, SpeechSession> sessions;

  std::mutex current_lock;
  std::map<AudioSource, std::uint64_t> current_ids;

  std::mutex next_id_lock;
  std::uint64_t next_id = 0;
};

std::shared_ptr<SpeechState> create_speech_state(std::shared_ptr<ConfigStore> config,
                                                 std::shared_ptr<TokenStore> token);

// Increments the counter and returns its new value (the first id is 1).
std::uint64_t next_speech_session_id(SpeechState& state);
// Records `id` as the current session of `source`.
void set_current_speech_session(SpeechState& state, AudioSource source, std::uint64_t id);
bool is_current_speech_session(SpeechState& state, AudioSource source, std::uint64_t id);

// Ends the session of `source`: forgets the current id, takes the session out and queues
// {"type":"CloseStream"} and a close frame. Given an `id`, only that session is ended: a newer
// start of the source is left alone. Never fails, never waits; safe from any thread.
void stop_speech_session(SpeechState& state, AudioSource source,
                         std::optional<std::uint64_t> id = std::nullopt);

// The same for `source`, or for "system" then "mic" when none is given.
void stop_speech_streams(SpeechState& state, std::optional<AudioSource> source);

}  // namespace vantrelo
