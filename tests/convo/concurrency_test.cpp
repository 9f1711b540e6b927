// Many threads on one service: questions appended while answers register, stream, get
// cancelled by switching and creating, and the exit pass runs. Nothing stored may be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "convo/answer.hpp"
#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "store_fixture.hpp"

namespace vantrelo {
namespace {

using testing::StoreTest;

// Races calls on one conversation service, then reads the stored files back to check that the
// outcome holds in whatever order the threads ran. The first test sets writers against threads
// that stream, cancel, switch and interrupt until a shared flag stops them, then counts messages
// in the records and in the index. The second lets one answer finish while another begins, 200
// times over. Both join their threads before reading, since a running one could still change the
// files.
TEST_F(StoreTest, ThreadsAppendingAndCancellingLoseNothing) {
  auto service = new_conversation_service(files_, nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back((*service->create_conversation("general"))["id"]);

  constexpr int kWriters = 4, kPerWriter = 15;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Writer w puts question i in conversation (w + i) % 3, so writers keep meeting on the
        // same records. Each conversation ends with 4 x 5 = 20 questions.
        const std::string& conv = ids[(w + i) % ids.size()];
        auto stored = append_message(*files_, conv,
                                     {{"id", "w" + std::to_string(w) + "-" + std::to_string(i)},
                                      {"role", "user"},
                                      {"content", "question"}});
        EXPECT_TRUE(stored.ok());
      }
    });
  }
  // Answers that register, stream into their partial text and unregister, as the answer
  // stream does.
  for (int a = 0; a < 2; ++a) {
    threads.emplace_back([&, a] {
      auto& registry = service->registry();
      while (!stop) {
        const std::string& conv = ids[a];
        // cancel and partial are shared pointers, so copies of this stream use the same signal and
        // text as the loop below.
        AnswerStream stream{"ai", std::make_shared<CancelSignal>(), std::make_shared<PartialText>(),
                            registry.take_stream_id()};
        registry.insert(conv, stream);
        for (int k = 0; k < 20 && !stream.cancel->is_cancelled(); ++k) stream.partial->append("x");
        registry.remove_if_current(conv, stream.stream_id);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      for (const std::string& id : ids) {
        service->set_active_conversation(id);
        service->cancel_running_answer(id);
        (void)service->list_conversations_page(10, std::nullopt);
      }
      service->take_active_conversation();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      service->interrupt_running_answers();
      std::this_thread::yield();
    }
  });

  // The writers, first in the vector, are joined before stop is set, so the other threads keep
  // interfering until the last append.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();

  // Both counts are needed: a question stored twice could make up for a lost one in total, but not
  // among the distinct ids in seen.
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const std::string& id : ids) {
    auto c = load_conversation(*files_, id);
    ASSERT_TRUE(c);
    for (const std::string& mid : collect_message_ids((*c)["messages"])) seen.insert(mid);
    total += (*c)["messages"].size();
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kWriters * kPerWriter));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  auto list = list_conversation_summaries(*files_).value();
  std::size_t counted = 0;
  // The index must agree with the records, so its message counts are summed as well.
  for (const IndexEntry& e : *list) counted += e.summary()["messageCount"].get<std::size_t>();
  EXPECT_EQ(counted, total);
}

// An answer that completes while a newer one begins on the same conversation: whichever order
// the two take, the conversation ends "active" for the newer one, never "complete".
TEST_F(StoreTest, ACompletingAnswerNeverMarksANewerOnesConversationComplete) {
  auto service = new_conversation_service(files_, nullptr);
  const std::string id = (*service->create_conversation("general"))["id"];
  const auto question = [&](const std::string& mid) {
    return AnswerQuestion{id, mid, Json::array(), std::nullopt, ""};
  };
  for (int round = 0; round < 200; ++round) {
    auto older = begin_answer(*service, question("a" + std::to_string(round)));
    ASSERT_TRUE(older.ok()) << older.error();
    // The thread spins until go is set, so its start-up time does not settle which call comes
    // first.
    std::atomic<bool> go{false};
    std::thread completing([&] {
      while (!go) std::this_thread::yield();
      finish_answer(
          *service, *older,
          {AnswerEnd::kComplete, Json{{"status", "complete"}}, "vantrelo:llmDone", Json::object()});
    });
    go = true;
    auto newer = begin_answer(*service, question("b" + std::to_string(round)));
    // The join must precede the ASSERT below: a failed one returns from the test, and destroying a
    // joinable std::thread terminates the program.
    completing.join();
    ASSERT_TRUE(newer.ok()) << newer.error();
    auto c = load_conversation(*files_, id);
    ASSERT_TRUE(c);
    ASSERT_EQ((*c)["status"], "active") << "round " << round;
    // Ends the newer answer too, so the next round does not start with it still running.
    finish_answer(*service, *newer,
                  {AnswerEnd::kCancelled, Json{{"status", "interrupted"}}, "vantrelo:llmDone",
                   Json::object()});
  }
}

}  // namespace
}  // namespace vantrelo
