// Attachments put back in place for the page and for an export.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "convo/attachments.hpp"
#include "convo/messages.hpp"
#include "convo/resolve.hpp"
#include "convo/service.hpp"
#include "store_fixture.hpp"
#include "util/base64.hpp"

namespace vantrelo {
namespace {

using testing::conversation_json;
using testing::StoreTest;

// Counts the opens of files in one directory, through the kernel.
class OpenCounter {
 public:
  explicit OpenCounter(const std::filesystem::path& dir) {
    // Without IN_NONBLOCK the last read in drain() would wait for another event instead of failing
    // and ending its loop.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Only opens after this point are counted, so a test makes the counter after it has stored its
    // attachments.
    inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
  }
  ~OpenCounter() { close(fd_); }
  // Returns the opens since the last drain, by file name. The events are taken from the kernel's
  // queue, so a second call does not count them again.
  std::map<std::string, int> drain() {
    std::map<std::string, int> opens;
    // The events are read in place through a cast pointer, so the buffer needs their alignment.
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) {
      // One read can return several events of different sizes, packed one after another.
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // An event on the directory itself has no name and is not counted.
        if (ev->len) ++opens[ev->name];
        // len includes the padding after the name, so this lands on the next event's header.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return opens;
  }

 private:
  int fd_ = -1;
};

class ResolveTest : public StoreTest {
 protected:
  // The record is written straight to disk, without the service, so each test starts with a stored
  // conversation "c" that its helpers refer to.
  void SetUp() override {
    put_sealed("c.json", conversation_json("c", "2026-01-01T00:00:00.000Z"));
  }

  // The payload is base64 text for each kind, so tests encode plain text before they pass it.
  std::string store(std::string_view kind, std::string_view payload,
                    std::string_view mime = "image/png", std::string_view name = "n") {
    auto id = store_attachment(*service_, "c", name, mime, kind, payload);
    EXPECT_TRUE(id.ok());
    return *id;
  }
  void append(Json message) {
    message["role"] = "user";
    ASSERT_TRUE(append_message(*files_, "c", std::move(message)).ok());
  }
  std::filesystem::path attachment_path(const std::string& id) {
    return dir() / "attachments" / "c" / (id + ".json");
  }
  // Loads the whole conversation again on each call, so a test can remove an attachment's file
  // between two calls and see the difference. A failed load gives a null value.
  Json resolved_message(std::size_t i = 0) {
    auto c = load_conversation_resolved(*service_, "c");
    EXPECT_TRUE(c);
    return c ? (*c)["messages"][i] : Json();
  }

  // Initialized before SetUp runs, so the service already exists when c.json is written.
  std::shared_ptr<ConversationService> service_ = new_conversation_service(files_, nullptr);
};

TEST_F(ResolveTest, AttachmentLinkBeforeAndAfterItsFileIsDeleted) {
  // One attachment is used twice, by a link in the text and by an images entry, because the two
  // are resolved differently once the file is gone.
  const std::string id = store("image", "iVBORw0KGgo=");
  append({{"content", "look ![the chart](attachment:" + id + ") here"},
          {"images", {{{"attachmentId", id}, {"name", "chart.png"}}}}});
  Json m = resolved_message();
  EXPECT_EQ(m["content"], "look ![the chart](data:image/png;base64,iVBORw0KGgo=) here");
  EXPECT_EQ(m["images"], Json::array({Json{{"attachmentId", id},
                                           {"base64", "iVBORw0KGgo="},
                                           {"mimeType", "image/png"},
                                           {"name", "chart.png"}}}));

  // Without the file the link turns into a note that keeps its alt text, while the images entry is
  // dropped.
  std::filesystem::remove(attachment_path(id));
  m = resolved_message();
  EXPECT_EQ(m["content"], "look [image unavailable: the chart] here");
  EXPECT_EQ(m["images"], Json::array());
  // Nothing was written back.
  EXPECT_EQ((*load_conversation(*files_, "c"))["messages"][0]["content"],
            "look ![the chart](attachment:" + id + ") here");
}

TEST_F(ResolveTest, MalformedLinksAreLeftAsTheyAre) {
  // An id of 129 characters, one with a dot and one with no characters. They must not turn into
  // the "image unavailable" note, which is for well-formed links whose file is gone.
  const std::string long_id(129, 'a');
  const std::string content =
      "![a](attachment:" + long_id + ") ![b](attachment:x.y) ![c](attachment:)";
  append({{"content", content}});
  EXPECT_EQ(resolved_message()["content"], content);
}

TEST_F(ResolveTest, EachFileIsReadOncePerLoad) {
  const std::string id = store("image", "QUJD");
  append({{"content", "![1](attachment:" + id + ") and ![2](attachment:" + id + ")"},
          {"images", {{{"attachmentId", id}}}}});
  append({{"content", "again ![3](attachment:" + id + ")"}});
  // Three links in two messages and one images entry name the same file, so a load that read it
  // per use would count 4 opens. The counter starts after the attachment was stored, which leaves
  // those opens out.
  OpenCounter opens(dir() / "attachments" / "c");
  Json m = resolved_message();
  EXPECT_EQ(m["content"], "![1](data:image/png;base64,QUJD) and ![2](data:image/png;base64,QUJD)");
  EXPECT_EQ(opens.drain()[id + ".json"], 1);
}

TEST_F(ResolveTest, TextsComeBackRepairedAndMissingOnesEmpty) {
  // Two kinds of broken UTF-8: a byte that can never occur, and the first two bytes of a
  // three-byte character. The literal is split because "\xff" followed by b would be read as one
  // longer hex escape.
  const std::string bad_utf8 = store("file",
                                     base64_encode("a\xff"
                                                   "b\xe2\x82"),
                                     "text/plain");
  const std::string ctx = store("context", base64_encode("context text"), "text/plain");
  const std::string gone_ctx = store("context", base64_encode("gone"), "text/plain");
  const std::string gone_file = store("file", base64_encode("gone file"), "text/plain");
  append({{"content", "q1"},
          {"fileAttachmentId", bad_utf8},
          {"context",
           {{{"attachmentId", ctx}, {"name", "clip"}, {"type", "text"}, {"extra", 1}},
            {{"attachmentId", gone_ctx}, {"name", "old"}, {"type", "url"}},
            {{"name", "no id"}}}}});
  append({{"content", "q2"}, {"fileAttachmentId", gone_file}});
  std::filesystem::remove(attachment_path(gone_ctx));
  std::filesystem::remove(attachment_path(gone_file));

  Json m = resolved_message(0);
  // Each broken part becomes one U+FFFD, also the cut-off character of two bytes.
  EXPECT_EQ(m["fullFileContent"],
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // A resolved context entry has just content, name and type: the id and "extra" are gone, a lost
  // file gives empty content, and a missing type is null.
  EXPECT_EQ(m["context"],
            Json::array({Json{{"content", "context text"}, {"name", "clip"}, {"type", "text"}},
                         Json{{"content", ""}, {"name", "old"}, {"type", "url"}},
                         Json{{"content", ""}, {"name", "no id"}, {"type", nullptr}}}));
  Json second = resolved_message(1);
  // Unlike a context entry, a lost file attachment gets no text member at all, and its id stays in
  // the message.
  EXPECT_EQ(second["fileAttachmentId"], gone_file);
  EXPECT_FALSE(second.contains("fullFileContent"));
}

TEST_F(ResolveTest, ImageTypeFallsBackToTheFileThenPng) {
  const std::string webp = store("image", "UklG", "image/webp");
  const std::string untyped = store("image", "QkJC", "");
  // Unseals the attachment, takes out its type and seals it again, so that the file has no type to
  // fall back on.
  Json file = *read_sealed_json(attachment_path(untyped));
  file.erase("mimeType");
  testing::write_bytes(attachment_path(untyped), seal_envelope(dump_compact(file)));
  // The first entry has no type, so the file's counts. The second has a number, which is not
  // accepted as a type, and its file has none either, which leaves image/png.
  append({{"content", ""},
          {"images", {{{"attachmentId", webp}}, {{"attachmentId", untyped}, {"mimeType", 3}}}}});
  Json images = resolved_message()["images"];
  EXPECT_EQ(images[0]["mimeType"], "image/webp");
  EXPECT_EQ(images[1]["mimeType"], "image/png");
  EXPECT_EQ(images[0]["name"], nullptr);
}

TEST_F(ResolveTest, RecordShapesAndUnknownIds) {
  // A record without these two members must still load and export, with null in their place.
  Json bare = conversation_json("bare", "2026-01-01T00:00:00.000Z");
  bare.erase("messages");
  bare.erase("attachments");
  put_sealed("bare.json", bare);
  auto loaded = load_conversation_resolved(*service_, "bare");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE((*loaded)["messages"].is_null());
  auto exported = export_conversation(*service_, "bare");
  ASSERT_TRUE(exported);
  EXPECT_TRUE((*exported)["attachments"].is_null());
  for (const char* id : {"unknown", "bad id", ""}) {
    EXPECT_FALSE(load_conversation_resolved(*service_, id)) << id;
    EXPECT_FALSE(export_conversation(*service_, id)) << id;
  }
}

TEST_F(ResolveTest, ExportCarriesEachAttachmentsData) {
  const std::string kept = store("image", "QUJD");
  // No message refers to this attachment, yet the export still has to list it.
  const std::string gone = store("image", "REVG");
  append({{"content", "![x](attachment:" + kept + ")"}});
  std::filesystem::remove(attachment_path(gone));
  auto exported = export_conversation(*service_, "c");
  ASSERT_TRUE(exported);
  EXPECT_EQ((*exported)["attachments"][0]["data"], "QUJD");
  EXPECT_EQ((*exported)["attachments"][0]["attachmentId"], kept);
  // The entry of a lost file stays in its place with null data, so the export still shows that it
  // existed.
  EXPECT_TRUE((*exported)["attachments"][1]["data"].is_null());
  // An export keeps the link as stored, where load_conversation_resolved would put the data into
  // the text.
  EXPECT_EQ((*exported)["messages"][0]["content"], "![x](attachment:" + kept + ")");
}

}  // namespace
}  // namespace vantrelo
