#pragma once
// A real conversation store, token and settings in a temp dir, a back-end client pointed at a
// fake back end, and a recorder of the events pushed to the pages.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "convo/files.hpp"
#include "convo/service.hpp"
#include "support/api_fixture.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_backend.hpp"

namespace vantrelo::testing {

class AnswerFixture : public ApiClientFixture {
 protected:
  void SetUp() override {
    ApiClientFixture::SetUp();
    if (HasFatalFailure()) return;
    files = std::make_shared<ConversationFiles>(dir.path() / "conversations");
    service = new_conversation_service(files, recorder);
    set_config_value(*config, "serverUrl", backend.base_url());
    tokens->set_token("tok");
  }

  std::string new_conversation() {
    auto created = service->create_conversation("general");
    EXPECT_TRUE(created.ok());
    return created.ok() ? (*created)["id"].get<std::string>() : std::string();
  }
  Json stored(const std::string& conversation_id) {
    auto c = load_conversation(*files, conversation_id);
    return c ? *c : Json();
  }
  // The stored message with this id, or null.
  Json stored_message(const std::string& conversation_id, const std::string& message_id) {
    Json c = stored(conversation_id);
    if (c.contains("messages"))
      for (const auto& m : c["messages"])
        if (m.value("id", "") == message_id) return m;
    return nullptr;
  }
  static Json user_message(const std::string& id, const std::string& content) {
    return Json{{"id", id}, {"role", "user"}, {"content", content}};
  }

  FakeBackend backend;
  std::shared_ptr<ConversationFiles> files;
  std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
  EventRecorder& pushes = *recorder;
  std::shared_ptr<ConversationService> service;
};

}  // namespace vantrelo::testing
