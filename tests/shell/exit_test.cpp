// The program's end and the conversation store: the exit pass waits for the store a bounded
// while whatever holds the store's lock, and writes nothing beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "app/lifecycle.hpp"
#include "convo/files.hpp"
#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "secret/storage_key.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/random.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;

// The storage key as a keyring gives it: at once, or only once the test lets it come (a lookup
// standing at the keyring's unlock prompt).
class KeyringStandIn {
 public:
  KeyringStandIn(std::string key, bool held) : key_(std::move(key)), held_(held) {
    set_storage_key_provider([this] {
      std::unique_lock hold(lock_);
      asked_ = true;
      changed_.notify_all();
      changed_.wait(hold, [&] { return !held_; });
      return std::optional<std::string>(key_);
    });
    reset_storage_key_for_tests();
  }
  ~KeyringStandIn() {
    let_go();
    set_storage_key_provider({});
    reset_storage_key_for_tests();
  }
  KeyringStandIn(const KeyringStandIn&) = delete;
  KeyringStandIn& operator=(const KeyringStandIn&) = delete;

  bool wait_asked() {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, testing::test_time_left(), [&] { return asked_; });
  }
  void let_go() {
    {
      std::lock_guard hold(lock_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string key_;
  bool held_;
  bool asked_ = false;
};

// The store's lock held by a write that does not end (a disk that stopped answering), or by a
// read waiting for the storage key at the keyring's unlock prompt: the exit pass waited for the
// lock for as long, and the program did not end. Now it ends within its bound and writes nothing
// meanwhile; what it had to store is stored once the lock is free, never beside its holder.
TEST(Exit, TheExitPassEndsWithinItsBoundWhateverHoldsTheStore) {
  const std::string key = random_bytes(kStorageKeySize);
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "a write holds the store" : "a read waiting for the key holds the store");
    testing::TempDir dir;
    std::string id;
    {
      // What an earlier run stored: a conversation whose answer it left streaming.
      KeyringStandIn keyring(key, false);
      auto files = std::make_shared<ConversationFiles>(dir.path());
      ConversationService earlier(files, nullptr);
      Result<Json> made = earlier.create_conversation("general");
      ASSERT_TRUE(made) << made.error();
      id = (*made)["id"].get<std::string>();
      ASSERT_TRUE(append_message(*files, id, {{"id", "q"}, {"role", "user"}, {"content", "Q?"}}));
      ASSERT_TRUE(append_message(
          *files, id, {{"id", "a"}, {"role", "ai"}, {"content", ""}, {"status", "streaming"}}));
      flush_conversation_index(*files);
    }
    // This run: the key comes at once (and the answer streams here), or not while the test holds
    // it.
    KeyringStandIn keyring(key, !write);
    auto app = std::make_shared<AppState>();
    auto files = std::make_shared<ConversationFiles>(dir.path());
    app->conversation_service = new_conversation_service(files, nullptr);
    auto partial = std::make_shared<PartialText>();
    partial->append("Half an");
    if (write) {
      // The run read its history, and an answer began.
      (void)list_conversation_summaries(*files);
      app->conversation_service->registry().insert(
          id, AnswerStream{"a", std::make_shared<CancelSignal>(), partial,
                           app->conversation_service->registry().take_stream_id()});
    }
    std::unique_lock<std::mutex> held(files->lock, std::defer_lock);
    std::thread reader;
    if (write) {
      held.lock();
    } else {
      reader = std::thread([files] { (void)list_conversation_summaries(*files); });
      ASSERT_TRUE(keyring.wait_asked());
    }
    const auto stored = testing::files_under(dir.path());

    ::testing::internal::CaptureStderr();
    auto ended = std::async(std::launch::async, [app] { run_exit_pass(*app); });
    const bool in_time = ended.wait_for(3 * kExitStoreWait) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the exit pass still waits for the store";
    EXPECT_EQ(testing::files_under(dir.path()), stored);
    // Said where the store kept it waiting; a read waiting for the key has nothing to wait for.
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("[convo] the conversation store was still busy") != std::string::npos,
              write && in_time)
        << said;

    if (held.owns_lock()) held.unlock();
    keyring.let_go();
    ended.wait();
    if (reader.joinable()) reader.join();
    // What the exit pass left to a thread of its own is done once that thread lets go of the
    // store.
    EXPECT_TRUE(testing::wait_until([&] { return app->conversation_service.use_count() == 1; }));
    if (write) {
      // Stored once the lock was free.
      std::optional<Json> stored_record = load_conversation(*files, id);
      ASSERT_TRUE(stored_record);
      Json record = *stored_record;
      EXPECT_EQ(record["messages"][1]["status"], "interrupted");
      EXPECT_EQ(record["messages"][1]["content"], "Half an");
      EXPECT_EQ(record["status"], "interrupted");
    }
  }
}

}  // namespace
}  // namespace vantrelo
