/*
 * Wires a real conversation service to a fake back end, so that a test can drive an answer and
 * then check both the stored record and the pushed events. The service hands each event to a
 * callback that files it in a recorder guarded by a mutex, where the test thread copies the events
 * out or blocks until enough have come. The settings and token stores are shared with the client,
 * and SetUp fills them last.
 */
#pragma once
// A real conversation store, token and settings in a temp dir, a back-end client pointed at a
// fake back end, and a recorder of the events pushed to the overlay.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "config/config_store.hpp"
#include "convo/files.hpp"
#include "convo/service.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"

namespace vantrelo::testing {

struct Pushed {
  std::string event;
  Json payload;
};

class PushRecorder {
 public:
  void record(std::string_view event, const Json& payload) {
    std::lock_guard lock(mu_);
    pushed_.push_back(Pushed{std::string(event), payload});
    // Wakes every waiter, since each may be waiting for a different event or count.
    cv_.notify_all();
  }
  std::vector<Pushed> all() const {
    std::lock_guard lock(mu_);
    return pushed_;
  }
  std::vector<Pushed> named(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<Pushed> out;
    for (const auto& p : pushed_)
      if (p.event == event) out.push_back(p);
    return out;
  }
  bool wait_for(std::string_view event, std::size_t count = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so events recorded earlier count too: after one
    // chunk, waiting for a second needs a count of 2. Returns false on timeout.
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& p : pushed_) n += p.event == event;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Pushed> pushed_;
};

class AnswerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config = load_config_store(dir.path());
    tokens = new_token_store(dir.path());
    auto built = build_api_client(config, tokens);
    // A fatal failure here leaves SetUp, and GoogleTest then skips the test body, so no test runs
    // with a null client.
    ASSERT_TRUE(built.ok()) << built.error();
    client = *built;
    files = std::make_shared<ConversationFiles>(dir.path() / "conversations");
    service = new_conversation_service(
        files, client,
        [this](std::string_view event, const Json& payload) { pushes.record(event, payload); });
    set_config_value(*config, "serverUrl", backend.base_url());
    tokens->set_token("tok");
  }

  std::string new_conversation() {
    auto created = service->create_conversation("general");
    EXPECT_TRUE(created.ok());
    // EXPECT does not stop the test, so a failed creation yields an empty id instead of reading a
    // missing value.
    return created.ok() ? (*created)["id"].get<std::string>() : std::string();
  }
  Json stored(const std::string& conversation_id) {
    auto c = load_conversation(*files, conversation_id);
    return c ? *c : Json();
  }
  // The stored message with this id, or null.
  Json stored_message(const std::string& conversation_id, const std::string& message_id) {
    Json c = stored(conversation_id);
    // A conversation that did not load is a null Json, for which contains is false, so the result
    // is null.
    if (c.contains("messages"))
      for (const auto& m : c["messages"])
        if (m.value("id", "") == message_id) return m;
    return nullptr;
  }
  static Json user_message(const std::string& id, const std::string& content) {
    return Json{{"id", id}, {"role", "user"}, {"content", content}};
  }

  TempDir dir;
  FakeBackend backend;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<TokenStore> tokens;
  std::shared_ptr<ApiClient> client;
  std::shared_ptr<ConversationFiles> files;
  // Declared before the service, whose callback writes here, so it is destroyed after the
  // fixture's hold on the service is released.
  PushRecorder pushes;
  std::shared_ptr<ConversationService> service;
};

}  // namespace vantrelo::testing
