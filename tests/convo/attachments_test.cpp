// Attachments stored from a question: once per payload and kind, sealed, referenced.
#include <gtest/gtest.h>

#include "convo/attachments.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "convo/validation.hpp"
#include "store_fixture.hpp"
#include "util/base64.hpp"

namespace vantrelo {
namespace {

using testing::conversation_json;
using testing::StoreTest;

// Each test starts with one sealed conversation "c" on disk. The helpers pass a message through
// validation and extraction, then read back what was saved, so the checks see the files and not
// just the returned value.
class AttachmentTest : public StoreTest {
 protected:
  void SetUp() override {
    put_sealed("c.json", conversation_json("c", "2026-01-01T00:00:00.000Z"));
  }

  // Fills in what validation needs, so a case states just the members it is about. The role is
  // overwritten, while a given id or content is kept.
  Json validated(Json message) {
    message["role"] = "user";
    if (!message.contains("id")) message["id"] = "m1";
    if (!message.contains("content")) message["content"] = "";
    auto v = validate_user_message(message);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error());
    return *v;
  }

  // Takes the same route as a real question: validation first, then extraction. A failure is
  // recorded and gives null.
  Json extract(Json message) {
    auto stored = extract_message_attachments(*service_, "c", validated(std::move(message)));
    EXPECT_TRUE(stored.ok()) << (stored.ok() ? "" : stored.error());
    return stored.ok() ? *stored : Json();
  }

  // Loads the conversation anew at each call, so it shows what was really saved.
  Json refs() { return (*load_conversation(*files_, "c"))["attachments"]; }

  // Null stands for a file that is missing or could not be opened as sealed JSON.
  Json attachment_file(const std::string& id) {
    auto v = read_sealed_json(dir() / "attachments" / "c" / (id + ".json"));
    return v ? *v : Json();
  }

  // Initialised after the base class is constructed but before SetUp runs, so files_ has to be
  // ready once the base constructor is done.
  std::shared_ptr<ConversationService> service_ = new_conversation_service(files_, nullptr);
};

TEST_F(AttachmentTest, SameScreenshotTwiceIsStoredOnce) {
  const Json shot{{"base64", "iVBORw0KGgo="}, {"mimeType", "image/png"}, {"name", "shot.png"}};
  Json first = extract({{"content", "What is this?"}, {"images", {shot}}});
  // Another message id with the same picture: sharing works across the whole conversation, not
  // just within one message.
  Json second = extract({{"id", "m2"}, {"content", "And now?"}, {"images", {shot}}});
  ASSERT_EQ(refs().size(), 1u);
  const std::string id = refs()[0]["attachmentId"];
  EXPECT_EQ(
      first["images"],
      Json::array({Json{{"attachmentId", id}, {"mimeType", "image/png"}, {"name", "shot.png"}}}));
  EXPECT_EQ(second["images"][0]["attachmentId"], id);
  // Twelve base64 characters with one "=" decode to 12 / 4 * 3 - 1 = 8 bytes. The hash, by
  // contrast, is taken over the base64 text itself.
  EXPECT_EQ(refs()[0], (Json{{"attachmentId", id},
                             {"bytes", 8},
                             {"kind", "image"},
                             {"mimeType", "image/png"},
                             {"name", "shot.png"},
                             {"sha256", sha256_hex("iVBORw0KGgo=")}}));
  EXPECT_EQ(attachment_file(id), (Json{{"data", "iVBORw0KGgo="},
                                       {"kind", "image"},
                                       {"mimeType", "image/png"},
                                       {"name", "shot.png"}}));
  // Parses the file without unsealing it, because the helper above would hide whether it was
  // sealed at all.
  auto raw = parse_json(testing::read_bytes(dir() / "attachments" / "c" / (id + ".json")));
  EXPECT_TRUE(raw && json_true(*raw, "enc")) << "attachment files are sealed";
}

TEST_F(AttachmentTest, SameTextAsContextAndAsFileGivesTwo) {
  Json stored = extract({{"content", "**notes.txt** and **more**"},
                         {"context", {{{"content", "same text"}, {"name", "clip"}}}},
                         {"fullFileContent", "same text"}});
  ASSERT_EQ(refs().size(), 2u);
  EXPECT_EQ(refs()[0]["kind"], "context");
  EXPECT_EQ(refs()[1]["kind"], "file");
  // The name comes from the first bold text in the content, so "more" is ignored; the type follows
  // from that name.
  EXPECT_EQ(refs()[1]["name"], "notes.txt");
  EXPECT_EQ(refs()[1]["mimeType"], "text/plain");
  // Equal hashes with two entries show that the kind is part of what makes an attachment the same.
  EXPECT_EQ(refs()[0]["sha256"], refs()[1]["sha256"]);
  // The text itself is gone from the message; a reference with the type "text" takes its place.
  EXPECT_EQ(stored["context"],
            Json::array({Json{
                {"attachmentId", refs()[0]["attachmentId"]}, {"name", "clip"}, {"type", "text"}}}));
  EXPECT_EQ(stored["fileAttachmentId"], refs()[1]["attachmentId"]);
  EXPECT_FALSE(stored.contains("fullFileContent"));
  // Plain text is stored as base64 too, so it has to be decoded before comparing.
  EXPECT_EQ(*base64_decode(attachment_file(stored["fileAttachmentId"])["data"].get<std::string>()),
            "same text");
}

TEST_F(AttachmentTest, FileWithoutBoldTextIsNamedFile) {
  extract({{"content", "plain"}, {"fullFileContent", "x"}});
  EXPECT_EQ(refs()[0]["name"], "file");
}

TEST_F(AttachmentTest, PictureAndItsDataLinkShareOneAttachment) {
  Json stored = extract({{"content", "See ![my pic](data:image/png;base64,QUJD) here"},
                         {"images", {{{"base64", "QUJD"}, {"name", "pic"}}}}});
  // The names differ, "pic" and "my pic", but payload and kind agree, and those decide.
  ASSERT_EQ(refs().size(), 1u);
  const std::string id = refs()[0]["attachmentId"];
  EXPECT_EQ(stored["content"], "See ![my pic](attachment:" + id + ") here");
}

// A type that is missing or has no subtype becomes "image/png". The payload is whatever follows
// the comma, with or without ";base64", and is empty when there is no comma. Spaces before "data:"
// are skipped.
TEST_F(AttachmentTest, DataLinks) {
  struct Case {
    std::string link, mime, payload;
  } cases[] = {
      {"data:image/webp;base64,UklG", "image/webp", "UklG"},
      {"data:;base64,QUFB", "image/png", "QUFB"},
      {"data:image;base64,QkJC", "image/png", "QkJC"},
      {"data:image/png", "image/png", ""},
      {"  data:image/gif,R0lG", "image/gif", "R0lG"},
  };
  for (const Case& c : cases) {
    const std::size_t before = refs().size();
    Json stored = extract({{"content", "a ![alt](" + c.link + ") b"}});
    // The payloads all differ, so each case must add exactly one entry to the same conversation.
    ASSERT_EQ(refs().size(), before + 1) << c.link;
    const Json ref = refs().back();
    EXPECT_EQ(ref["mimeType"], c.mime) << c.link;
    EXPECT_EQ(ref["name"], "alt");
    EXPECT_EQ(attachment_file(ref["attachmentId"])["data"], c.payload) << c.link;
    EXPECT_EQ(stored["content"],
              "a ![alt](attachment:" + ref["attachmentId"].get<std::string>() + ") b");
  }
}

TEST_F(AttachmentTest, BytesCountTheDecodedPayload) {
  auto three = store_attachment(*service_, "c", "n", "image/png", "image", "QUJD");
  auto invalid = store_attachment(*service_, "c", "n", "image/png", "image", "not base64!");
  ASSERT_TRUE(three.ok() && invalid.ok());
  EXPECT_EQ(refs()[0]["bytes"], 3);
  // "QUJD" decodes to the three bytes "ABC". Text that is not base64 is still stored, with a size
  // of 0.
  EXPECT_EQ(refs()[1]["bytes"], 0);
}

TEST_F(AttachmentTest, EmptyListsLeaveNoMembers) {
  Json stored = extract({{"content", "hi"},
                         {"images", Json::array()},
                         {"context", Json::array()},
                         {"isMarkdown", true}});
  // Compares the whole message, so an empty "images" or "context" left over would fail here.
  EXPECT_EQ(stored,
            (Json{{"content", "hi"}, {"id", "m1"}, {"isMarkdown", true}, {"role", "user"}}));
  EXPECT_TRUE(refs().empty());
}

TEST_F(AttachmentTest, RefusalsLeaveNoFileBehind) {
  Json no_list = conversation_json("bare", "2026-01-01T00:00:00.000Z");
  // Without its list the conversation has nowhere to keep a reference, and is treated as corrupt
  // instead of being given a new list.
  no_list.erase("attachments");
  put_sealed("bare.json", no_list);
  auto r = extract_message_attachments(*service_, "bare",
                                       validated({{"images", {{{"base64", "QUJD"}}}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "corrupt record");
  // Not even the conversation's directory may remain, since nothing would refer to a file in it.
  EXPECT_FALSE(std::filesystem::exists(dir() / "attachments" / "bare"));

  auto missing = store_attachment(*service_, "gone", "n", "image/png", "image", "QUJD");
  EXPECT_EQ(missing.error(), "no such conversation");
  // The id becomes a directory name, so one with a "/" is refused for its form and not reported as
  // missing.
  EXPECT_EQ(store_attachment(*service_, "a/b", "n", "image/png", "image", "QUJD").error(),
            "invalid conversation id");
  auto link = extract_message_attachments(*service_, "gone",
                                          validated({{"content", "![x](data:image/png,QUJD)"}}));
  // An error met while replacing a link in the text must reach the caller just like one from the
  // picture list.
  EXPECT_EQ(link.error(), "no such conversation");
}

}  // namespace
}  // namespace vantrelo
