// The streamed answer: reading the reply, the three end states in the file, the pushes and the
// reply, cancellation, newer questions and the exit pass.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <map>
#include <thread>

#include "answer_fixture.hpp"
#include "ask/answer_stream.hpp"
#include "convo/index.hpp"
#include "convo/running.hpp"
#include "support/files.hpp"
#include "support/small_disk.hpp"
#include "support/wait.hpp"

using namespace vantrelo;
using namespace vantrelo::testing;
using namespace std::chrono_literals;

extern char** environ;

namespace {

Json chunk(const std::string& text) { return Json{{"type", "chunk"}, {"text", text}}; }

// ---------------------------------------------------------------- reading the reply

struct Parsed {
  std::vector<std::string> chunks;
  AnswerProgress progress;
};

class ReplyReading : public AnswerFixture {
 protected:
  Parsed parse(const std::vector<std::string>& pieces) {
    // Only this reading's pushes are looked at: kept, the recorder grows with every reading and
    // looking through all of it each time made the test quadratic (minutes under ASan).
    pushes.take();
    Parsed out;
    PartialText partial;
    const std::string cid = "c1", mid = "m1";
    AnswerEventContext context{cid, mid, partial, *service};
    AnswerReader reader(context, out.progress);
    for (const auto& piece : pieces) EXPECT_TRUE(reader.feed(piece));
    reader.finish();
    for (const auto& e : pushes.take()) {
      if (e.event != "vantrelo:llmChunk") continue;
      out.chunks.push_back(e.payload["text"].get<std::string>());
      EXPECT_EQ(e.payload["conversationId"], "c1");
      EXPECT_EQ(e.payload["messageId"], "m1");
    }
    std::string joined;
    for (const auto& c : out.chunks) joined += c;
    EXPECT_EQ(partial.copy(), joined);
    EXPECT_EQ(out.progress.answer, joined);
    return out;
  }
};

TEST_F(ReplyReading, SameEventsWholeByteByByteAndSplitAnywhere) {
  const std::string euro_smile = "\xE2\x82\xAC\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> chunks;
    std::optional<std::string> error;
    Json usage = nullptr;
  };
  const std::vector<Case> cases = {
      {"LF lines", sse_line(chunk("Hel")) + sse_line(chunk("lo")), {"Hel", "lo"}, {}},
      {"CRLF lines", sse_line(chunk("a"), "\r\n") + sse_line(chunk("b"), "\r\n"), {"a", "b"}, {}},
      {"CR-only lines", sse_line(chunk("a"), "\r") + sse_line(chunk("b"), "\r"), {"a", "b"}, {}},
      {"no final line end", sse_line(chunk("a")) + sse_line(chunk("end"), ""), {"a", "end"}, {}},
      {"data: with blanks around", "  \t" + sse_line(chunk("x"), "  \n"), {"x"}, {}},
      {"data: without the space", "data:" + dump_compact(chunk("no")) + "\n", {}, {}},
      {"data after [DONE]", sse_done() + sse_line(chunk("late")), {"late"}, {}},
      {"split UTF-8",
       sse_line(chunk(euro_smile)) + sse_line(chunk("\xC3\xA9")),
       {euro_smile, "\xC3\xA9"},
       {}},
      {"bad bytes become U+FFFD",
       "data: {\"type\":\"chunk\",\"text\":\"a\xFF\"}\n",
       {"a\xEF\xBF\xBD"},
       {}},
      {"lone surrogate escapes become U+FFFD",
       "data: {\"type\":\"chunk\",\"text\":\"a\\ud800b\"}\n"
       "data: {\"type\":\"error\",\"error\":\"x\\udfff\"}\n",
       {"a\xEF\xBF\xBD"
        "b"},
       "x\xEF\xBF\xBD"},
      {"chunk without text",
       sse_line(Json{{"type", "chunk"}}) + sse_line(Json{{"type", "chunk"}, {"text", 5}}),
       {"", ""},
       {}},
      {"ignored lines",
       ": comment\nevent: x\nid: 1\n\ndata: 5\ndata: [1]\ndata: {\"text\":\"t\"}\ndata: "
       "{\"type\":7}\n" +
           sse_line(Json{{"type", "other"}}) + "data: {bad json\n",
       {},
       {}},
      {"chunks after an error event",
       sse_line(chunk("a")) + sse_line(Json{{"type", "error"}, {"error", "boom"}}) +
           sse_line(chunk("b")),
       {"a", "b"},
       "boom"},
      {"error without text, later error wins",
       sse_line(Json{{"type", "error"}, {"error", "first"}}) +
           sse_line(Json{{"type", "error"}, {"error", 3}}),
       {},
       std::string(kAnswerFailedText)},
      {"later done replaces usage",
       sse_line(Json{{"type", "done"}, {"usage", 1}, {"model", "m"}}) +
           sse_line(Json{{"type", "done"}, {"usage", 2}}),
       {},
       {},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::string>> splits;
    splits.push_back({c.body});
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    splits.push_back(bytes);
    for (std::size_t at = 1; at < c.body.size(); ++at)
      splits.push_back({c.body.substr(0, at), c.body.substr(at)});
    for (const auto& pieces : splits) {
      Parsed p = parse(pieces);
      ASSERT_EQ(p.chunks, c.chunks) << "in " << pieces.size() << " pieces";
      EXPECT_EQ(p.progress.error, c.error);
      EXPECT_EQ(p.progress.usage, c.usage);
    }
  }
}

// Kept, a usage this deep overflowed the stack when the answer was stored and pushed: the line
// is not read, like any other that does not parse.
TEST_F(ReplyReading, AnEventNestedTooDeeplyIsIgnored) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Parsed p = parse({sse_line(Json{{"type", "done"}, {"usage", 1}}),
                    R"(data: {"type":"done","usage":)" + deep + "}\n",
                    R"(data: {"type":"chunk","text":)" + deep + "}\n", sse_line(chunk("after"))});
  EXPECT_EQ(p.chunks, std::vector<std::string>{"after"});
  EXPECT_EQ(p.progress.usage, 1);
}

TEST_F(ReplyReading, ALineOverTheCapStopsTheReader) {
  PartialText partial;
  AnswerProgress progress;
  const std::string cid = "c1", mid = "m1";
  AnswerEventContext context{cid, mid, partial, *service};
  AnswerReader reader(context, progress);
  const std::string piece(1 << 20, 'a');
  bool ok = reader.feed("data: ");
  for (int i = 0; ok && i < 17; ++i) ok = reader.feed(piece);
  EXPECT_FALSE(ok);
}

// ---------------------------------------------------------------- end states

class AnswerStreamTest : public AnswerFixture {
 protected:
  Result<Json> ask(const std::string& cid, const std::string& mid,
                   std::optional<Json> user = std::nullopt, Json prior = Json::array(),
                   Json body = Json{{"chatMode", "general"}}) {
    return stream_answer(*service, client->http(), client->server_access(), body, cid, mid, prior,
                         user);
  }
};

TEST_F(AnswerStreamTest, EndStatesInTheFileThePushesAndTheReply) {
  struct Case {
    const char* name;
    Reply reply;
    Json reply_json;
    std::string status;       // of the message
    std::string conv_status;  // of the conversation
    std::string content;
    std::string error;  // message "error" and the llmError text
  };
  const Json usage = {{"in", 3}, {"out", 5}};
  const std::vector<Case> cases = {
      {"complete",
       Reply::stream()
           .write(sse_line(chunk("Hi ")))
           .write(sse_line(chunk("there")))
           .write(sse_line(Json{{"type", "done"}, {"usage", usage}, {"model", "m1"}})),
       Json{{"success", true}}, "complete", "complete", "Hi there", ""},
      {"complete and empty", Reply::stream().write(sse_done()), Json{{"success", true}}, "complete",
       "complete", "", ""},
      {"401 with JSON", Reply::json(401, Json{{"error", "Token expired"}}),
       Json{{"error", "Token expired"}}, "error", "active", "", "Token expired"},
      {"502 with HTML", Reply::html(502, "<h1>Bad gateway</h1>"), Json{{"error", "HTTP 502"}},
       "error", "active", "", "HTTP 502"},
      {"error event with text",
       Reply::stream()
           .write(sse_line(chunk("part")))
           .write(sse_line(Json{{"type", "error"}, {"error", "Quota"}})),
       Json{{"error", "Quota"}}, "error", "active", "part", "Quota"},
      {"error event without text", Reply::stream().write(sse_line(Json{{"type", "error"}})),
       Json{{"error", "Answer failed"}}, "error", "active", "", "Answer failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.on("POST", "/v1/ask", c.reply);
    const std::string cid = new_conversation();
    const std::size_t chunks_before = pushes.named("vantrelo:llmChunk").size();
    auto result = ask(cid, "ai-1", user_message("u-1", "Question?"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, c.reply_json);

    Json message = stored_message(cid, "ai-1");
    EXPECT_EQ(message["status"], c.status);
    EXPECT_EQ(message["content"], c.content);
    EXPECT_EQ(message["role"], "ai");
    EXPECT_EQ(stored(cid)["status"], c.conv_status);
    EXPECT_EQ(stored_message(cid, "u-1")["content"], "Question?");
    EXPECT_FALSE(service->has_running_answer(cid));

    const auto all = pushes.events();
    ASSERT_FALSE(all.empty());
    const RecordedEvent& last = all.back();
    if (c.status == "complete") {
      EXPECT_EQ(last.event, "vantrelo:llmDone");
      EXPECT_EQ(last.payload["text"], c.content);
      EXPECT_EQ(last.payload["conversationId"], cid);
      EXPECT_EQ(last.payload["messageId"], "ai-1");
      EXPECT_FALSE(last.payload.contains("interrupted"));
      if (c.content.empty()) {
        EXPECT_TRUE(last.payload["usage"].is_null());
        EXPECT_TRUE(last.payload["model"].is_null());
        EXPECT_TRUE(message["usage"].is_null());
      } else {
        EXPECT_EQ(last.payload["usage"], usage);
        EXPECT_EQ(message["usage"], usage);
        EXPECT_EQ(message["model"], "m1");
      }
    } else {
      EXPECT_EQ(last.event, "vantrelo:llmError");
      EXPECT_EQ(last.payload,
                Json({{"conversationId", cid}, {"error", c.error}, {"messageId", "ai-1"}}));
      EXPECT_EQ(message["error"], c.error);
    }
    std::string pushed_text;
    auto chunks = pushes.named("vantrelo:llmChunk");
    for (std::size_t i = chunks_before; i < chunks.size(); ++i)
      pushed_text += chunks[i].payload["text"].get<std::string>();
    EXPECT_EQ(pushed_text, c.content);
  }
  // The body went out as the wire format wants it.
  auto sent = backend.requests_to("/v1/ask");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].body, "{\"chatMode\":\"general\"}");
}

TEST_F(AnswerStreamTest, TransportFailuresEndTheAnswerAsErrors) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: the transport's own words
  };
  const std::vector<Case> cases = {
      {"body breaks off",
       [&] {
         backend.on("POST", "/v1/ask",
                    Reply::stream().write(sse_line(chunk("so far"))).write("data: {").cut());
       },
       ""},
      {"line over 16 MiB",
       [&] {
         backend.on("POST", "/v1/ask",
                    Reply::stream()
                        .write(sse_line(chunk("so far")))
                        .write("data: " + std::string(17u << 20, 'x'))
                        .hold());
       },
       std::string(kLineTooLongText)},
      // A 400 MiB answer left a 559 MB conversation file that every opening decrypts.
      {"answer over 4 MB",
       [&] {
         Reply reply = Reply::stream().write(sse_line(chunk("so far")));
         for (int i = 0; i < 70; ++i) reply.write(sse_line(chunk(std::string(65536, 'x'))));
         backend.on("POST", "/v1/ask", reply.hold());
       },
       std::string(kAnswerTooLongText)},
      {"no token", [&] { tokens->set_token(""); }, std::string(kNotConfiguredText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tokens->set_token("tok");
    c.arrange();
    const std::string cid = new_conversation();
    auto result = ask(cid, "ai-1");
    ASSERT_TRUE(result.ok());
    ASSERT_TRUE(result->contains("error"));
    const std::string text = (*result)["error"];
    if (c.error.empty()) {
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(stored_message(cid, "ai-1")["content"], "so far");
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(stored_message(cid, "ai-1")["status"], "error");
    EXPECT_EQ(stored_message(cid, "ai-1")["error"], text);
    EXPECT_EQ(stored(cid)["status"], "active");
    if (c.error == kAnswerTooLongText) {
      // The text before the chunk that crossed the bound is kept.
      EXPECT_EQ(stored_message(cid, "ai-1")["content"], "so far" + std::string(63 * 65536, 'x'));
    }
  }
}

// ---------------------------------------------------------------- cancellation

TEST_F(AnswerStreamTest, CancelWhileStreamingBeforeHeadersAndWhileAnErrorBodyIsRead) {
  struct Case {
    const char* name;
    Reply reply;
    std::string partial;
  };
  const std::vector<Case> cases = {
      {"while streaming",
       Reply::stream().write(sse_line(chunk("Hal"))).write(sse_line(chunk("f"))).hold(), "Half"},
      {"before the headers", Reply::never(), ""},
      {"while an error body is read",
       Reply::stream(500, "application/json").write("{\"error\":").hold(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.on("POST", "/v1/ask", c.reply);
    const std::string cid = new_conversation();
    const std::size_t index = backend.request_count();
    const std::size_t chunks_before = pushes.named("vantrelo:llmChunk").size();
    auto running = std::async(std::launch::async, [&] { return ask(cid, "ai-1"); });
    ASSERT_TRUE(backend.wait_for_requests(index + 1));
    if (!c.partial.empty()) {
      ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", chunks_before + 2));
    }
    ASSERT_TRUE(service->has_running_answer(cid));
    EXPECT_EQ(stored_message(cid, "ai-1")["status"], "streaming");
    service->cancel_running_answer(cid);
    ASSERT_EQ(running.wait_for(test_time_left()), std::future_status::ready);
    auto result = running.get();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, Json({{"cancelled", true}}));
    EXPECT_EQ(stored_message(cid, "ai-1")["status"], "interrupted");
    EXPECT_EQ(stored_message(cid, "ai-1")["content"], c.partial);
    EXPECT_EQ(stored(cid)["status"], "interrupted");
    const RecordedEvent last = pushes.events().back();
    EXPECT_EQ(last.event, "vantrelo:llmDone");
    EXPECT_EQ(last.payload, Json({{"conversationId", cid},
                                  {"interrupted", true},
                                  {"messageId", "ai-1"},
                                  {"text", c.partial}}));
    EXPECT_TRUE(backend.wait_client_gone(index));
    EXPECT_FALSE(service->has_running_answer(cid));
  }
}

// An end that cannot be stored (here its conversation went while the answer streamed) is
// logged; the reply and the push go out all the same.
TEST_F(AnswerStreamTest, AnEndThatCannotBeStoredIsLogged) {
  backend.on("POST", "/v1/ask", Reply::stream().write(sse_line(chunk("Hi"))).wait_signal("finish"));
  const std::string cid = new_conversation();
  ::testing::internal::CaptureStderr();
  auto running = std::async(std::launch::async, [&] { return ask(cid, "ai-1"); });
  const bool streamed = pushes.wait_named("vantrelo:llmChunk", 1);
  const bool deleted = delete_conversation_files(*files, cid);
  backend.signal("finish");
  const bool ended = running.wait_for(10s) == std::future_status::ready;
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(streamed && deleted && ended);
  EXPECT_EQ(*running.get(), Json({{"success", true}}));
  EXPECT_NE(
      log.find("[convo] the end of answer ai-1 in conversation " + cid + " could not be stored: "),
      std::string::npos)
      << log;
  EXPECT_EQ(pushes.events().back().event, "vantrelo:llmDone");
}

TEST_F(AnswerStreamTest, ANewerQuestionCancelsTheOlderAnswer) {
  std::atomic<int> asks{0};
  backend.on("POST", "/v1/ask", [&](const RecordedRequest&) {
    return ++asks == 1 ? Reply::stream().write(sse_line(chunk("old"))).hold()
                       : Reply::stream()
                             .write(sse_line(chunk("new")))
                             .wait_signal("finish")
                             .write(sse_line(chunk("!")));
  });
  const std::string cid = new_conversation();
  const Json question = user_message("u-1", "Same question");
  auto older = std::async(std::launch::async, [&] { return ask(cid, "ai-1", question); });
  ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", 1));
  auto newer = std::async(std::launch::async, [&] { return ask(cid, "ai-2", question); });

  ASSERT_EQ(older.wait_for(test_time_left()), std::future_status::ready);
  EXPECT_EQ(*older.get(), Json({{"cancelled", true}}));
  ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", 2));
  EXPECT_EQ(stored(cid)["status"], "active");
  EXPECT_EQ(stored_message(cid, "ai-1")["status"], "interrupted");
  EXPECT_EQ(stored_message(cid, "ai-1")["content"], "old");
  EXPECT_EQ(stored_message(cid, "ai-2")["status"], "streaming");
  EXPECT_TRUE(service->has_running_answer(cid));
  int questions = 0;
  const Json conversation = stored(cid);
  for (const auto& m : conversation["messages"]) questions += m["role"] == "user";
  EXPECT_EQ(questions, 1);

  backend.signal("finish");
  ASSERT_EQ(newer.wait_for(test_time_left()), std::future_status::ready);
  EXPECT_EQ(*newer.get(), Json({{"success", true}}));
  EXPECT_EQ(stored_message(cid, "ai-2")["content"], "new!");
  EXPECT_EQ(stored(cid)["status"], "complete");

  // The same message id again is refused before anything is stored or sent.
  const std::size_t sent = backend.request_count();
  auto again = ask(cid, "ai-2", question);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "duplicate message id");
  EXPECT_EQ(backend.request_count(), sent);
}

// The displaced answer ends on its own thread while the newer ask stores its question, sets
// the conversation "active" and registers: whatever the interleaving, the conversation stays
// "active" for the newer answer. Many rounds, since each gives the older answer one chance to
// end in between.
TEST_F(AnswerStreamTest, TheDisplacedAnswerNeverLeavesTheNewerOneInterrupted) {
  backend.on("POST", "/v1/ask", [&](const RecordedRequest& request) {
    const auto body = request.json();
    const std::string round = body ? body->value("round", "") : "";
    if (body && body->value("chatMode", "") == "general")
      return Reply::stream().write(sse_line(chunk("old"))).hold();
    return Reply::stream().write(sse_line(chunk("new"))).wait_signal("finish-" + round);
  });
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    const std::string cid = new_conversation();
    const std::size_t chunks = pushes.named("vantrelo:llmChunk").size();
    auto older = std::async(std::launch::async, [&] {
      return ask(cid, "ai-old", user_message("u-1", "Q"), Json::array(),
                 Json{{"chatMode", "general"}, {"round", r}});
    });
    ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", chunks + 1));
    // A mode change adds a write between "active" and the registration.
    auto newer = std::async(std::launch::async, [&] {
      return ask(cid, "ai-new", user_message("u-1", "Q"), Json::array(),
                 Json{{"chatMode", "coding"}, {"round", r}});
    });
    ASSERT_EQ(older.wait_for(test_time_left()), std::future_status::ready);
    EXPECT_EQ(*older.get(), Json({{"cancelled", true}}));
    ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", chunks + 2));
    EXPECT_EQ(stored(cid)["status"], "active");
    EXPECT_EQ(stored_message(cid, "ai-old")["status"], "interrupted");
    backend.signal("finish-" + r);
    ASSERT_EQ(newer.wait_for(test_time_left()), std::future_status::ready);
    EXPECT_EQ(*newer.get(), Json({{"success", true}}));
    EXPECT_EQ(stored(cid)["status"], "complete");
  }
}

// Ends the replies still waiting on "end" when a test leaves early, so its asks can finish.
struct EndRepliesOnExit {
  FakeBackend& backend;
  std::string signal = "end";
  ~EndRepliesOnExit() { backend.signal(signal); }
};

// Two asks of one conversation that both passed the "running answer?" check before either
// registered: the registration that displaces the other's entry cancels that answer, so it
// cannot run on unseen by every later cancel and by the exit pass.
TEST_F(AnswerStreamTest, ARegistrationCancelsTheAnswerItDisplaces) {
  backend.on("POST", "/v1/ask", Reply::stream().write(sse_line(chunk("old"))).wait_signal("end"));
  const std::string cid = new_conversation();
  auto running = std::async(std::launch::async, [&] { return ask(cid, "ai-1"); });
  EndRepliesOnExit end_replies{backend};
  ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", 1));
  auto& registry = service->registry();
  const std::uint64_t newer_id = registry.take_stream_id();
  registry.insert(cid, AnswerStream{"ai-newer", std::make_shared<CancelSignal>(),
                                    std::make_shared<PartialText>(), newer_id});
  ASSERT_EQ(running.wait_for(test_time_left()), std::future_status::ready);
  EXPECT_EQ(*running.get(), Json({{"cancelled", true}}));
  EXPECT_EQ(stored_message(cid, "ai-1")["status"], "interrupted");
  EXPECT_EQ(stored_message(cid, "ai-1")["content"], "old");
  // The conversation belongs to the newer answer, which stays registered.
  EXPECT_EQ(stored(cid)["status"], "active");
  EXPECT_TRUE(registry.is_current(cid, newer_id));
}

// Asks sent together to one conversation: cancelling the conversation's answer (as ending the
// session does) ends every one of them, and none is left "streaming" on disk.
TEST_F(AnswerStreamTest, AsksSentTogetherCanAllBeCancelled) {
  std::atomic<int> round{0};
  backend.on("POST", "/v1/ask", [&](const RecordedRequest&) {
    return Reply::stream()
        .write(sse_line(chunk("part")))
        .wait_signal("end-" + std::to_string(round.load()));
  });
  for (; round < 10; ++round) {
    SCOPED_TRACE(round.load());
    const std::string cid = new_conversation();
    std::vector<std::future<Result<Json>>> asks;
    EndRepliesOnExit end_replies{backend, "end-" + std::to_string(round.load())};
    for (int i = 0; i < 3; ++i) {
      const std::string mid = "ai-" + std::to_string(i);
      asks.push_back(std::async(std::launch::async, [this, cid, mid] { return ask(cid, mid); }));
    }
    auto all_ended = [&] {
      for (auto& a : asks)
        if (a.wait_for(0s) != std::future_status::ready) return false;
      return true;
    };
    // Let the asks store their answers and register before anything cancels them.
    auto stored_answers = [&] {
      int n = 0;
      for (int i = 0; i < 3; ++i) n += !stored_message(cid, "ai-" + std::to_string(i)).is_null();
      return n;
    };
    wait_until([&] { return stored_answers() >= 3; });
    std::this_thread::sleep_for(100ms);
    wait_until([&] {
      service->cancel_running_answer(cid);
      return all_ended();
    });
    ASSERT_TRUE(all_ended()) << "an answer could not be cancelled";
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(stored_message(cid, "ai-" + std::to_string(i))["status"], "interrupted") << i;
    }
  }
}

TEST_F(AnswerStreamTest, ExitPassStoresARunningAnswerAsInterrupted) {
  backend.on("POST", "/v1/ask", Reply::stream().write(sse_line(chunk("partial answer"))).hold());
  const std::string cid = new_conversation();
  auto running = std::async(std::launch::async, [&] { return ask(cid, "ai-1"); });
  ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", 1));
  service->interrupt_running_answers();
  EXPECT_EQ(stored_message(cid, "ai-1")["status"], "interrupted");
  EXPECT_EQ(stored_message(cid, "ai-1")["content"], "partial answer");
  EXPECT_EQ(stored(cid)["status"], "interrupted");
  ASSERT_EQ(running.wait_for(test_time_left()), std::future_status::ready);
  EXPECT_EQ(*running.get(), Json({{"cancelled", true}}));
  EXPECT_EQ(stored_message(cid, "ai-1")["content"], "partial answer");
}

TEST_F(AnswerStreamTest, DeletingTheConversationWhileStreamingCancelsIt) {
  backend.on("POST", "/v1/ask", Reply::stream().write(sse_line(chunk("x"))).hold());
  const std::string cid = new_conversation();
  auto running = std::async(std::launch::async, [&] { return ask(cid, "ai-1"); });
  ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", 1));
  EXPECT_TRUE(service->delete_conversation(cid));
  ASSERT_EQ(running.wait_for(test_time_left()), std::future_status::ready);
  EXPECT_EQ(*running.get(), Json({{"cancelled", true}}));
  EXPECT_EQ(pushes.events().back().payload["interrupted"], true);
  EXPECT_TRUE(stored(cid).is_null());
}

// ---------------------------------------------------------------- preparing

TEST_F(AnswerStreamTest, PreparationChecksAndStoresTheQuestions) {
  backend.on("POST", "/v1/ask", Reply::stream().write(sse_done()));
  const std::string cid = new_conversation();

  EXPECT_EQ(ask("bad id!", "ai-1").error(), "invalid conversation or message id");
  EXPECT_EQ(ask(cid, "").error(), "invalid conversation or message id");
  EXPECT_EQ(ask("missing-conversation", "ai-1").error(), "no such conversation");

  // A prior message of role "ai" fails the whole ask and stores nothing.
  Json bad_prior = Json::array(
      {user_message("p-1", "one"), Json{{"id", "p-2"}, {"role", "ai"}, {"content", "x"}}});
  auto refused = ask(cid, "ai-1", user_message("u-1", "q"), bad_prior);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(stored(cid).contains("messages") && !stored(cid)["messages"].empty());
  EXPECT_EQ(backend.request_count(), 0u);

  // Only the first 8 prior messages count; one already stored is skipped without a failure.
  Json prior = Json::array();
  for (int i = 1; i <= 10; ++i)
    prior.push_back(user_message("p-" + std::to_string(i), "prior " + std::to_string(i)));
  ASSERT_TRUE(ask(cid, "ai-1", user_message("u-1", "first"), Json::array({prior[0]})).ok());
  auto result = ask(cid, "ai-2", user_message("u-2", "second"), prior,
                    Json{{"chatMode", std::string(40, 'm')}});
  ASSERT_TRUE(result.ok()) << result.error();
  std::vector<std::string> ids;
  const Json conversation = stored(cid);
  for (const auto& m : conversation["messages"]) ids.push_back(m["id"]);
  const std::vector<std::string> expected = {"p-1", "u-1", "ai-1", "p-2", "p-3", "p-4",
                                             "p-5", "p-6", "p-7",  "p-8", "u-2", "ai-2"};
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(stored(cid)["mode"], std::string(32, 'm'));
}

// Images of a question go to the conversation's attachments, not into its record.
TEST_F(AnswerStreamTest, QuestionImagesAreStoredAsAttachments) {
  backend.on("POST", "/v1/ask", Reply::stream().write(sse_done()));
  const std::string cid = new_conversation();
  const std::string payload = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk";
  Json question = user_message("u-1", "What is this?");
  question["images"] =
      Json::array({Json{{"base64", payload}, {"mimeType", "image/png"}, {"name", "shot.png"}}});
  ASSERT_TRUE(ask(cid, "ai-1", question).ok());
  const Json message = stored_message(cid, "u-1");
  ASSERT_TRUE(message.is_object());
  EXPECT_EQ(dump_compact(stored(cid)).find(payload), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "conversations" / "attachments" / cid));
}

// A kill lost the whole answer: its text is stored now and then while it streams (the status
// stays "streaming" until the end), so a kill loses seconds of it.
TEST_F(AnswerStreamTest, TheTextIsStoredNowAndThenWhileItStreams) {
  backend.on("POST", "/v1/ask",
             Reply::stream()
                 .write(sse_line(chunk("one ")))
                 .pause(kPartialAnswerStoreInterval + 500ms)
                 .write(sse_line(chunk("two ")))
                 .wait_signal("finish")
                 .write(sse_line(chunk("three"))));
  const std::string cid = new_conversation();
  auto running = std::async(std::launch::async, [&] { return ask(cid, "ai-1"); });
  ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", 2, 20s));
  // Stored off the reading thread, at the latest the interval after the second piece.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stored_message(cid, "ai-1").value("content", "") != "one two " &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(
      stored_message(cid, "ai-1"),
      (Json{{"content", "one two "}, {"id", "ai-1"}, {"role", "ai"}, {"status", "streaming"}}));
  backend.signal("finish");
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(*running.get(), Json({{"success", true}}));
  EXPECT_EQ(stored_message(cid, "ai-1")["content"], "one two three");
  EXPECT_EQ(stored_message(cid, "ai-1")["status"], "complete");
}

// A stalled answer is when users kill the program, and the text that came before the pause was
// stored only with the next piece, which never came: a kill -9 lost it. A piece is stored soon
// after it arrives whether or not more comes; after the kill the next start ends the answer
// "interrupted" with it.
TEST_F(AnswerStreamTest, APieceBeforeAPauseIsStoredAndOutlivesAKill) {
  backend.on("POST", "/v1/ask",
             Reply::stream()
                 .write(sse_line(chunk("Held back ")))
                 .wait_signal("after the kill")
                 .write(sse_done()));
  const std::string cid = new_conversation();
  // The answer streams in a process of its own, as in the program, which the test kills.
  const std::string writer =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "answer_writer").string();
  std::vector<std::string> args = {writer, dir.path().string(), files->dir.string(), cid, "ai-1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, writer.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  auto content = [&] {
    const Json m = stored_message(cid, "ai-1");
    return m.is_object() ? m.value("content", "") : std::string();
  };
  // Stored while the reply pauses, nothing more coming. A writer that ends by itself (it could
  // not ask, or store) is told at once, with its status, rather than waited for.
  int status = 0;
  bool ended = false;
  EXPECT_TRUE(wait_until([&] {
    ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
    return ended || content() == "Held back ";
  }));
  ASSERT_FALSE(ended) << "the writer ended before the kill, status " << status
                      << " (2: arguments, 3: no client, 4: the answer failed)";
  EXPECT_EQ(content(), "Held back ");
  EXPECT_EQ(stored_message(cid, "ai-1")["status"], "streaming");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended before the kill: " << status;
  backend.signal("after the kill");

  // The next start.
  ConversationFiles reopened(files->dir);
  EXPECT_EQ(recover_interrupted_answers(reopened), 1u);
  EXPECT_EQ(
      stored_message(cid, "ai-1"),
      (Json{{"content", "Held back "}, {"id", "ai-1"}, {"role", "ai"}, {"status", "interrupted"}}));
  EXPECT_EQ(stored_message(cid, "u-1")["content"], "Question?");
  EXPECT_EQ(stored(cid)["status"], "interrupted");
}

// A full disk: the answer reached the page whole, but the store kept it "streaming" and empty
// and said so only on stderr. The end that cannot be stored is told with the event that ends
// the answer ("saveError"), once per run of such failures; the record keeps what it had (the
// answer "streaming", the conversation "active", never "complete" over an empty answer), and
// the next open ends the answer "interrupted".
TEST_F(AnswerStreamTest, AnEndTheDiskHasNoRoomForIsToldOnceAndEndedAtTheNextOpen) {
  vantrelo::testing::SmallDisk disk(files->dir, 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  std::atomic<int> asks{0};
  backend.on("POST", "/v1/ask", [&](const RecordedRequest&) {
    const std::string n = std::to_string(++asks);
    return Reply::stream()
        .write(sse_line(chunk("answer " + n)))
        .wait_signal("finish-" + n)
        .write(sse_line(Json{{"type", "done"}, {"model", "m"}}));
  });
  const std::string first = new_conversation(), second = new_conversation();
  // Answers 1 and 2 run; the disk fills; both end.
  auto a1 = std::async(std::launch::async, [&] { return ask(first, "a-1"); });
  ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", 1, 20s));
  auto a2 = std::async(std::launch::async, [&] { return ask(second, "a-2"); });
  ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", 2, 20s));
  disk.fill();
  auto end_of = [&](std::future<Result<Json>>& answer, const std::string& signal) {
    backend.signal(signal);
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(*answer.get(), Json({{"success", true}}));
    return pushes.events().back();
  };
  auto done = end_of(a1, "finish-1");
  EXPECT_EQ(done.event, "vantrelo:llmDone");
  EXPECT_EQ(done.payload["text"], "answer 1");
  EXPECT_EQ(done.payload["saveError"], "No space left on device");
  done = end_of(a2, "finish-2");
  EXPECT_EQ(done.payload["text"], "answer 2");
  EXPECT_FALSE(done.payload.contains("saveError")) << "told once per run of failures";
  for (const auto& [cid, mid] : {std::pair{first, "a-1"}, std::pair{second, "a-2"}}) {
    EXPECT_EQ(stored_message(cid, mid)["status"], "streaming");
    EXPECT_EQ(stored_message(cid, mid)["content"], "");
    EXPECT_EQ(stored(cid)["status"], "active");
  }

  // Room again: an end is stored, and the next failure is told again.
  disk.free_space();
  auto a3 = std::async(std::launch::async, [&] { return ask(first, "a-3"); });
  ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", 3, 20s));
  auto a4 = std::async(std::launch::async, [&] { return ask(second, "a-4"); });
  ASSERT_TRUE(pushes.wait_named("vantrelo:llmChunk", 4, 20s));
  done = end_of(a3, "finish-3");
  EXPECT_FALSE(done.payload.contains("saveError"));
  EXPECT_EQ(stored_message(first, "a-3")["status"], "complete");
  disk.fill();
  done = end_of(a4, "finish-4");
  EXPECT_EQ(done.payload["saveError"], "No space left on device");

  // The next open, with room: the answers whose end was lost end "interrupted".
  disk.free_space();
  ConversationFiles reopened(files->dir);
  EXPECT_EQ(recover_interrupted_answers(reopened), 2u);
  for (const auto& [cid, mid] :
       {std::pair{first, "a-1"}, std::pair{second, "a-2"}, std::pair{second, "a-4"}}) {
    EXPECT_EQ(stored_message(cid, mid)["status"], "interrupted") << mid;
  }
  EXPECT_EQ(stored_message(second, "a-4")["content"], "");
  EXPECT_EQ(stored_message(first, "a-3")["status"], "complete");
  EXPECT_EQ(stored(first)["status"], "interrupted");
}

// The store's folder "running" as a link to a folder of the user's cost the user's files at the
// next start (every "<word>.<word>" there was taken for the mark of an answer and removed
// through the link); as a file or a dangling link it failed every question. Whatever stands
// there is set aside, never entered, and a private folder takes its place.
TEST_F(AnswerStreamTest, ARunningFolderThatIsNotOursIsSetAsideAndQuestionsGoOn) {
  namespace fs = std::filesystem;
  const fs::path user = dir / "Documents";
  const std::map<std::string, std::string> user_files = {
      {"notes.txt", "meeting at ten\n"},
      {"holiday.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11)},
      // Empty and named like a mark of an answer whose conversation is gone.
      {"todo.list", ""},
      {"c1.a1", ""},
  };
  auto user_folder = [&] {
    std::map<std::string, std::string> now;
    for (const auto& e : fs::directory_iterator(user))
      now[e.path().filename().string()] = read_file(e.path());
    return now;
  };

  const fs::path running = files->dir / "running";
  fs::create_directories(files->dir);
  struct Case {
    const char* name;
    std::function<void()> put;
    std::function<void(const fs::path& aside)> check_aside;
  };
  const std::vector<Case> cases = {
      {"a link to a folder of the user's", [&] { fs::create_symlink(user, running); },
       [&](const fs::path& aside) {
         EXPECT_TRUE(fs::is_symlink(aside));
         EXPECT_EQ(fs::read_symlink(aside), user);
       }},
      {"a file", [&] { write_file(running, "the user's own text"); },
       [&](const fs::path& aside) {
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(aside)));
         EXPECT_EQ(read_file(aside), "the user's own text");
       }},
      {"a dangling link", [&] { fs::create_symlink(dir / "nowhere", running); },
       [&](const fs::path& aside) {
         EXPECT_TRUE(fs::is_symlink(aside));
         EXPECT_FALSE(fs::exists(dir / "nowhere"));
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(running.c_str(), 0600), 0); },
       [&](const fs::path& aside) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside))); }},
  };
  backend.on("POST", "/v1/ask",
             Reply::stream().write(sse_line(chunk("Answered"))).write(sse_done()));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(files->dir))
      if (e.path().filename().string().starts_with("running")) fs::remove_all(e.path());
    fs::remove_all(user);
    fs::create_directories(user);
    for (const auto& [name, bytes] : user_files) write_file(user / name, bytes);
    c.put();
    // A start: the marks an earlier run left are looked for.
    (void)recover_interrupted_answers(*files);
    EXPECT_EQ(user_folder(), user_files);

    const std::string cid = new_conversation();
    const std::string mid = "ai-" + std::to_string(++n);
    auto result = ask(cid, mid, user_message("u-" + std::to_string(n), "Question?"));
    EXPECT_TRUE(result.ok() && *result == Json({{"success", true}}))
        << (result.ok() ? dump_compact(*result) : result.error());
    EXPECT_EQ(stored_message(cid, mid)["content"], "Answered");
    EXPECT_EQ(stored_message(cid, mid)["status"], "complete");
    (void)recover_interrupted_answers(*files);
    EXPECT_EQ(user_folder(), user_files);

    // A private folder of ours in its place, its mark gone with the answer's end; what stood
    // there kept beside it as it was.
    const auto st = fs::symlink_status(running);
    EXPECT_TRUE(fs::is_directory(st));
    EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_directory(st) && fs::is_empty(running));
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(files->dir))
      if (e.path().filename().string().starts_with("running.corrupt-")) aside.push_back(e.path());
    EXPECT_EQ(aside.size(), 1u);
    if (aside.size() == 1) c.check_aside(aside[0]);
  }
}

}  // namespace
