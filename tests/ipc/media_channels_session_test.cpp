// The speech, audio and capture channels through the dispatcher, with real stores, a fake back
// end on 127.0.0.1, the session's PulseAudio and Xvfb, and a recorder in place of the windows.
// What a clip's transcription and the realtime probe send and read is tested in tests/stt.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>

#include "api/api_client.hpp"
#include "api/http.hpp"
#include "app/app_state.hpp"
#include "capture/source.hpp"
#include "config/config_store.hpp"
#include "ipc/channel_table.hpp"
#include "ipc/dispatch.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"
#include "stt/speech_state.hpp"
#include "stt/speech_stream.hpp"
#include "support/event_recorder.hpp"
#include "support/speech_backend.hpp"
#include "token/token_store.hpp"
#include "util/base64.hpp"

namespace vantrelo {

// The tests hand JSON arguments to the media channels and compare three things: the reply, the
// requests that reached the fake back end, and the events pushed to the sink. MediaChannels ties
// the stores of its base class into one AppState and fills a channel table, and call() dispatches
// through both. The test of call order goes through handle_invoke instead, which needs the state
// registered first. Captures and speech streams live on in the AppState between calls, so the
// tests look at them under that state's locks and TearDown stops them.
void add_media_channels(ChannelTable& table);

namespace {

using testing::f32_bytes;
using testing::Reply;

// The dash is written as its three UTF-8 bytes. A hex escape runs on as long as hex digits follow,
// so the space after \x94 is what ends it.
const std::string kNotConfigured =
    "Server not configured \xE2\x80\x94 open Setup and enter the server URL and token.";

// Records pushes; what the tests read leaves out the audio blocks of running captures.
class RecordingSink : public testing::EventRecorder {
 public:
  // Loopback blocks arrive whenever a running capture has sound, so leaving them in would make
  // exact counts depend on timing. The result is a copy that later pushes do not change.
  std::vector<testing::RecordedEvent> pushed() const {
    std::vector<testing::RecordedEvent> out;
    for (auto& p : events())
      if (p.event != "vantrelo:loopbackPcm") out.push_back(p);
    return out;
  }
};

// The AppState holds the same config, token and speech objects as the fixture, so a test that sets
// a token or a setting directly changes what the next channel call sees.
class MediaChannels : public testing::SpeechBackendTest {
 protected:
  void SetUp() override {
    testing::SpeechBackendTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function. Without this check the lines
    // below would go on with stores that may not have been made.
    if (HasFatalFailure()) return;
    app = std::make_shared<AppState>();
    app->config = config;
    app->token = token;
    app->speech = speech;
    app->events = sink;
    add_media_channels(table);
  }
  // Runs even when an ASSERT ended the test early. It is needed after a test that passes, too: the
  // call-order test ends with a microphone capture still running.
  void TearDown() override {
    stop_audio_capture(app->audio, std::nullopt);
    stop_speech_streams(*app->speech, std::nullopt);
  }

  // A channel that refuses or fails still dispatches well and says so inside its JSON, so an error
  // result here means that the dispatch itself failed. The test then goes on with null instead of
  // reading a value that is not there.
  Json call(const std::string& channel, Json args = Json::array()) {
    auto r = dispatch_channel(table, app.get(), "overlay", channel, std::move(args));
    EXPECT_TRUE(r.ok()) << channel << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json();
  }

  // Kept under its own type, not just as the AppState's events, so that tests can reach pushed().
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<AppState> app;
  ChannelTable table;
};

// The page's arguments are checked before anything is sent; the reply carries the clip's text
// or the error of its transcription.
TEST_F(MediaChannels, TranscribeChecksTheArgumentsAndShapesTheReply) {
  // Two floats are 8 bytes, a whole number of 4-byte samples, so this clip passes the checks on
  // format, encoding and length, and a refusal must come from the other fields or the token.
  const std::string good = base64_encode(f32_bytes({0.1f, 0.2f}));
  struct Case {
    const char* name;
    Json payload;
    bool with_token;
    std::string error;
  } cases[] = {
      {"wav mime type",
       {{"audioDataBase64", good}, {"mimeType", "audio/wav"}},
       true,
       "Unsupported audio format \"audio/wav\" \xE2\x80\x94 expected Float32 PCM"},
      {"bad base64",
       {{"audioDataBase64", "@@@="}, {"mimeType", "audio/pcm-f32"}},
       true,
       "Invalid base64 in the audio data"},
      {"missing audio",
       {{"mimeType", ""}},
       true,
       "Audio buffer is empty or shorter than one sample"},
      {"no token", {{"audioDataBase64", good}}, false, kNotConfigured},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in each round, so a case does not depend on what the one before it left. An empty string
    // takes the token away.
    token->set_token(c.with_token ? "tok-1" : "");
    const Json reply = call("vantrelo:transcribeAudio", Json::array({c.payload}));
    EXPECT_EQ(reply, (Json{{"error", c.error}, {"success", false}}));
  }
  // Read before any reply is set up below, so it covers just the four refused cases.
  EXPECT_EQ(backend.request_count(), 0u);

  // The last case took the token away, and the calls from here on have to reach the back end.
  token->set_token("tok-1");
  backend.on("POST", "/v1/transcribe", Reply::json(400, {{"error", "bad audio"}}));
  EXPECT_EQ(call("vantrelo:transcribeAudio", Json::array({{{"audioDataBase64", good}}})),
            (Json{{"error", "bad audio"}, {"success", false}}));
  // Set again for the same method and path, this reply takes the place of the 400 above.
  backend.on(
      "POST", "/v1/transcribe",
      Reply::json(200,
                  {{"text", "  hello there \n"}, {"engine", "whisper"}, {"providerId", "p-7"}}));
  EXPECT_EQ(call("vantrelo:transcribeAudio",
                 Json::array({{{"audioDataBase64", good}, {"mimeType", "audio/pcm-f32"}}})),
            (Json{{"success", true},
                  {"text", "hello there"},
                  {"engine", "whisper"},
                  {"providerId", "p-7"}}));
  EXPECT_TRUE(sink->pushed().empty());  // no autoReply, no push
  // Index 0 is the request that got the 400, so index 1 is this one. Without autoReply the source
  // sent is "upload"; the call with autoReply below sends "clip".
  EXPECT_EQ(backend.requests_to("/v1/transcribe").at(1).json().value()["source"], "upload");

  // This reply names neither engine nor provider, so the expected values below are the defaults:
  // "local" and null. The text is trimmed both in the reply and in the push.
  backend.on("POST", "/v1/transcribe", Reply::json(200, {{"text", " next question "}}));
  EXPECT_EQ(call("vantrelo:transcribeAudio",
                 Json::array({{{"audioDataBase64", good}, {"autoReply", true}}})),
            (Json{{"success", true},
                  {"text", "next question"},
                  {"engine", "local"},
                  {"providerId", nullptr}}));
  auto pushed = sink->pushed();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].window, "overlay");
  EXPECT_EQ(pushed[0].event, "vantrelo:transcription");
  EXPECT_EQ(pushed[0].payload, Json("next question"));
  EXPECT_EQ(backend.requests_to("/v1/transcribe").at(2).json().value()["source"], "clip");
}

TEST_F(MediaChannels, SttRealtimeInfoShapesTheReply) {
  // Writes the language setting first and then asks, so each check below pairs one setting with
  // one reply.
  const auto info = [&](const char* language_setting) {
    set_config_value(*config, "language", language_setting);
    return call("vantrelo:sttRealtimeInfo");
  };
  EXPECT_EQ(info("auto"), (Json{{"enabled", false}}));  // no token, nothing offered
  token->set_token("tok-1");
  backend.on("GET", "/v1/stt/realtime",
             Reply::json(200, {{"enabled", true}, {"model", "rt-2"}, {"language", "fr"}}));
  EXPECT_EQ(info("auto"), (Json{{"enabled", true}, {"model", "rt-2"}, {"language", "fr"}}));
  // The back end still offers realtime here. The language setting alone turns the answer into
  // clipOnly, without a model or language.
  EXPECT_EQ(info("jv"), (Json{{"enabled", false}, {"clipOnly", true}}));
  // A 200 whose body is not JSON counts as not enabled, but unlike the answer without a token it
  // carries model and language as null.
  backend.on("GET", "/v1/stt/realtime", Reply::text(200, "ok"));
  EXPECT_EQ(info("auto"), (Json{{"enabled", false}, {"model", nullptr}, {"language", nullptr}}));
}

TEST_F(MediaChannels, LoopbackStartAndStop) {
  // Three starts leave two captures: "mic" starts one, the object names the system source, and
  // "anything" falls to the system source as well, which already runs.
  for (const Json& arg : {Json("mic"), Json{{"source", "system"}}, Json("anything")}) {
    SCOPED_TRACE(arg.dump());
    EXPECT_EQ(call("vantrelo:loopbackStart", Json::array({arg})),
              (Json{{"ok", true}, {"sampleRate", 16000}}));
  }
  {
    // Held for this block only. The next call changes the same map, and waiting for a lock that
    // this same thread still holds would hang the test.
    std::lock_guard lock(app->audio.lock);
    EXPECT_EQ(app->audio.captures.size(), 2u);  // one per source
  }
  EXPECT_EQ(call("vantrelo:loopbackStop", Json::array({"mic"})), Json());
  {
    std::lock_guard lock(app->audio.lock);
    EXPECT_EQ(app->audio.captures.count(AudioSource::Mic), 0u);
    EXPECT_EQ(app->audio.captures.count(AudioSource::System), 1u);
  }
  EXPECT_EQ(call("vantrelo:loopbackStop", Json::array({Json{{"source", "system"}}})), Json());
  EXPECT_EQ(call("vantrelo:loopbackStop", Json::array({"system"})), Json());  // nothing runs
  // This guard may last to the end of the body, because TearDown, which stops captures, runs after
  // it is released.
  std::lock_guard lock(app->audio.lock);
  EXPECT_TRUE(app->audio.captures.empty());
}

// Gives 0 for a source that never started. The ids start at 1, so 0 cannot be taken for one. The
// lookup uses find, which adds no entry to the map.
std::uint64_t current_id(SpeechState& speech, AudioSource source) {
  std::lock_guard lock(speech.current_lock);
  auto it = speech.current_ids.find(source);
  return it == speech.current_ids.end() ? 0 : it->second;
}

TEST_F(MediaChannels, SpeechStreamsAreNumberedFedAndStopped) {
  // Without a token nothing connects, but the session still takes its number.
  EXPECT_EQ(call("vantrelo:sttStreamStart", Json::array({"mic"})),
            (Json{{"error", "not configured"}, {"ok", false}}));
  // The refused start used up 1. One counter serves both sources, so the next starts get 2 (mic),
  // 3 (system) and 4 (mic).
  EXPECT_EQ(current_id(*app->speech, AudioSource::Mic), 1u);

  token->set_token("tok-1");
  // The server's side of the streams opened below: it sends the ready message as soon as a
  // connection opens.
  testing::WsScript ready;
  ready.protocols = {"bearer"};
  ready.on_open = [](testing::WsSession& s) { s.send_text(R"({"type":"ready"})"); };
  backend.on_websocket("/v1/stt/stream", ready);

  EXPECT_EQ(call("vantrelo:sttStreamStart", Json::array({"mic"})),
            (Json{{"ok", true}, {"sessionId", 2}}));
  EXPECT_EQ(current_id(*app->speech, AudioSource::Mic), 2u);
  // Anything but the exact string "mic" is the system audio.
  EXPECT_EQ(call("vantrelo:sttStreamStart", Json::array({"Mic"})),
            (Json{{"ok", true}, {"sessionId", 3}}));
  EXPECT_EQ(current_id(*app->speech, AudioSource::System), 3u);
  // Connections are counted from 1 in the order they arrive. The refused start made none, so 1 is
  // the microphone of session 2 and 2 is the system audio of session 3.
  auto mic = backend.wait_for_websocket(1);
  auto system = backend.wait_for_websocket(2);
  ASSERT_TRUE(mic && system);

  // None of the bytes is zero, because a literal turned into a string would end there.
  EXPECT_EQ(call("vantrelo:sttStreamSend", Json::array({"mic", base64_encode("\x01\x02\x03\x04")})),
            Json());
  EXPECT_EQ(call("vantrelo:sttStreamSend", Json::array({{{"source", "mic"}}, base64_encode("ab")})),
            Json());  // not the string "mic": system
  // This chunk is dropped, yet the reply is the same null. Of the three microphone sends only two
  // become messages, which with the close makes the 3 counted below.
  EXPECT_EQ(call("vantrelo:sttStreamSend", Json::array({"mic", "not base64"})), Json());
  EXPECT_EQ(call("vantrelo:sttStreamSend", Json::array({"mic"})), Json());  // no chunk
  ASSERT_TRUE(mic->wait_for_messages(1));
  ASSERT_TRUE(system->wait_for_messages(1));

  // A new start of a source replaces its stream: the old one is asked to close.
  EXPECT_EQ(call("vantrelo:sttStreamStart", Json::array({"mic"})),
            (Json{{"ok", true}, {"sessionId", 4}}));
  EXPECT_EQ(current_id(*app->speech, AudioSource::Mic), 4u);
  // The third connection belongs to session 4, since session 1 never connected.
  auto mic2 = backend.wait_for_websocket(3);
  ASSERT_TRUE(mic2);
  // Null is not the string "mic", so this ends the system stream and must leave the new microphone
  // stream open.
  EXPECT_EQ(call("vantrelo:sttStreamStop", Json::array({nullptr})), Json());  // system
  ASSERT_TRUE(mic->wait_closed());
  ASSERT_TRUE(system->wait_closed());
  EXPECT_FALSE(mic2->closed());

  // Binary chunks in order (a missing chunk is empty text: an empty message), then the close.
  auto first = mic->messages();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(first[0].binary);
  EXPECT_EQ(first[0].data, "\x01\x02\x03\x04");
  EXPECT_TRUE(first[1].binary);
  EXPECT_EQ(first[1].data, "");
  EXPECT_FALSE(first[2].binary);
  EXPECT_EQ(first[2].data, R"({"type":"CloseStream"})");
  auto sys = system->messages();
  ASSERT_EQ(sys.size(), 2u);
  EXPECT_EQ(sys[0].data, "ab");
  EXPECT_EQ(sys[1].data, R"({"type":"CloseStream"})");

  EXPECT_EQ(call("vantrelo:sttStreamStop", Json::array({"mic"})), Json());
  ASSERT_TRUE(mic2->wait_closed());
  // Streams that were replaced or stopped must also be gone from the map, not just closed on the
  // wire.
  std::lock_guard lock(app->speech->sessions_lock);
  EXPECT_TRUE(app->speech->sessions.empty());
}

// Calls as the page makes them, through the program's command handler: a burst of one
// source's calls, nothing waited for in between.
TEST_F(MediaChannels, OneSourcesSpeechAndAudioCallsRunInTheOrderSent) {
  // handle_invoke is given no state, unlike dispatch_channel, so the state has to be registered
  // before the first send.
  register_app_state(app);
  token->set_token("tok-1");
  testing::WsScript ready;
  ready.protocols = {"bearer"};
  ready.on_open = [](testing::WsSession& s) { s.send_text(R"({"type":"ready"})"); };
  backend.on_websocket("/v1/stt/stream", ready);

  // Replies may come back on other threads, so the callback only counts them, in an atomic.
  std::atomic<int> sent{0}, answered{0};
  auto send = [&](const char* channel, Json args) {
    shell::Invocation call;
    call.command = "ipc";
    call.label = "overlay";
    call.message = Json{{"channel", channel}, {"args", std::move(args)}};
    call.reply = [&](Result<Json>) { ++answered; };
    ++sent;
    ASSERT_TRUE(handle_invoke(call));
  };
  // Puts the index into the four bytes of one sample, so a lost or swapped chunk can be told by
  // its value. On a little-endian machine chunk 1 is 01 00 00 00.
  auto chunk = [](int i) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &i, 4);
    return base64_encode(bytes);
  };
  // The chunks sent right after the start reach the stream it opens, in order.
  constexpr int kChunks = 200;
  send("vantrelo:sttStreamStart", Json::array({"mic"}));
  for (int i = 0; i < kChunks; ++i) send("vantrelo:sttStreamSend", Json::array({"mic", chunk(i)}));
  auto stream = backend.wait_for_websocket(1, testing::Millis(30000));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->wait_for_messages(kChunks, testing::Millis(30000)))
      << stream->messages().size();
  auto got = stream->messages();
  for (int i = 0; i < kChunks; ++i) {
    ASSERT_TRUE(got[i].binary);
    // Encoding what arrived again allows a direct comparison with what was sent, and a failure
    // prints readable text.
    EXPECT_EQ(base64_encode(got[i].data), chunk(i)) << "chunk " << i;
  }

  // A stop is never overtaken by the start sent after it: the last start's capture runs.
  for (int round = 0; round < 4; ++round) {
    // The start names its source in an object and the stop in a plain string. Both forms have to
    // count as the same source for their order to hold.
    send("vantrelo:loopbackStart", Json::array({Json{{"source", "mic"}}}));
    send("vantrelo:loopbackStop", Json::array({"mic"}));
  }
  send("vantrelo:loopbackStart", Json::array({"mic"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The callbacks write to locals of this test, so it waits for the last reply. The deadline turns
  // a lost reply into a failure instead of a hang.
  while (answered < sent && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(answered, sent);
  std::lock_guard lock(app->audio.lock);
  // Nine audio calls were sent, the last of them a start. Had a stop run after it, the count would
  // be 0.
  EXPECT_EQ(app->audio.captures.count(AudioSource::Mic), 1u);
}

// The session's Xvfb resets itself whenever its last client leaves, and refuses connections
// meanwhile: a client of our own keeps it up while captures come and go.
class KeepDisplay {
 public:
  // A null display name makes XCB read DISPLAY. xcb_connect gives back an object even when it
  // cannot connect, so the destructor can disconnect in either case.
  KeepDisplay() : conn_(xcb_connect(nullptr, nullptr)) {}
  ~KeepDisplay() { xcb_disconnect(conn_); }

 private:
  xcb_connection_t* conn_;
};

// Screenshots of the session's display (read only: other tests may share it).
TEST_F(MediaChannels, CaptureScreenPushesThePictureAndRepliesWithoutIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  KeepDisplay keep;
  struct Case {
    const char* name;
    Json args;
    bool cropped;
    const char* mime;
    // 0 stands for a picture of the whole screen, whose size depends on the display. Such a case
    // only checks that the picture is not empty.
    int width, height;
  } cases[] = {
      {"region", Json::array({{{"region", {{"x", 10}, {"y", 20}, {"w", 30}, {"h", 40}}}}}), true,
       "image/png", 30, 40},
      {"no argument", Json::array(), false, "image/jpeg", 0, 0},
      {"null", Json::array({nullptr}), false, "image/jpeg", 0, 0},
      {"region with w 0", Json::array({{{"region", {{"x", 0}, {"y", 0}, {"w", 0}, {"h", 5}}}}}),
       false, "image/jpeg", 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the recorder, so the count of 1 below is this case's push alone.
    sink->take();
    const Json reply = call("vantrelo:captureScreen", c.args);
    EXPECT_EQ(reply, (Json{{"cropped", c.cropped}, {"mimeType", c.mime}, {"success", true}}));
    auto pushed = sink->pushed();
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].window, "overlay");
    EXPECT_EQ(pushed[0].event, "vantrelo:screenshotResult");
    const Json& p = pushed[0].payload;
    EXPECT_EQ(p["cropped"], c.cropped);
    EXPECT_EQ(p["mimeType"], c.mime);
    auto bytes = base64_decode(p["base64"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    // Decoding the picture shows that the pushed text is a real image, and gives the size to hold
    // against the region asked for.
    auto img = capture::decode_image_bytes(*bytes);
    ASSERT_TRUE(img.ok());
    if (c.width) {
      EXPECT_EQ(img->width, c.width);
      EXPECT_EQ(img->height, c.height);
    } else {
      EXPECT_GT(img->width, 0);
    }
  }
}

TEST_F(MediaChannels, PrivacyCheckRepliesWithThePicture) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  KeepDisplay keep;
  const Json reply = call("vantrelo:privacyCheck");
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["mimeType"], "image/jpeg");
  EXPECT_FALSE(reply.contains("cropped"));
  // With the three members read in this test, a size of 3 leaves no room for another one.
  EXPECT_EQ(reply.size(), 3u);
  auto bytes = base64_decode(reply["base64"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  // JPEG data begins with these three bytes.
  EXPECT_EQ(bytes->compare(0, 3, "\xFF\xD8\xFF"), 0);
  EXPECT_TRUE(sink->pushed().empty());
}

TEST_F(MediaChannels, FailedCapturePushesNothing) {
  // Copied into a string at once, because the setenv below may make the pointer from getenv
  // invalid.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", ":none", 1);
  const Json failed{{"error", "Cannot open display :none"}, {"success", false}};
  EXPECT_EQ(call("vantrelo:captureScreen", Json::array({{{"region", {{"x", 0}}}}})), failed);
  EXPECT_EQ(call("vantrelo:privacyCheck"), failed);
  // The environment belongs to the whole process, so later tests need the old value back, or no
  // value if there was none.
  if (display.empty())
    unsetenv("DISPLAY");
  else
    setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(sink->pushed().empty());
}

}  // namespace
}  // namespace vantrelo
