// The overlay when the store has no room for an answer: the conversations live on a small file
// system of their own, which is full when the answer ends. The answer shows as it came, and the
// status says that it could not be saved, and why.
#include <gtest/gtest.h>

#include <string>

#include "convo/files.hpp"
#include "convo/service.hpp"
#include "support/fake_backend.hpp"
#include "support/overlay_session.hpp"
#include "support/page_app.hpp"
#include "support/small_disk.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::PageApp;
using testing::Reply;
using testing::sse_line;

class OverlayStore : public testing::OverlayPageTest {};

TEST_F(OverlayStore, AnAnswerThatCannotBeSavedIsToldInTheStatus) {
  // Mounted before the first conversation is stored.
  testing::SmallDisk disk(app.state().conversation_service->files().dir, 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  ASSERT_NO_FATAL_FAILURE(testing::start_overlay_session(app));
  app.backend().on("POST", "/v1/ask",
                   Reply::stream()
                       .write(sse_line({{"type", "chunk"}, {"text", "Kept on screen."}}))
                       .wait_signal("finish")
                       .write(sse_line({{"type", "done"}, {"model", "m"}})));
  app.type("overlay", "#question-input", "Will this be saved?");
  app.key("overlay", "#question-input", "Enter");
  ASSERT_TRUE(page_until("messages.length === 2 && messages[1].content === 'Kept on screen.'"));
  const std::string cid = page("return conversationId;");
  disk.fill();
  app.backend().signal("finish");
  ASSERT_TRUE(
      page_until("!streaming && messages[1].status === 'complete' && answerViews.size === 0"));
  Json shown = page(
      "return [document.getElementById('status-text').textContent,"
      " document.getElementById('status-pill').className,"
      " document.getElementById('thinking-bar').hidden,"
      " document.querySelector(`#chat [data-msg-id=\"${messages[1].id}\"] .msg__bubble`)"
      ".textContent.trim()];");
  EXPECT_EQ(shown, Json::array({"Could not save this answer: No space left on device",
                                "status-pill status-pill--idle", true, "Kept on screen."}));
  snapshot("answer-not-saved");
  // On disk the answer is as it was stored last, and not complete.
  auto record = stored(cid);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["messages"][1]["status"], "streaming");
  EXPECT_NE((*record)["status"], "complete");
  disk.free_space();
}

}  // namespace
}  // namespace vantrelo
