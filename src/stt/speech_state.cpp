/*
 * Passes outgoing speech messages from their senders to a session's writer, and keeps the maps
 * that tell which session of a source is live. A push stores the message under the queue's mutex
 * and then calls the waker, after which the writer drains the queue with try_pop. Whether a
 * session is current depends on its id alone, so a stop erases that id before it queues the
 * closing messages.
 */
#include "stt/speech_state.hpp"

#include "api/api_client.hpp"
#include "api/http.hpp"
#include "util/json.hpp"

namespace vantrelo {

void SpeechQueue::push(SpeechMessage message) {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_ || ended_) return;
    messages_.push_back(std::move(message));
    // Copied here and called after the unlock: the mutex is not recursive, so a waker that came
    // back into the queue would deadlock.
    waker = waker_;
  }
  if (waker) waker();
}

void SpeechQueue::end() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    waker = waker_;
  }
  if (waker) waker();
}

std::optional<SpeechMessage> SpeechQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (messages_.empty()) return std::nullopt;
  SpeechMessage m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

bool SpeechQueue::ended() {
  std::lock_guard lock(mutex_);
  // Messages queued before end() still count, so the writer sends them before it sees the end.
  return ended_ && messages_.empty();
}

void SpeechQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  messages_.clear();
  waker_ = nullptr;
}

void SpeechQueue::set_waker(std::function<void()> waker) {
  bool pending;
  {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    // Anything pushed before the waker was set woke nobody, so the new waker is called at once for
    // it.
    pending = !messages_.empty() || ended_;
  }
  if (pending && waker) waker();
}

std::shared_ptr<SpeechState> create_speech_state(std::shared_ptr<ConfigStore> config,
                                                 std::shared_ptr<TokenStore> token) {
  auto state = std::make_shared<SpeechState>();
  HttpClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(0);  // the transport's own default
  state->api = std::make_shared<ApiClient>(std::make_shared<HttpClient>(options), std::move(config),
                                           std::move(token));
  return state;
}

std::uint64_t next_speech_session_id(SpeechState& state) {
  std::lock_guard lock(state.next_id_lock);
  return ++state.next_id;
}

void set_current_speech_session(SpeechState& state, AudioSource source, std::uint64_t id) {
  std::lock_guard lock(state.current_lock);
  state.current_ids[source] = id;
}

bool is_current_speech_session(SpeechState& state, AudioSource source, std::uint64_t id) {
  std::lock_guard lock(state.current_lock);
  auto it = state.current_ids.find(source);
  return it != state.current_ids.end() && it->second == id;
}

void stop_speech_session(SpeechState& state, AudioSource source, std::optional<std::uint64_t> id) {
  {
    std::lock_guard lock(state.current_lock);
    auto it = state.current_ids.find(source);
    // With id 3 given while 4 is current, the entry stays. Erasing before the session lookup lets
    // a start that stores its session later see that it was stopped.
    if (it != state.current_ids.end() && (!id || it->second == *id)) state.current_ids.erase(it);
  }
  std::lock_guard lock(state.sessions_lock);
  auto it = state.sessions.find(source);
  if (it == state.sessions.end() || (id && it->second.id != *id)) return;
  // Moved out before the erase, which would otherwise end the queue and make push drop both
  // closing messages.
  SpeechSender sender = std::move(it->second.sender);
  state.sessions.erase(it);
  sender.send({SpeechMessage::Kind::Text, dump_compact(Json{{"type", "CloseStream"}})});
  sender.send({SpeechMessage::Kind::Close, {}});
  // Leaving this scope drops the sender, which ends the queue: the writer sends both and stops.
}

void stop_speech_streams(SpeechState& state, std::optional<AudioSource> source) {
  if (source) {
    stop_speech_session(state, *source);
    return;
  }
  stop_speech_session(state, AudioSource::System);
  stop_speech_session(state, AudioSource::Mic);
}

}  // namespace vantrelo
