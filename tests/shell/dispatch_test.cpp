// The command `ipc`: reading its arguments, matching channel names and the shared replies.
#include <gtest/gtest.h>

#include <chrono>

#include "app/app_state.hpp"
#include "ipc/dispatch.hpp"
#include "ipc/replies.hpp"
#include "support/event_recorder.hpp"

namespace vantrelo {
namespace {

// Checks separately the steps a page's call goes through: read_channel_call accepts or refuses the
// message, ordered_call_source says which audio source's order it belongs to, if any, and
// dispatch_channel looks the channel up in a table and runs its handler. The handler registered
// here echoes what it was given, so the dispatch tests read caller, channel and payload back out
// of the result. The Replies tests cover the shared reply helpers and then a push to a window,
// which arrives on another job and is therefore awaited through a recorder.
ChannelTable test_table() {
  ChannelTable table;
  auto echo = [](CallContext& call) -> Json {
    return Json{{"caller", call.caller}, {"channel", call.channel}, {"payload", call.payload}};
  };
  table.add("vantrelo:me", echo);
  table.add("vantrelo:getConfig", echo);
  table.add("vantrelo:conversation:appendTranscript", echo);
  return table;
}

TEST(Dispatch, NamesAreMatchedExactlyAndRefusedWithTheRightText) {
  struct Case {
    std::string channel;
    std::optional<std::string> refusal;  // nullopt: resolves
  };
  // Two refusal texts, chosen by the prefix. A name that begins exactly with "vantrelo:" is quoted
  // back, so "vantrelo:mee" gives "unknown channel vantrelo:mee"; without that prefix, as in
  // "Vantrelo:getConfig" or " vantrelo:me", the text is only "unknown channel". Case and spaces
  // count in both parts.
  const Case cases[] = {
      {"vantrelo:me", std::nullopt},
      {"vantrelo:getConfig", std::nullopt},
      {"vantrelo:conversation:appendTranscript", std::nullopt},
      {"vantrelo:", "unknown channel vantrelo:"},
      {"vantrelo:getconfig", "unknown channel vantrelo:getconfig"},
      {"vantrelo:getConfig ", "unknown channel vantrelo:getConfig "},
      {"vantrelo:mee", "unknown channel vantrelo:mee"},
      {"vantrelo:hide", "unknown channel vantrelo:hide"},  // a name whose group is not here
      {"Vantrelo:getConfig", "unknown channel"},
      {"VANTRELO:me", "unknown channel"},
      {"vantrelo", "unknown channel"},
      {"vantrelo-me", "unknown channel"},
      {" vantrelo:me", "unknown channel"},
      {"", "unknown channel"},
  };
  ChannelTable table = test_table();
  for (const auto& c : cases) {
    // The state may be null here because the echo handler reads nothing but the caller, the
    // channel and the payload.
    auto result = dispatch_channel(table, nullptr, "setup", c.channel, Json::array());
    if (c.refusal) {
      // ASSERT rather than EXPECT: the test must stop before error() is read from a result that
      // holds a value.
      ASSERT_FALSE(result.ok()) << c.channel;
      EXPECT_EQ(result.error(), *c.refusal) << c.channel;
    } else {
      ASSERT_TRUE(result.ok()) << c.channel << ": " << result.error();
      EXPECT_EQ((*result)["channel"], c.channel);
    }
  }
}

TEST(Dispatch, PayloadIsTheFirstArgumentOrNull) {
  ChannelTable table = test_table();
  // An empty argument list is a valid call, and its handler sees a null payload rather than a
  // refusal.
  auto empty = dispatch_channel(table, nullptr, "overlay", "vantrelo:me", Json::array());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)["payload"].is_null());
  EXPECT_EQ((*empty)["caller"], "overlay");
  auto extra = dispatch_channel(table, nullptr, "setup", "vantrelo:me",
                                Json::array({Json{{"a", 1}}, "ignored", 3}));
  ASSERT_TRUE(extra.ok());
  // The inner parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces.
  EXPECT_EQ((*extra)["payload"], (Json{{"a", 1}}));
}

TEST(Dispatch, UnreadableArgumentsAreRefusedBeforeAnyMatch) {
  struct Case {
    Json message;
    bool ok;
  };
  // "args" has to be present and has to be an array. Missing, null and {} are all refused, so a
  // page that passes nothing must still send []. What the array holds is not judged at this step:
  // [1, 2] passes.
  const Case cases[] = {
      {Json{{"channel", "vantrelo:me"}, {"args", Json::array()}}, true},
      {Json{{"channel", "vantrelo:me"}, {"args", Json::array({1, 2})}}, true},
      {Json{{"channel", 5}, {"args", Json::array()}}, false},
      {Json{{"args", Json::array()}}, false},
      {Json{{"channel", "vantrelo:me"}}, false},
      {Json{{"channel", "vantrelo:me"}, {"args", Json::object()}}, false},
      {Json{{"channel", "vantrelo:me"}, {"args", nullptr}}, false},
      {Json::array({"vantrelo:me"}), false},
      {Json(), false},
  };
  for (const auto& c : cases) {
    auto call = read_channel_call(c.message);
    EXPECT_EQ(call.ok(), c.ok) << c.message.dump();
    if (!c.ok) {
      // The refusal names the command, which sets it apart from the "unknown channel" texts of a
      // message that was readable.
      EXPECT_NE(call.error().find("for command `ipc`"), std::string::npos);
    }
  }
}

TEST(Dispatch, OneSourcesSpeechAndAudioCallsAreOrderedByTheirOwnSourceRule) {
  auto call = [](const char* channel, Json args) {
    return Json{{"channel", channel}, {"args", std::move(args)}};
  };
  constexpr auto Mic = AudioSource::Mic;
  constexpr auto System = AudioSource::System;
  struct Case {
    Json message;
    std::optional<AudioSource> source;
  };
  // On an ordered channel whatever is not recognised as the microphone counts as System: both []
  // and ["Mic"] give it. No source at all is a different answer, given for other channels and for
  // messages without "args", even when the channel named is a speech one.
  const Case cases[] = {
      {call("vantrelo:sttStreamStart", Json::array({"mic"})), Mic},
      {call("vantrelo:sttStreamSend", Json::array({"mic", "AAAA"})), Mic},
      {call("vantrelo:sttStreamStop", Json::array({"mic"})), Mic},
      {call("vantrelo:sttStreamSend", Json::array({"system", "AAAA"})), System},
      {call("vantrelo:sttStreamStart", Json::array()), System},
      // The speech channels read only the string "mic"; the loopback ones also {"source"}.
      {call("vantrelo:sttStreamSend", Json::array({Json{{"source", "mic"}}, "AAAA"})), System},
      {call("vantrelo:loopbackStart", Json::array({Json{{"source", "mic"}}})), Mic},
      {call("vantrelo:loopbackStop", Json::array({"mic"})), Mic},
      {call("vantrelo:loopbackStop", Json::array({"Mic"})), System},
      // Every other call runs at once.
      {call("vantrelo:transcribeAudio", Json::array({"mic"})), std::nullopt},
      {call("vantrelo:captureScreen", Json::array()), std::nullopt},
      {call("vantrelo:askLLM", Json::array({Json::object()})), std::nullopt},
      {call("vantrelo:sttstreamsend", Json::array({"mic"})), std::nullopt},
      {Json{{"channel", "vantrelo:sttStreamSend"}}, std::nullopt},
      {Json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ordered_call_source(c.message), c.source) << c.message;
}

TEST(Replies, ShapesAndHelpers) {
  // The dumped text is compared here, which fixes the key order and the absence of spaces as well
  // as the values.
  EXPECT_EQ(dump_compact(fail_reply("x")), R"({"error":"x","success":false})");
  EXPECT_EQ(fail_reply("Not found"), fail_reply("Not found"));
  EXPECT_EQ(fail_reply("c"), fail_reply("c"));
  EXPECT_EQ(fail_reply("s"), fail_reply("s"));

  struct Spread {
    Json value;
    Json reply;
  };
  // An object keeps its fields and gains "success": true only if it has no "success" of its own,
  // so the false in the first case survives. A value that is not an object has no fields to spread
  // and is dropped: [1, 2] becomes just {"success": true}.
  const Spread spreads[] = {
      {Json{{"success", false}, {"models", Json::array()}},
       Json{{"models", Json::array()}, {"success", false}}},
      {Json{{"items", Json::array({1})}, {"total", 3}},
       Json{{"items", Json::array({1})}, {"success", true}, {"total", 3}}},
      {Json::array({1, 2}), Json{{"success", true}}},
      {Json(), Json{{"success", true}}},
      {Json("text"), Json{{"success", true}}},
  };
  for (const auto& s : spreads) EXPECT_EQ(spread_success_reply(s.value), s.reply) << s.value;

  struct Mode {
    Json value;
    std::string mode;
  };
  // Only an exact "verbatim" or "coding" selects another mode. Nothing is trimmed or lowercased,
  // and a value that is not a string falls back to "general" instead of failing.
  const Mode modes[] = {
      {"verbatim", "verbatim"},
      {"general", "general"},
      {"coding", "coding"},
      {"Coding", "general"},
      {" coding", "general"},
      {"coding ", "general"},
      {"", "general"},
      {5, "general"},
      {Json(), "general"},
      {true, "general"},
      {Json::array({"coding"}), "general"},
  };
  for (const auto& m : modes) EXPECT_EQ(normalize_chat_mode(m.value), m.mode) << m.value;

  // A null at index 1 and an index past the end read the same, so a handler cannot tell an
  // explicit null from an argument left out.
  Json args = Json::array({"a", nullptr});
  EXPECT_EQ(channel_arg(args, 0), "a");
  EXPECT_TRUE(channel_arg(args, 1).is_null());
  EXPECT_TRUE(channel_arg(args, 2).is_null());
  EXPECT_TRUE(channel_arg(Json::array(), 0).is_null());
}

TEST(Replies, LaterEmitDoesNotHoldUpTheCaller) {
  using namespace std::chrono;
  // The emitting job still holds the state when the recorder has seen its event, as every job
  // holds the program's own state (which lives for the process): never destroyed here either.
  static AppState& app = *new AppState;
  auto recorder = std::make_shared<testing::EventRecorder>();
  // Set before the first emit, since the emitting job delivers its event through this recorder.
  app.events = recorder;

  emit_to_window_later(app, "overlay", "vantrelo:loadConversation", Json{{"id", "a"}}, false);
  ASSERT_TRUE(recorder->wait_count(1));
  // Taking the events also empties the recorder; the check that nothing has arrived yet after the
  // second emit depends on that.
  auto now = recorder->take();
  EXPECT_EQ(now[0].window, "overlay");
  EXPECT_EQ(now[0].event, "vantrelo:loadConversation");
  EXPECT_EQ(now[0].payload, (Json{{"id", "a"}}));

  // Read before the call, so the measured span covers the whole delay and cannot come out shorter
  // than it.
  auto start = steady_clock::now();
  emit_to_window_later(app, "setup", "vantrelo:sessionFinished", Json(), true);
  // The caller has returned; the page of a just-built window gets the push ~1.2 s later.
  EXPECT_TRUE(recorder->events().empty());
  ASSERT_TRUE(recorder->wait_count(1));
  // Only a lower bound, set a little under the delay: a slow machine may deliver later without
  // failing the test.
  EXPECT_GE(steady_clock::now() - start, milliseconds(1100));
  auto later = recorder->take();
  EXPECT_EQ(later[0].window, "setup");
  EXPECT_TRUE(later[0].payload.is_null());
}

}  // namespace
}  // namespace vantrelo
