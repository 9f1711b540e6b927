// The conversation store's readers: the index, a conversation record and an attachment file,
// each as any bytes (plain, or sealed under the store's key), read through the conversation
// channels the pages call. Every reply must serialise; nothing may crash or hang.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/app_state.hpp"
#include "convo/service.hpp"
#include "fuzz_support.hpp"
#include "ipc/dispatch.hpp"
#include "secret/envelope.hpp"

using namespace vantrelo;

namespace {

// A record that points at every kind of attachment "a1" can be, so the attachment reader runs.
const char* const kRecord = R"({"attachments":[{"attachmentId":"a1","kind":"image"}],
  "createdAt":"2026-01-01T00:00:00.000Z","id":"c1","messages":[
  {"content":"see attachment:a1","fileAttachmentId":"a1","id":"m1","images":[{"attachmentId":"a1"}],
   "context":[{"attachmentId":"a1","name":"n","type":"text"}],"role":"user"}],
  "mode":"general","status":"active","title":"t","updatedAt":"2026-01-01T00:00:00.000Z","version":1})";
const char* const kAttachment =
    R"({"data":"aGVsbG8=","kind":"image","mimeType":"image/png","name":"a"})";

Json call(AppState& app, const std::string& channel, Json payload) {
  auto reply = ipc(app, "overlay",
                   Json{{"channel", "vantrelo:conversation:" + channel},
                        {"args", Json::array({std::move(payload)})}});
  fuzz::check(reply.ok(), "a conversation channel refused its call");
  (void)dump_compact(*reply);
  return *reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_fixed_storage_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int where = in.ConsumeIntegralInRange(0, 2);  // index, record, attachment
  const bool sealed = in.ConsumeBool();
  const std::string bytes = in.ConsumeRemainingBytesAsString();
  const std::string file = sealed ? seal_envelope(bytes) : bytes;

  const auto dir = fuzz::scratch_dir() / "conversations";
  fuzz::reset_dir(dir);
  fuzz::write_bytes(dir / "c1.json", where == 1 ? file : seal_envelope(kRecord));
  fuzz::write_bytes(dir / "attachments" / "c1" / "a1.json",
                    where == 2 ? file : seal_envelope(kAttachment));
  if (where == 0) fuzz::write_bytes(dir / "index.json", file);

  AppState app;
  app.conversation_service =
      new_conversation_service(std::make_shared<ConversationFiles>(dir), nullptr);
  call(app, "list", Json::object());
  call(app, "list", Json{{"limit", 1}, {"cursor", "c1"}});
  call(app, "get", Json{{"id", "c1"}});
  call(app, "export", Json{{"id", "c1"}});
  call(app, "setActive", Json{{"id", "c1"}});
  call(app, "getActive", Json::object());
  call(app, "appendTranscript", Json{{"id", "c1"}, {"content", "heard"}, {"messageId", "t1"}});
  call(app, "rename", Json{{"id", "c1"}, {"title", "renamed"}});
  call(app, "list", Json::object());
  call(app, "delete", Json{{"id", "c1"}});
  call(app, "list", Json::object());
  return 0;
}
