// A clip's transcription and the realtime probe, with real stores and a fake back end on
// 127.0.0.1.
#include "stt/speech_requests.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "api/api_client.hpp"
#include "support/event_recorder.hpp"
#include "support/speech_backend.hpp"
#include "util/base64.hpp"

namespace vantrelo {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of the
// type and outside the unnamed one. The text is dumped as JSON so that stray blanks and line
// breaks show up in a failure message.
void PrintTo(const ClipTranscription& c, std::ostream* os) {
  *os << "{text: " << Json(c.text).dump() << ", engine: " << c.engine
      << ", providerId: " << c.provider_id.dump() << "}";
}

// Model and language are dumped as JSON, which keeps a null apart from the string "null" in a
// failure message.
void PrintTo(const RealtimeSpeechOffer& o, std::ostream* os) {
  *os << "{clipOnly: " << o.clip_only << ", enabled: " << o.enabled << ", model: " << o.model.dump()
      << ", language: " << o.language.dump() << "}";
}

namespace {

using testing::f32_bytes;
using testing::Reply;

// The escapes are the UTF-8 bytes of a long dash. The space after \x94 ends the escape; a hex
// digit there would be read as part of it.
const std::string kNotConfigured =
    "Server not configured \xE2\x80\x94 open Setup and enter the server URL and token.";

class SpeechRequests : public testing::SpeechBackendTest {
 protected:
  // Each call hands over the same sink, so events add up over all the calls of one test.
  Result<ClipTranscription> transcribe(std::string_view samples, bool auto_reply = false) {
    return transcribe_clip(*speech, sink, samples, auto_reply);
  }

  // GoogleTest builds a new fixture for each test, so the recorder starts empty.
  std::shared_ptr<testing::EventRecorder> sink = std::make_shared<testing::EventRecorder>();
};

// The brackets balance, so the value is valid JSON and a refusal comes from its depth, not from
// its syntax.
const std::string kDeep = std::string(100000, '[') + std::string(100000, ']');

// The first row breaks two rules at once and so fixes their order: "abc" is shorter than one
// 4-byte float and there is no token, yet the audio error is the one reported.
TEST_F(SpeechRequests, TranscribeChecksComeBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string samples;
    const char* token_text;
    std::string error;
  } cases[] = {
      {"three bytes, no token", "abc", "", "Audio buffer is empty or shorter than one sample"},
      {"no audio", "", "tok-1", "Audio buffer is empty or shorter than one sample"},
      {"no token", f32_bytes({0.1f, 0.2f}), "", kNotConfigured},
      {"token with a line break", f32_bytes({0.1f}), "tok\r\nx: y", std::string(kBadTokenText)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    token->set_token(c.token_text);
    const auto clip = transcribe(c.samples);
    ASSERT_FALSE(clip.ok());
    EXPECT_EQ(clip.error(), c.error);
  }
  // Checked after the loop, so it holds for every row: a bad clip or token is reported without any
  // traffic.
  EXPECT_EQ(backend.request_count(), 0u);
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(SpeechRequests, TranscribeSendsTheWavAndReadsTheText) {
  token->set_token("tok-1");
  backend.on(
      "POST", "/v1/transcribe",
      Reply::json(200,
                  {{"text", "  hello there \n"}, {"engine", "whisper"}, {"providerId", "p-7"}}));
  // The four samples cover silence, half scale, the lowest value and one beyond the range.
  const auto clip = transcribe(f32_bytes({0.0f, 0.5f, -1.0f, 2.0f}));
  ASSERT_TRUE(clip.ok()) << clip.error();
  // The blanks and the line break around the text are trimmed. The inner parentheses keep the
  // commas of the braces from splitting the macro's arguments.
  EXPECT_EQ(*clip, (ClipTranscription{"hello there", "whisper", "p-7"}));
  EXPECT_TRUE(sink->events().empty());  // no autoReply, no push

  auto reqs = backend.requests_to("/v1/transcribe");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
  auto body = reqs[0].json();
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["mimeType"], "audio/wav");
  EXPECT_EQ((*body)["language"], "en");
  EXPECT_EQ((*body)["source"], "upload");
  EXPECT_FALSE(body->contains("keyterms"));
  auto wav = base64_decode((*body)["audio"].get<std::string>());
  ASSERT_TRUE(wav.has_value());
  // A 44-byte header, then four samples of two bytes each: 52 bytes.
  ASSERT_EQ(wav->size(), 44u + 4 * 2);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
  // WAV numbers are little-endian. The casts to unsigned char matter where char is signed: a byte
  // such as 0x80 would otherwise be sign-extended and fill the upper bits.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>((*wav)[at]) |
                                 (static_cast<unsigned char>((*wav)[at + 1]) << 8));
  };
  auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  EXPECT_EQ(u16(20), 1u);      // PCM
  EXPECT_EQ(u16(22), 1u);      // mono
  EXPECT_EQ(u32(24), 16000u);  // sample rate
  EXPECT_EQ(u16(34), 16u);     // bits
  EXPECT_EQ(wav->substr(36, 4), "data");
  // The data chunk's length counts bytes, not samples: 4 * 2 = 8.
  EXPECT_EQ(u32(40), 8u);
  auto sample = [&](int i) { return static_cast<int16_t>(u16(44 + 2 * i)); };
  EXPECT_EQ(sample(0), 0);
  // 0.5 gives 16383.5 when scaled by 32767 and 16384 when scaled by 32768; the tolerance of 1
  // accepts both, while the next line needs the full -32768.
  EXPECT_NEAR(sample(1), 16384, 1);
  EXPECT_EQ(sample(2), -32768);
  EXPECT_EQ(sample(3), 32767);  // clamped
}

TEST_F(SpeechRequests, TranscribeAutoReplyPushesAndSendsKeyTerms) {
  token->set_token("tok-1");
  set_config_value(*config, "language", "auto");
  set_config_value(*config, "jobDescription",
                   "Senior engineer for Kubernetes and PostgreSQL at Acme Corp, AWS and GraphQL");
  backend.on("POST", "/v1/transcribe", Reply::json(200, {{"text", " next question "}}));
  const auto clip = transcribe(f32_bytes({0.25f}), true);
  ASSERT_TRUE(clip.ok()) << clip.error();
  // The reply names neither engine nor provider, so "local" and null are filled in.
  EXPECT_EQ(*clip, (ClipTranscription{"next question", "local", nullptr}));
  auto pushed = sink->events();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].window, "overlay");
  EXPECT_EQ(pushed[0].event, "vantrelo:transcription");
  // The page gets the trimmed text as a plain JSON string, the same text that the caller gets.
  EXPECT_EQ(pushed[0].payload, Json("next question"));
  auto body = backend.requests_to("/v1/transcribe").at(0).json();
  ASSERT_TRUE(body.has_value());
  // With autoReply the source is "clip"; the plain call of the test before sends "upload".
  EXPECT_EQ((*body)["source"], "clip");
  EXPECT_EQ((*body)["language"], "auto");  // setting "auto" and no desktop language
  ASSERT_TRUE(body->contains("keyterms"));
  EXPECT_TRUE((*body)["keyterms"].is_array());
  EXPECT_FALSE((*body)["keyterms"].empty());
}

// A 2xx reply that is not JSON counts as an empty transcription, but one that is too deep or
// breaks off is a failure. For an error status the back end's own "error" text is preferred, with
// "HTTP 500" as the fallback.
TEST_F(SpeechRequests, TranscribeAnswersOfTheBackEnd) {
  token->set_token("tok-1");
  const std::string kTransport = "<transport>";
  struct Case {
    const char* name;
    Reply reply;
    Result<ClipTranscription> want;
  } cases[] = {
      {"500 without error", Reply::json(500, Json::object()), fail("HTTP 500")},
      {"400 with error", Reply::json(400, {{"error", "bad audio"}}), fail("bad audio")},
      {"2xx not JSON", Reply::text(200, "<html>"), ClipTranscription{"", "local", nullptr}},
      {"blank text", Reply::json(200, {{"text", " \n "}, {"providerId", 12}}),
       ClipTranscription{"", "local", 12}},
      // Read whole, a reply this deep overflowed the stack.
      {"2xx nested 100,000 deep",
       Reply::text(200, R"({"providerId":)" + kDeep + "}", "application/json"),
       fail(std::string(kReplyTooDeepText))},
      // A reply that breaks off is not an empty transcription.
      {"2xx that breaks off", Reply::stream(200, "application/json").write(R"({"text":"hel)").cut(),
       fail(kTransport)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.on("POST", "/v1/transcribe", c.reply);
    // autoReply is on so that a blank or failed reply would show up as a push if it were treated
    // as text.
    const auto clip = transcribe(f32_bytes({0.1f}), true);
    ASSERT_EQ(clip.ok(), c.want.ok()) << (clip.ok() ? "" : clip.error());
    if (c.want.ok()) {
      EXPECT_EQ(*clip, *c.want);
    } else if (c.want.error() == kTransport) {
      // The wording belongs to the transport, so the test asks just for some text.
      EXPECT_FALSE(clip.error().empty());
    } else {
      EXPECT_EQ(clip.error(), c.want.error());
    }
  }
  EXPECT_TRUE(sink->events().empty());  // nothing to say, nothing pushed

  // Nothing listens there: the transport's own words, not the back-end client's texts.
  set_config_value(*config, "serverUrl", "http://127.0.0.1:1");
  const auto clip = transcribe(f32_bytes({0.1f}));
  ASSERT_FALSE(clip.ok());
  EXPECT_FALSE(clip.error().empty());
  EXPECT_NE(clip.error(), "Could not reach the server");
}

TEST_F(SpeechRequests, RealtimeProbe) {
  // No token: nothing is asked.
  EXPECT_EQ(probe_realtime_speech(*speech), std::nullopt);
  // Without a token the answer is nullopt, the same as for a failure status, but here no request
  // is made.
  EXPECT_EQ(backend.request_count(), 0u);

  token->set_token("tok-1");
  // The 503 row sends this valid body too, so it is the status alone that turns the offer down.
  const Json server{{"enabled", true}, {"model", "rt-2"}, {"language", "fr"}};
  struct Case {
    const char* name;
    Reply reply;
    const char* language_setting;
    std::optional<RealtimeSpeechOffer> want;
  } cases[] = {
      {"failure status", Reply::json(503, server), "auto", std::nullopt},
      {"setting auto: the server's language", Reply::json(200, server), "auto",
       RealtimeSpeechOffer{false, true, "rt-2", "fr"}},
      {"setting names a language", Reply::json(200, server), "de",
       RealtimeSpeechOffer{false, true, "rt-2", "de"}},
      {"Javanese is clip only", Reply::json(200, server), "jv", RealtimeSpeechOffer{true}},
      {"enabled only when true", Reply::json(200, {{"enabled", "yes"}}), "",
       RealtimeSpeechOffer{false, false, nullptr, nullptr}},
      {"not JSON", Reply::text(200, "ok"), "auto",
       RealtimeSpeechOffer{false, false, nullptr, nullptr}},
      {"nested 100,000 deep",
       Reply::text(200, R"({"enabled":true,"model":)" + kDeep + "}", "application/json"), "auto",
       RealtimeSpeechOffer{false, false, nullptr, nullptr}},
  };
  // nullopt means that the probe failed; a 200 reply that cannot be read still gives an offer,
  // with enabled false and both values null. The nested reply falls in the second group although
  // its text says enabled is true.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.on("GET", "/v1/stt/realtime", c.reply);
    set_config_value(*config, "language", c.language_setting);
    EXPECT_EQ(probe_realtime_speech(*speech), c.want);
  }
  // The call without a token left no request behind, so each recorded one must carry it.
  for (auto& r : backend.requests_to("/v1/stt/realtime"))
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
}

}  // namespace
}  // namespace vantrelo
