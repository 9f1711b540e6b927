// The conversation service: paging, the active conversation, running answers, the sweep of
// empty conversations and the exit pass, on real sealed files.
#include <gtest/gtest.h>

#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "store_fixture.hpp"

namespace vantrelo {
namespace {

using testing::conversation_json;
using testing::read_bytes;
using testing::StoreTest;

// Turns seconds into a time within one hour, so stamp(75) ends in 00:01:15.000Z. Below 3600 a
// larger n also sorts later as text.
std::string stamp(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-01-01T00:%02d:%02d.000Z", n / 60, n % 60);
  return buf;
}

class ServiceTest : public StoreTest {
 protected:
  // A running answer as the answer stream registers it.
  std::shared_ptr<CancelSignal> start_answer(const std::string& conversation_id,
                                             const std::string& message_id = "ai-1",
                                             const std::string& partial = "") {
    // The signal and the partial text are shared pointers. The caller keeps the signal, so a test
    // can still ask whether the answer was cancelled after the registry has dropped it.
    AnswerStream stream;
    stream.message_id = message_id;
    stream.cancel = std::make_shared<CancelSignal>();
    stream.partial = std::make_shared<PartialText>();
    stream.partial->append(partial);
    stream.stream_id = service_->registry().take_stream_id();
    service_->registry().insert(conversation_id, stream);
    return stream.cancel;
  }

  // Creating also makes the new conversation active and cancels the answer of the one active
  // before, so tests create their conversations before they start answers.
  std::string create() {
    auto c = service_->create_conversation("general");
    EXPECT_TRUE(c.ok());
    return (*c)["id"].get<std::string>();
  }

  std::shared_ptr<ConversationService> service_ = new_conversation_service(files_, nullptr);
};

TEST_F(ServiceTest, PagesOfTheList) {
  // Each record is one second newer than the one before, so c119 has to come first in the list and
  // c0 last.
  for (int i = 0; i < 120; ++i) {
    put_sealed("c" + std::to_string(i) + ".json",
               conversation_json("c" + std::to_string(i), stamp(i)));
  }
  // No limit means 50, 0 is raised to 1, and 1000 gives all 120 records. The total counts the
  // whole list whatever the page size.
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t size;
  } limits[] = {{std::nullopt, 50}, {0, 1}, {1, 1}, {1000, 120}, {120, 120}};
  for (const Case& c : limits) {
    Json page = service_->list_conversations_page(c.limit, std::nullopt).value();
    EXPECT_EQ(page["conversations"].size(), c.size);
    EXPECT_EQ(page["total"], 120);
  }

  std::vector<std::string> walked;
  std::optional<std::string> cursor;
  std::vector<std::size_t> sizes;
  // Follows the cursors as a client would. Each one is the last id of its page, and the next page
  // starts after it, so no id may be repeated or left out.
  for (;;) {
    Json page = service_->list_conversations_page(std::nullopt, cursor).value();
    EXPECT_EQ(page["total"], 120);
    sizes.push_back(page["conversations"].size());
    for (const Json& s : page["conversations"]) walked.push_back(s["id"]);
    if (page["nextCursor"].is_null()) break;
    EXPECT_EQ(page["nextCursor"], page["conversations"].back()["id"]);
    cursor = page["nextCursor"].get<std::string>();
  }
  // 120 records make two full pages and a rest of 20, and the last page has a null cursor.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  ASSERT_EQ(walked.size(), 120u);
  EXPECT_EQ(walked.front(), "c119");
  EXPECT_EQ(walked.back(), "c0");

  // A cursor at the last record and one that is not in the list both give an empty page, not an
  // error and not the first page again. withMessages is 0 because these records have no messages.
  const Json empty{{"conversations", Json::array()},
                   {"nextCursor", nullptr},
                   {"total", 120},
                   {"withMessages", 0}};
  EXPECT_EQ(service_->list_conversations_page(std::nullopt, "c0").value(), empty);
  EXPECT_EQ(service_->list_conversations_page(std::nullopt, "unknown").value(), empty);
  EXPECT_EQ(service_->list_conversations_page(5, "").value()["conversations"][0]["id"], "c119");
}

TEST_F(ServiceTest, CreatedConversationIsStoredListedAndActive) {
  // A mode of 40 characters is cut to 32 rather than refused.
  auto c = service_->create_conversation(std::string(40, 'm'));
  ASSERT_TRUE(c.ok());
  const std::string id = (*c)["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ((*c)["mode"], std::string(32, 'm'));
  EXPECT_EQ((*c)["title"], "New chat");
  EXPECT_EQ((*c)["status"], "active");
  EXPECT_EQ((*c)["createdAt"], (*c)["updatedAt"]);
  // What create returned must equal what a later read finds, so callers can use it without loading
  // the record again.
  EXPECT_EQ(*service_->get_conversation(id), *c);
  EXPECT_EQ(service_->get_active_conversation_id(), id);
  EXPECT_EQ((*service_->create_conversation(""))["mode"], "general");
  EXPECT_EQ(service_->list_conversations_page(std::nullopt, std::nullopt).value()["total"], 2);
  // An id that leaves the directory is refused, and so is "index", whose file name belongs to the
  // index and not to a conversation.
  EXPECT_FALSE(service_->get_conversation("../x"));
  EXPECT_FALSE(service_->get_conversation("index"));
}

TEST_F(ServiceTest, SwitchingTheActiveConversationCancelsOnlyWhenItChanges) {
  // The second create leaves b active, so a has to be made active before its answer starts.
  const std::string a = create(), b = create();
  ASSERT_TRUE(service_->set_active_conversation(a));
  auto answer = start_answer(a);
  // Choosing the conversation that is already active must not stop its answer.
  EXPECT_EQ(service_->set_active_conversation(a), a);
  EXPECT_FALSE(answer->is_cancelled());
  // Malformed or unknown ids change nothing.
  EXPECT_FALSE(service_->set_active_conversation(std::string("bad id")));
  // A refused switch leaves both the active id and the running answer as they were.
  EXPECT_FALSE(service_->set_active_conversation(std::string("unknown")));
  EXPECT_EQ(service_->get_active_conversation_id(), a);
  EXPECT_FALSE(answer->is_cancelled());
  EXPECT_EQ(service_->set_active_conversation(b), b);
  EXPECT_TRUE(answer->is_cancelled());
  EXPECT_TRUE(service_->has_running_answer(a));  // the answer removes itself when it stops

  auto on_b = start_answer(b);
  // Clearing the active conversation returns no id, as a refused switch does, but it does take
  // effect: the active id is gone and b's answer is cancelled.
  EXPECT_FALSE(service_->set_active_conversation(std::nullopt));
  EXPECT_FALSE(service_->get_active_conversation_id());
  EXPECT_TRUE(on_b->is_cancelled());

  ASSERT_TRUE(service_->set_active_conversation(a));
  auto again = start_answer(a);
  // Taking returns the active id and clears it in one call, so the second call finds nothing. It
  // also cancels the answer, as a switch would.
  EXPECT_EQ(service_->take_active_conversation(), a);
  EXPECT_TRUE(again->is_cancelled());
  EXPECT_FALSE(service_->take_active_conversation());
}

TEST_F(ServiceTest, CreatingCancelsOnlyTheActiveAnswer) {
  // The order matters: the conversation created last is the active one, so the answer in the other
  // runs in the background and has to survive the next create.
  const std::string other = create();
  const std::string active = create();
  auto on_other = start_answer(other);
  auto on_active = start_answer(active);
  const std::string fresh = create();
  EXPECT_TRUE(on_active->is_cancelled());
  EXPECT_FALSE(on_other->is_cancelled());
  EXPECT_EQ(service_->get_active_conversation_id(), fresh);
}

TEST_F(ServiceTest, RenameAndDelete) {
  const std::string id = create();
  // The long title has 195 letters, 5 spaces and 100 more letters. A cut at 200 leaves the spaces
  // at the end, so they must be trimmed after the cut to give 195 letters. The last title has an
  // em space on each side, so trimming is not limited to ASCII. Its literal is split because the E
  // would continue the hex escape.
  struct Case {
    std::string given, stored;
  } cases[] = {{"   ", "Untitled"},
               {"  Plans  ", "Plans"},
               {std::string(195, 'a') + "     " + std::string(100, 'b'), std::string(195, 'a')},
               {"\xE2\x80\x83"
                "Em"
                "\xE2\x80\x83",
                "Em"}};
  for (const Case& c : cases) {
    auto renamed = service_->rename_conversation(id, c.given);
    ASSERT_TRUE(renamed);
    EXPECT_EQ((*renamed)["title"], c.stored);
    EXPECT_EQ((*service_->get_conversation(id))["title"], c.stored);
  }
  EXPECT_FALSE(service_->rename_conversation("unknown", "x"));
  EXPECT_FALSE(service_->rename_conversation("bad id", "x"));

  // The conversation is still active from its creation, so deleting it has to cancel its answer
  // and clear the active id as well.
  auto answer = start_answer(id);
  EXPECT_TRUE(service_->delete_conversation(id));
  EXPECT_TRUE(answer->is_cancelled());
  EXPECT_FALSE(service_->get_active_conversation_id());
  EXPECT_FALSE(service_->get_conversation(id));
  // Deleting a well-formed id that has no record counts as success, while a malformed id is
  // refused.
  EXPECT_TRUE(service_->delete_conversation("never-stored"));
  EXPECT_FALSE(service_->delete_conversation("bad/id"));
  EXPECT_EQ(service_->list_conversations_page(std::nullopt, std::nullopt).value()["total"], 0);
}

// The count of the conversations that have messages, kept with the index, against the list it
// counts, through each change of the index and a later start.
TEST_F(ServiceTest, TheCountOfSavedChatsFollowsEveryChange) {
  // Counts the listed conversations that have messages and compares that with the kept count. The
  // limit of 500 is far above what this test creates, so the page is the whole list.
  auto counted = [&](ConversationService& service) {
    Json page = service.list_conversations_page(500, std::nullopt).value();
    std::size_t with_messages = 0;
    for (const Json& c : page["conversations"]) with_messages += c["messageCount"].get<int>() > 0;
    EXPECT_EQ(page["withMessages"], with_messages) << page.dump();
    return page["withMessages"].get<std::size_t>();
  };
  auto ask = [&](const std::string& id) {
    ASSERT_TRUE(append_message(*files_, id, Json{{"content", "q"}, {"id", ""}, {"role", "user"}}));
  };
  // Written before the service is first used, so this conversation is counted from its file and
  // not through a change.
  put_sealed("old.json", conversation_json("old", "2026-01-01T00:00:00.000Z",
                                           Json::array({Json{{"id", "m"}}})));
  EXPECT_EQ(counted(*service_), 1u);  // read from the files
  // New conversations are empty and must not raise the count.
  const std::string a = create(), b = create();
  EXPECT_EQ(counted(*service_), 1u);
  ask(a);
  EXPECT_EQ(counted(*service_), 2u);
  // The second question in a must not count it twice: only b's first one takes the count from 2 to
  // 3.
  ask(a);
  ask(b);
  EXPECT_EQ(counted(*service_), 3u);
  // A status change replaces the summary of a conversation that is already counted, so the count
  // must stay at 3.
  ASSERT_TRUE(set_conversation_status(*files_, b, "complete"));
  // The new empty conversation is the only one the sweep may delete. Deleting a then takes the
  // count from 3 to 2, leaving old and b.
  create();
  EXPECT_EQ(service_->prune_empty_conversations(), 1u);
  EXPECT_TRUE(service_->delete_conversation(a));
  EXPECT_EQ(counted(*service_), 2u);
  // The index may not be on disk yet, so it is written out before another store reads it. The
  // later service has its own ConversationFiles and shares no memory with this one.
  flush_conversation_index(*files_);
  auto later = new_conversation_service(std::make_shared<ConversationFiles>(dir()), nullptr);
  EXPECT_EQ(counted(*later), 2u);  // read from the index
}

TEST_F(ServiceTest, SweepDeletesOnlyRecordsKnownToBeEmpty) {
  // Each case sets what the index says apart from what the file holds. A record goes only when its
  // entry says 0, its file can be read and has an empty messages array, and no answer runs in it.
  // Being active does not protect it.
  struct Case {
    const char* id;
    Json summary_count;  // null: the entry has no "messageCount"
    enum { kEmpty, kWithMessages, kForeign, kNoFile, kNoMessagesArray } file;
    bool running, active, deleted;
  } cases[] = {
      {"empty", 0, Case::kEmpty, false, false, true},
      {"empty-active", 0, Case::kEmpty, false, true, true},
      {"empty-running", 0, Case::kEmpty, true, false, false},
      {"unreadable", 0, Case::kForeign, false, false, false},
      {"no-count", nullptr, Case::kEmpty, false, false, false},
      {"count-3-no-file", 3, Case::kNoFile, false, false, false},
      {"stale-count-0", 0, Case::kWithMessages, false, false, false},
      {"no-messages-array", 0, Case::kNoMessagesArray, false, false, false},
  };
  // Open the store first: the files and index below then stand as written, not as the check
  // of the index against the files at open would leave them.
  service_->list_conversations_page(std::nullopt, std::nullopt).value();
  Json index = Json::array();
  // Builds each summary from the record and then overrides its count, so that index and file can
  // disagree, as in stale-count-0, whose file has a message.
  for (const Case& c : cases) {
    Json record = conversation_json(c.id, stamp(1));
    if (c.file == Case::kWithMessages) record["messages"] = Json::array({Json{{"id", "m"}}});
    if (c.file == Case::kNoMessagesArray) record.erase("messages");
    // This record is empty too, but its envelope cannot be opened, so nothing proves that and the
    // file has to stay.
    if (c.file == Case::kForeign) {
      testing::write_bytes(file(std::string(c.id) + ".json"),
                           testing::foreign_envelope(dump_compact(record)));
    } else if (c.file != Case::kNoFile) {
      put_sealed(std::string(c.id) + ".json", record);
    }
    Json summary = summarize_conversation(record);
    // A missing count is not taken as 0: the entry stays although its file is empty.
    if (c.summary_count.is_null()) {
      summary.erase("messageCount");
    } else {
      summary["messageCount"] = c.summary_count;
    }
    index.push_back(summary);
  }
  put_sealed("index.json", index);
  // Done after the index is in place, because a conversation can only be made active when the
  // store knows its id.
  for (const Case& c : cases) {
    if (c.running) start_answer(c.id);
    if (c.active) {
      ASSERT_TRUE(service_->set_active_conversation(std::string(c.id)));
    }
  }

  // Just "empty" and "empty-active" meet all conditions.
  EXPECT_EQ(service_->prune_empty_conversations(), 2u);
  for (const Case& c : cases) {
    bool exists = std::filesystem::exists(file(std::string(c.id) + ".json"));
    // This case never had a file, so its absence says nothing about the sweep.
    if (c.file == Case::kNoFile) continue;
    EXPECT_EQ(exists, !c.deleted) << c.id;
  }
  EXPECT_FALSE(service_->get_active_conversation_id());
  // 8 entries less the 2 deleted. The entry without a file still counts, since its 3 messages keep
  // the sweep away from it.
  EXPECT_EQ(service_->list_conversations_page(std::nullopt, std::nullopt).value()["total"], 6);
}

TEST_F(ServiceTest, ARegistrationCancelsTheAnswerItDisplaces) {
  const std::string other_id = create(), id = create();
  // A conversation has one running answer at a time, so registering ai-2 takes the place of ai-1,
  // which must be told to stop.
  auto first = start_answer(id, "ai-1");
  auto second = start_answer(id, "ai-2");
  EXPECT_TRUE(first->is_cancelled());
  EXPECT_FALSE(second->is_cancelled());
  auto other = start_answer(other_id, "ai-3");  // another conversation is not touched
  EXPECT_FALSE(second->is_cancelled());
  EXPECT_FALSE(other->is_cancelled());
}

TEST_F(ServiceTest, ExitPassStoresPartialAnswersOnce) {
  const std::string a = create(), b = create();
  // Stores what a reply has on disk while it streams: the question and an empty answer marked as
  // streaming. The answer's id must match the one registered below, since the exit pass has to
  // find the message to put the text in.
  for (const std::string& id : {a, b}) {
    ASSERT_TRUE(
        append_message(*files_, id, {{"id", "q"}, {"role", "user"}, {"content", "Q"}}).ok());
    ASSERT_TRUE(append_message(
                    *files_, id,
                    {{"id", "ai-" + id}, {"role", "ai"}, {"content", ""}, {"status", "streaming"}})
                    .ok());
  }
  // The partial texts exist only in memory until the exit pass stores them.
  auto sig_a = start_answer(a, "ai-" + a, "partial A");
  auto sig_b = start_answer(b, "ai-" + b, "partial B");
  service_->interrupt_running_answers();
  for (const auto& [id, text] : {std::pair{a, "partial A"}, std::pair{b, "partial B"}}) {
    Json c = *service_->get_conversation(id);
    EXPECT_EQ(c["status"], "interrupted");
    EXPECT_EQ(c["messages"][1]["content"], text);
    EXPECT_EQ(c["messages"][1]["status"], "interrupted");
  }
  EXPECT_TRUE(sig_a->is_cancelled());
  EXPECT_TRUE(sig_b->is_cancelled());
  // The pass also takes the answer out of the registry, so the second pass below has nothing left
  // to store.
  EXPECT_FALSE(service_->has_running_answer(a));

  // Compares the files byte by byte, so a second write would show even if the conversation still
  // read the same way.
  const std::string before_a = read_bytes(file(a + ".json"));
  const std::string before_index = read_bytes(file("index.json"));
  service_->interrupt_running_answers();
  EXPECT_EQ(read_bytes(file(a + ".json")), before_a);
  EXPECT_EQ(read_bytes(file("index.json")), before_index);
}

TEST(CancelSignalTest, WakesWaitersAndRunsWatchersOnce) {
  CancelSignal signal;
  int runs = 0;
  auto token = signal.on_cancel([&] { ++runs; });
  int removed_runs = 0;
  // Removed before the cancel, so this watcher must not run at all.
  signal.remove_watch(signal.on_cancel([&] { ++removed_runs; }));
  // The thread may reach wait() before or after the cancel. It has to return in both cases, or the
  // join below would hang.
  std::thread waiter([&] { signal.wait(); });
  // Nothing has been cancelled yet, so the wait runs out and returns false.
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(1)));
  signal.cancel();
  // The second cancel must not run the watcher again.
  signal.cancel();
  waiter.join();
  EXPECT_TRUE(signal.is_cancelled());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  // Removing a watcher that has already run is allowed, so owners can clean up without asking
  // whether the cancel came first.
  signal.remove_watch(token);
  int late = 0;
  // A watcher added after the cancel runs at once, so code that registers late does not miss it.
  signal.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace vantrelo
