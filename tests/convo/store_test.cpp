// Conversation records, files, the index and message writes, against real files sealed under
// the real keyring's key.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/running.hpp"
#include "convo/validation.hpp"
#include "fsio/atomic_write.hpp"
#include "store_faults.hpp"
#include "store_fixture.hpp"
#include "util/text.hpp"

namespace vantrelo {
namespace {

using testing::conversation_json;
using testing::foreign_envelope;
using testing::listed;
using testing::read_bytes;
using testing::StoreTest;
using testing::write_bytes;

std::string ids_of(const SummaryList& list) {
  std::string out;
  for (const IndexEntry& e : list)
    out += (out.empty() ? "" : ",") + std::string(e.id().value_or(""));
  return out;
}

std::string ids_of(const Json& array) {
  std::string out;
  for (const Json& s : array) out += (out.empty() ? "" : ",") + json_string_or_empty(s, "id");
  return out;
}

SummaryList entries_of(const std::vector<Json>& summaries) {
  return SummaryList(summaries.begin(), summaries.end());
}

std::vector<Json> summaries_of(const SummaryList& list) {
  std::vector<Json> out;
  for (const IndexEntry& e : list) out.push_back(e.summary());
  return out;
}

TEST_F(StoreTest, RecordsAreSealedWhenTheKeyringHasAKey) {
  ASSERT_TRUE(has_storage_key()) << "the session keyring should give a key";
  auto path = conversation_file_path(*files_, "c1");
  ASSERT_TRUE(path.ok());
  ASSERT_TRUE(write_sealed_json(*path, conversation_json("c1", "2026-01-01T00:00:00.000Z")).ok());
  auto envelope = parse_json(read_bytes(*path));
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(json_true(*envelope, "enc"));
  // Base64 can hold any short text by chance; the record's own JSON it cannot.
  EXPECT_EQ(read_bytes(*path).find("\"id\""), std::string::npos) << "record must not be in clear";
  auto back = read_sealed_json(*path);
  ASSERT_TRUE(back);
  EXPECT_EQ(json_string_or_empty(*back, "id"), "c1");
}

TEST_F(StoreTest, PathBuildersRefuseIdsThatCouldNameOtherFiles) {
  for (std::string id :
       {std::string(), std::string(129, 'a'), std::string("."), std::string(".."), std::string("/"),
        std::string("a/b"), std::string("a b"), std::string("index")}) {
    auto conv = conversation_file_path(*files_, id);
    auto att = attachment_dir_path(*files_, id);
    ASSERT_FALSE(conv.ok()) << id;
    ASSERT_FALSE(att.ok()) << id;
    EXPECT_EQ(conv.error(), "invalid conversation id");
    EXPECT_EQ(att.error(), "invalid conversation id");
  }
  auto ok = conversation_file_path(*files_, std::string(128, 'a'));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->parent_path(), dir());
  EXPECT_EQ(*attachment_dir_path(*files_, "c-1"), dir() / "attachments" / "c-1");
}

TEST_F(StoreTest, ReadingAConversationFile) {
  const Json object{{"id", "c"}, {"messages", Json::array()}};
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nullopt: no file
    bool reads;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"empty", std::string(), false},
      {"not UTF-8", std::string("{\"id\":\"\xff\"}"), false},
      {"plain object", dump_compact(object), true},
      {"plain envelope", dump_compact(Json{{"data", dump_compact(object)}, {"enc", false}}), true},
      {"sealed here", seal_envelope(dump_compact(object)), true},
      {"sealed under another key", foreign_envelope(dump_compact(object)), false},
      {"not JSON", std::string("{oops"), false},
      {"envelope of not JSON", seal_envelope("{oops"), false},
      {"not an object", std::string("[1,2]"), false},
      // Used, a record this deep overflowed the stack (listing, saving, sending).
      {"messages nested 100,000 deep",
       seal_envelope("{\"id\":\"c\",\"messages\":" + std::string(100000, '[') +
                     std::string(100000, ']') + "}"),
       false},
      // Saved, it would overwrite the conversation it names.
      {"a record whose id names another conversation",
       seal_envelope(dump_compact(Json{{"id", "d"}, {"messages", Json::array()}})), false},
      {"a record without an id", seal_envelope(dump_compact(Json{{"messages", Json::array()}})),
       false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file("c.json"));
    if (c.bytes) write_bytes(file("c.json"), *c.bytes);
    auto value = load_conversation(*files_, "c");
    EXPECT_EQ(value.has_value(), c.reads) << c.what;
    if (value) {
      EXPECT_EQ(*value, object) << c.what;
    }
  }
}

TEST_F(StoreTest, RebuildKeepsOnlyConversationRecords) {
  put_sealed("a.json", conversation_json("a", "2026-01-01T00:00:00.000Z"));
  put_sealed("b.json", conversation_json("b", "2026-03-01T00:00:00.000Z"));
  put_sealed("c.json", conversation_json("c", "2026-02-01T00:00:00.000Z"));
  put_sealed("notes.txt", conversation_json("txt", "2026-04-01T00:00:00.000Z"));
  put_sealed("array.json", Json::array({conversation_json("arr", "2026-04-01T00:00:00.000Z")}));
  put_sealed("noid.json", Json{{"id", 5}, {"updatedAt", "2026-04-01T00:00:00.000Z"}});
  put_sealed("d.0123456789abcdef0123456789abcdef.tmp",
             conversation_json("tmp", "2026-04-01T00:00:00.000Z"));
  put_sealed("attachments/a/x.json", conversation_json("att", "2026-04-01T00:00:00.000Z"));

  auto list = listed(*files_);
  EXPECT_EQ(ids_of(*list), "b,c,a");
  auto stored = read_sealed_json(file("index.json"));
  ASSERT_TRUE(stored && stored->is_array());
  EXPECT_EQ(stored->size(), 3u);
  EXPECT_EQ(json_string_or_empty((*stored)[0], "id"), "b");
}

TEST_F(StoreTest, IndexAsStoredOrRebuilt) {
  put_sealed("a.json", conversation_json("a", "2026-01-01T00:00:00.000Z"));
  // Once the store is open, an index that reads as an array is taken as it stands.
  EXPECT_EQ(ids_of(*listed(*files_)), "a");
  // An empty array is a valid index: no rebuild.
  put_sealed("index.json", Json::array());
  EXPECT_TRUE(listed(*files_)->empty());
  // An object is not: rebuilt from the files.
  put_sealed("index.json", Json::object());
  EXPECT_EQ(ids_of(*listed(*files_)), "a");
  // Entries of a stored index are returned as they are, in their order.
  put_sealed("index.json", Json::array({Json{{"id", "z"}}, Json{{"id", "y"}}}));
  EXPECT_EQ(ids_of(*listed(*files_)), "z,y");
}

TEST_F(StoreTest, SavingTwiceKeepsOneEntryAtTheHead) {
  put_sealed("old.json", conversation_json("old", "2026-01-01T00:00:00.000Z"));
  Json record = conversation_json("c1", "2026-01-02T00:00:00.000Z");
  {
    std::lock_guard guard(files_->lock);
    ASSERT_TRUE(save_conversation_locked(*files_, record).ok());
  }
  const std::string first_stamp = json_string_or_empty(record, "updatedAt");
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  {
    std::lock_guard guard(files_->lock);
    ASSERT_TRUE(save_conversation_locked(*files_, record).ok());
  }
  EXPECT_GT(json_string_or_empty(record, "updatedAt"), first_stamp);
  auto list = listed(*files_);
  EXPECT_EQ(ids_of(*list), "c1,old");
  EXPECT_EQ((*list)[0].summary()["updatedAt"], record["updatedAt"]);
  auto stored = read_sealed_json(file("index.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
}

TEST_F(StoreTest, SavingWithABadIdWritesNothing) {
  Json record = conversation_json("../x", "2026-01-01T00:00:00.000Z");
  std::lock_guard guard(files_->lock);
  Status saved = save_conversation_locked(*files_, record);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "invalid conversation id");
  EXPECT_NE(json_string_or_empty(record, "updatedAt"), "2026-01-01T00:00:00.000Z");
  EXPECT_FALSE(std::filesystem::exists(file("index.json")));
}

TEST_F(StoreTest, SummaryAndOrder) {
  EXPECT_EQ(summarize_conversation(Json{{"title", ""}, {"mode", ""}}),
            (Json{{"createdAt", nullptr},
                  {"id", nullptr},
                  {"messageCount", 0},
                  {"mode", ""},
                  {"status", "active"},
                  {"title", "Untitled"},
                  {"updatedAt", nullptr}}));
  EXPECT_EQ(summarize_conversation(Json::array())["mode"], "general");
  SummaryList list =
      entries_of({Json{{"id", "n"}, {"updatedAt", 5}}, Json{{"id", "a"}, {"updatedAt", "2"}},
                  Json{{"id", "b"}, {"updatedAt", "3"}}, Json{{"id", "m"}},
                  Json{{"id", "c"}, {"updatedAt", "2"}}, Json{{"id", "p"}, {"updatedAt", "23"}}});
  sort_by_updated_at(list);
  EXPECT_EQ(ids_of(list), "b,p,a,c,n,m");

  SummaryList counts = entries_of(
      {Json{{"id", "zero"}, {"messageCount", 0}}, Json{{"id", "neg"}, {"messageCount", -1}},
       Json{{"id", "frac"}, {"messageCount", 1.5}}, Json{{"id", "none"}},
       Json{{"id", "two"}, {"messageCount", 2}}, Json{{"id", "one"}, {"messageCount", 1}}});
  EXPECT_EQ(json_string_or_empty(*find_latest_nonempty_summary(counts), "id"), "two");
  EXPECT_FALSE(find_latest_nonempty_summary({}).has_value());
  EXPECT_EQ(ids_of(keep_other_summaries(counts, "two")), "zero,neg,frac,none,one");
}

TEST_F(StoreTest, StatusAndModeSetters) {
  put_sealed("c.json", conversation_json("c", "2026-01-01T00:00:00.000Z"));
  struct Case {
    std::string given, stored;
  } modes[] = {{std::string(40, 'm'), std::string(32, 'm')},
               {"", "general"},
               {"  ", "  "},
               {std::string(40, 'x').replace(0, 3, "\xC3\xA9"), "\xC3\xA9" + std::string(31, 'x')}};
  for (const Case& c : modes) {
    ASSERT_TRUE(set_conversation_mode(*files_, "c", c.given).ok());
    EXPECT_EQ((*load_conversation(*files_, "c"))["mode"], c.stored) << c.given;
  }
  ASSERT_TRUE(set_conversation_status(*files_, "c", "whatever").ok());
  EXPECT_EQ((*load_conversation(*files_, "c"))["status"], "whatever");
  EXPECT_EQ((*listed(*files_))[0].summary()["status"], "whatever");
  EXPECT_EQ(set_conversation_status(*files_, "nope", "x").error(), "no such conversation");
  EXPECT_EQ(set_conversation_mode(*files_, "nope", "x").error(), "no such conversation");
}

// The store saves a record under its own "id": a file whose record names another conversation,
// once changed, replaced that conversation (its messages were lost).
TEST_F(StoreTest, ARecordNamingAnotherConversationIsNeverSavedOverIt) {
  const Json a = conversation_json(
      "a", "2026-01-01T00:00:00.000Z",
      Json::array({Json{{"content", "keep me"}, {"id", "m1"}, {"role", "user"}}}));
  put_sealed("a.json", a);
  put_sealed("c.json", conversation_json("a", "2026-01-02T00:00:00.000Z"));
  const std::string a_bytes = read_bytes(file("a.json"));
  const std::string c_bytes = read_bytes(file("c.json"));

  EXPECT_EQ(set_conversation_status(*files_, "c", "complete").error(), "no such conversation");
  EXPECT_EQ(set_conversation_mode(*files_, "c", "coding").error(), "no such conversation");
  EXPECT_FALSE(append_message(*files_, "c", Json{{"content", "x"}, {"role", "user"}}).ok());
  EXPECT_EQ(read_bytes(file("a.json")), a_bytes);
  EXPECT_EQ(read_bytes(file("c.json")), c_bytes);
  EXPECT_EQ(ids_of(*listed(*files_)), "a");
  EXPECT_EQ((*load_conversation(*files_, "a"))["messages"], a["messages"]);
}

TEST_F(StoreTest, DeletingRemovesFileAttachmentsAndEntry) {
  put_sealed("a.json", conversation_json("a", "2026-01-01T00:00:00.000Z"));
  put_sealed("b.json", conversation_json("b", "2026-01-02T00:00:00.000Z"));
  put_sealed("attachments/a/x.json", Json{{"data", "QUJD"}});
  ASSERT_EQ(listed(*files_)->size(), 2u);
  EXPECT_TRUE(delete_conversation_files(*files_, "a"));
  EXPECT_FALSE(std::filesystem::exists(file("a.json")));
  EXPECT_FALSE(std::filesystem::exists(dir() / "attachments" / "a"));
  EXPECT_EQ(ids_of(*listed(*files_)), "b");
  EXPECT_TRUE(delete_conversation_files(*files_, "a"));
  EXPECT_FALSE(delete_conversation_files(*files_, "a.b"));
  EXPECT_EQ(ids_of(*read_sealed_json(file("index.json"))), "b");
}

TEST_F(StoreTest, AppendSetsTheTitleFromTheFirstQuestion) {
  put_sealed("c.json", conversation_json("c", "2026-01-01T00:00:00.000Z"));
  auto title = [&] { return (*load_conversation(*files_, "c"))["title"].get<std::string>(); };
  ASSERT_TRUE(append_message(*files_, "c", {{"role", "ai"}, {"content", "answer"}}).ok());
  ASSERT_TRUE(append_message(*files_, "c", {{"role", "transcript"}, {"content", "heard"}}).ok());
  ASSERT_TRUE(append_message(*files_, "c",
                             {{"role", "user"}, {"content", "file"}, {"fileAttachmentId", "f"}})
                  .ok());
  ASSERT_TRUE(append_message(*files_, "c", {{"role", "user"}, {"content", 5}}).ok());
  EXPECT_EQ(title(), "New chat");
  ASSERT_TRUE(append_message(*files_, "c", {{"role", "user"}, {"content", "![](data:x)"}}).ok());
  EXPECT_EQ(title(), "New chat");  // derived "New chat": the next question tries again
  ASSERT_TRUE(append_message(
                  *files_, "c",
                  {{"role", "user"}, {"content", "# Real question"}, {"fileAttachmentId", nullptr}})
                  .ok());
  EXPECT_EQ(title(), "Real question");
  ASSERT_TRUE(append_message(*files_, "c", {{"role", "user"}, {"content", "Other"}}).ok());
  EXPECT_EQ(title(), "Real question");
  EXPECT_EQ((*listed(*files_))[0].summary()["messageCount"], 7);
}

TEST_F(StoreTest, UntitledIsNotReplaced) {
  Json c = conversation_json("c", "2026-01-01T00:00:00.000Z");
  c["title"] = "Untitled";
  put_sealed("c.json", c);
  ASSERT_TRUE(append_message(*files_, "c", {{"role", "user"}, {"content", "Hello"}}).ok());
  EXPECT_EQ((*load_conversation(*files_, "c"))["title"], "Untitled");
}

TEST_F(StoreTest, AppendGivesIdsToMessagesWithout) {
  put_sealed("c.json", conversation_json("c", "2026-01-01T00:00:00.000Z"));
  for (Json id : {Json(5), Json(""), Json(nullptr)}) {
    auto stored = append_message(*files_, "c", {{"id", id}, {"role", "ai"}, {"content", ""}});
    ASSERT_TRUE(stored.ok());
    std::string new_id = json_string_or_empty(*stored, "id");
    EXPECT_EQ(new_id.size(), 36u);
    EXPECT_TRUE(is_valid_record_id(new_id));
  }
  ASSERT_TRUE(append_message(*files_, "c", {{"id", "same"}, {"role", "ai"}}).ok());
  auto again = append_message(*files_, "c", {{"id", "same"}, {"role", "ai"}});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["id"], "same");
  auto ids = collect_message_ids((*load_conversation(*files_, "c"))["messages"]);
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[3], "same");
  EXPECT_EQ(ids[4], "same");
  EXPECT_EQ(collect_message_ids(Json::array({Json{{"id", 1}}, Json("x")})),
            (std::vector<std::string>{"", ""}));
}

TEST_F(StoreTest, UpdatePatchesOnlyTheFirstMessageWithTheId) {
  put_sealed(
      "c.json",
      conversation_json(
          "c", "2026-01-01T00:00:00.000Z",
          Json::array({Json{{"id", "x"}, {"role", "ai"}, {"content", "one"}, {"error", "old"}},
                       Json{{"id", "x"}, {"role", "ai"}, {"content", "two"}}})));
  ASSERT_TRUE(update_message(*files_, "c", "x",
                             {{"status", "complete"}, {"error", nullptr}, {"usage", {{"t", 1}}}})
                  .ok());
  Json messages = (*load_conversation(*files_, "c"))["messages"];
  EXPECT_EQ(messages[0], (Json{{"id", "x"},
                               {"role", "ai"},
                               {"content", "one"},
                               {"error", nullptr},
                               {"status", "complete"},
                               {"usage", {{"t", 1}}}}));
  EXPECT_EQ(messages[1], (Json{{"id", "x"}, {"role", "ai"}, {"content", "two"}}));
  EXPECT_EQ(update_message(*files_, "c", "y", {{"a", 1}}).error(), "no such message");
  EXPECT_EQ(update_message(*files_, "nope", "x", {{"a", 1}}).error(), "no such conversation");
}

TEST_F(StoreTest, CorruptRecordIsLeftByteForByte) {
  Json bad = conversation_json("c", "2026-01-01T00:00:00.000Z");
  bad["messages"] = Json::object();
  put_sealed("c.json", bad);
  const std::string before = read_bytes(file("c.json"));
  auto appended = append_message(*files_, "c", {{"role", "user"}, {"content", "Hello"}});
  ASSERT_FALSE(appended.ok());
  EXPECT_EQ(appended.error(), "corrupt record");
  EXPECT_EQ(update_message(*files_, "c", "x", {{"a", 1}}).error(), "corrupt record");
  bad.erase("messages");
  bad["id"] = "d";
  put_sealed("d.json", bad);
  EXPECT_EQ(append_message(*files_, "d", {{"role", "ai"}}).error(), "corrupt record");
  EXPECT_EQ(read_bytes(file("c.json")), before);
}

TEST_F(StoreTest, IndexThatDoesNotOpenIsKeptAndListedFromTheFiles) {
  // Everything was written by a process that held another key: a start without that key
  // must not replace the index with what it can read.
  const std::string other_key = random_bytes(kStorageKeySize);
  for (const char* id : {"a", "b"}) {
    write_bytes(file(std::string(id) + ".json"),
                testing::envelope_under_key(
                    other_key, dump_compact(conversation_json(id, "2026-01-01T00:00:00.000Z",
                                                              Json::array({Json{{"id", "m"}}})))));
  }
  const std::string index_bytes = testing::envelope_under_key(
      other_key, dump_compact(Json::array({summarize_conversation(conversation_json("a", "x")),
                                           summarize_conversation(conversation_json("b", "y"))})));
  write_bytes(file("index.json"), index_bytes);

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(listed(*files_)->empty());
  put_sealed("new.json", conversation_json("new", "2026-02-01T00:00:00.000Z"));
  ASSERT_TRUE(set_conversation_status(*files_, "new", "complete").ok());
  EXPECT_EQ(ids_of(*listed(*files_)), "new");
  EXPECT_TRUE(delete_conversation_files(*files_, "new"));
  EXPECT_TRUE(listed(*files_)->empty());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[convo] index.json cannot be opened"), std::string::npos) << log;
  EXPECT_EQ(read_bytes(file("index.json")), index_bytes);
  EXPECT_TRUE(std::filesystem::exists(file("a.json")));
  EXPECT_TRUE(std::filesystem::exists(file("b.json")));

  // A later start with the key sees every conversation again.
  set_storage_key_provider([other_key] { return std::optional<std::string>(other_key); });
  reset_storage_key_for_tests();
  ConversationFiles later(dir());
  EXPECT_EQ(ids_of(*listed(later)), "a,b");
  set_storage_key_provider({});
  reset_storage_key_for_tests();
}

// Runs `body` as a process whose keyring gives `key` (nullopt: no key at all) would.
template <typename Body>
void with_storage_key(std::optional<std::string> key, Body body) {
  set_storage_key_provider([key] { return key; });
  reset_storage_key_for_tests();
  body();
  set_storage_key_provider({});
  reset_storage_key_for_tests();
}

TEST_F(StoreTest, ChangesOfARunWithoutTheKeyShowInTheNextRunWithIt) {
  const std::string key = random_bytes(kStorageKeySize);
  with_storage_key(key, [&] {
    ConversationFiles first(dir());
    for (const char* id : {"a", "b"}) {
      Json record = conversation_json(id, "");
      std::lock_guard guard(first.lock);
      ASSERT_TRUE(save_conversation_locked(first, record).ok());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later "updatedAt" for "new"
  with_storage_key(std::nullopt, [&] {
    ConversationFiles keyless(dir());
    Json record = conversation_json("new", "");
    std::lock_guard guard(keyless.lock);
    ASSERT_TRUE(save_conversation_locked(keyless, record).ok());
    ASSERT_TRUE(delete_conversation_files_locked(keyless, "b"));
  });
  with_storage_key(key, [&] {
    ConversationFiles later(dir());
    EXPECT_EQ(ids_of(*listed(later)), "new,a");
    auto stored = read_sealed_json(file("index.json"));
    ASSERT_TRUE(stored && stored->is_array());
    EXPECT_EQ(ids_of(*stored), "new,a");
  });
}

TEST_F(StoreTest, IndexIsBroughtInLineWithTheFilesAtOpen) {
  const Json a = conversation_json("a", "2026-01-01T00:00:00.000Z");
  const Json b = conversation_json("b", "2026-02-01T00:00:00.000Z");
  const Json c = conversation_json("c", "2026-03-01T00:00:00.000Z");
  const std::string foreign_c = foreign_envelope(dump_compact(c));
  Json c_naming_a = c;
  c_naming_a["id"] = "a";
  const std::string misnamed_c = seal_envelope(dump_compact(c_naming_a));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_c = seal_envelope(R"({"id":"c","messages":)" + deep + "}");
  struct Case {
    const char* name;
    std::vector<const Json*> files;    // sealed under this process's key
    std::optional<std::string> c;      // raw bytes of a c.json this process cannot use
    std::optional<std::string> index;  // raw bytes of index.json
    const char* listed;
  };
  auto index_of = [](std::vector<Json> records) {
    Json list = Json::array();
    for (const Json& r : records) list.push_back(summarize_conversation(r));
    return seal_envelope(dump_compact(list));
  };
  const std::vector<Case> cases = {
      {"a file without an entry", {&a, &b}, {}, index_of({a}), "b,a"},
      {"an entry without a file", {&a}, {}, index_of({b, a}), "a"},
      {"an unreadable file keeps its entry", {&a}, foreign_c, index_of({c, a}), "c,a"},
      {"an unreadable file without an entry", {&a}, foreign_c, index_of({a}), "a"},
      {"a truncated index", {&a, &b}, {}, index_of({b, a}).substr(0, 20), "b,a"},
      {"an index that is not JSON", {&a, &b}, {}, std::string("not json"), "b,a"},
      {"an index nested 100,000 deep", {&a, &b}, {}, seal_envelope(deep), "b,a"},
      {"a file nested 100,000 deep keeps its entry", {&a}, deep_c, index_of({c, a}), "c,a"},
      {"a file nested 100,000 deep, index rebuilt", {&a}, deep_c, std::string("[oops"), "a"},
      {"a file naming another conversation", {&a}, misnamed_c, index_of({a}), "a"},
      {"a file naming another conversation, index rebuilt",
       {&a},
       misnamed_c,
       std::string("[oops"),
       "a"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::filesystem::remove_all(dir());
    for (const Json* r : t.files) put_sealed(json_string_or_empty(*r, "id") + ".json", *r);
    if (t.c) write_bytes(file("c.json"), *t.c);
    write_bytes(file("index.json"), *t.index);

    ConversationFiles opened(dir());
    EXPECT_EQ(ids_of(*listed(opened)), t.listed);
    // Written back, so the next run starts from an index that agrees with the files.
    auto stored = read_sealed_json(file("index.json"));
    ASSERT_TRUE(stored && stored->is_array());
    EXPECT_EQ(ids_of(*stored), t.listed);
    if (t.c) {
      EXPECT_EQ(read_bytes(file("c.json")), *t.c);
    }
  }
}

// A run killed between the two writes of a save leaves the conversation file newer than its
// index entry (stale counts), and one killed during a write leaves its temporary file: at open
// the entries of files written since the index are read again, and our own temporary files
// older than the process are removed.
TEST_F(StoreTest, OpeningRepairsWhatAKilledRunLeft) {
  const Json a = conversation_json("a", "2026-01-01T00:00:00.000Z");
  const Json b = conversation_json("b", "2026-02-01T00:00:00.000Z");
  put_sealed("a.json", a);
  put_sealed("b.json", b);
  put_sealed("index.json", Json::array({summarize_conversation(b), summarize_conversation(a)}));
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"a.json", "b.json", "index.json"})
    std::filesystem::last_write_time(file(name), past);
  // The save of a's new message wrote its file; the run ended before the index.
  Json a2 =
      conversation_json("a", "2026-03-01T00:00:00.000Z",
                        Json::array({Json{{"content", "hi"}, {"id", "m"}, {"role", "user"}}}));
  a2["title"] = "hi";
  put_sealed("a.json", a2);

  const std::string hex(32, 'c');
  const std::vector<std::string> stale = {"a." + hex + ".tmp", "index." + hex + ".tmp",
                                          "attachments/a/x." + hex + ".tmp"};
  const std::vector<std::string> kept = {"notes.tmp", "a." + hex.substr(1) + ".tmp",
                                         "a." + std::string(32, 'C') + ".tmp",
                                         "b." + std::string(32, 'd') + ".tmp"};
  for (const auto& name : stale) write_bytes(file(name), "partial");
  for (const auto& name : kept) write_bytes(file(name), "partial");
  for (const auto& name : stale) std::filesystem::last_write_time(file(name), past);
  for (std::size_t i = 0; i + 1 < kept.size(); ++i)
    std::filesystem::last_write_time(file(kept[i]), past);
  // The last one is no older than this process: a write of this run.

  ConversationFiles opened(dir());
  auto list = listed(opened);
  EXPECT_EQ(ids_of(*list), "a,b");
  EXPECT_EQ((*list)[0].summary()["messageCount"], 1);
  EXPECT_EQ((*list)[0].summary()["title"], "hi");
  auto stored = read_sealed_json(file("index.json"));
  ASSERT_TRUE(stored && stored->is_array());
  EXPECT_EQ((*stored)[0], summarize_conversation(a2));
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(file(name))) << name;
}

// A run that ends normally leaves an index that lists every file as it stands, which the next
// open takes without comparing the files one by one. Whatever changes in the folder after
// that (a file saved again, added or removed by a rename, as every writer here does; a save of
// a run killed before its index was written) is still found by the next open.
TEST_F(StoreTest, AfterANormalEndEveryLaterChangeInTheFolderIsFound) {
  const Json a = conversation_json("a", "");
  const Json b = conversation_json("b", "");
  const Json c = conversation_json("c", "2099-01-01T00:00:00.000Z");
  Json a2 =
      conversation_json("a", "2099-01-02T00:00:00.000Z",
                        Json::array({Json{{"content", "hi"}, {"id", "m"}, {"role", "user"}}}));
  auto replace = [&](const std::string& name, const Json& record) {
    ASSERT_TRUE(write_file_atomically(file(name), seal_envelope(dump_compact(record))).ok());
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* listed;  // ids and message counts
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, "b:0,a:0"},
      {"a file saved again", [&] { replace("a.json", a2); }, "a:1,b:0"},
      {"a file added", [&] { replace("c.json", c); }, "c:0,b:0,a:0"},
      {"a file removed", [&] { std::filesystem::remove(file("b.json")); }, "a:0"},
      {"a save of a run killed before its index was written",
       [&] {
         ConversationFiles killed(dir());
         killed.index_write_delay = std::chrono::hours(1);
         ASSERT_TRUE(append_message(killed, "a", Json{{"content", "q"}, {"role", "user"}}));
         killed.index_cache.unwritten = false;  // what a kill leaves: nothing more is written
       },
       "a:1,b:0"},
  };
  auto listed = [](ConversationFiles& files) {
    std::string out;
    for (const IndexEntry& e : *testing::listed(files)) {
      out += (out.empty() ? "" : ",") + std::string(e.id().value_or("")) + ":" +
             std::to_string(json_int(e.summary(), "messageCount").value_or(-1));
    }
    return out;
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    std::filesystem::remove_all(dir());
    {
      ConversationFiles ended(dir());
      for (Json record : {a, b}) {
        std::lock_guard guard(ended.lock);
        ASSERT_TRUE(save_conversation_locked(ended, record).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // b is the newer
      }
    }  // closed: the index is written
    t.change();
    ConversationFiles next(dir());
    EXPECT_EQ(listed(next), t.listed);
  }
}

// A temporary file of ours that is newer than the run opening the store (one of a writer that
// run outlived, as the crash test's checker outlives the writers it kills) cannot be swept by
// that run. Its index must not vouch for the folder then, or no later run would sweep it either.
TEST_F(StoreTest, ATemporaryFileNewerThanTheRunIsSweptByALaterRun) {
  const std::string tmp_name = "a." + std::string(32, 'e') + ".tmp";
  struct Case {
    const char* name;
    bool with_index;  // the first run compares an index with the files, or rebuilds one
  };
  for (const Case& t : {Case{"compared", true}, Case{"rebuilt", false}}) {
    SCOPED_TRACE(t.name);
    std::filesystem::remove_all(dir());
    const Json a = conversation_json("a", "2026-01-01T00:00:00.000Z");
    put_sealed("a.json", a);
    if (t.with_index) put_sealed("index.json", Json::array({summarize_conversation(a)}));
    write_bytes(file(tmp_name), "partial");  // newer than this process
    {
      ConversationFiles outlived(dir());
      EXPECT_EQ(ids_of(*listed(outlived)), "a");
      Json b = conversation_json("b", "");
      std::lock_guard guard(outlived.lock);
      ASSERT_TRUE(save_conversation_locked(outlived, b).ok());
    }  // ended normally: its index is written
    EXPECT_TRUE(std::filesystem::exists(file(tmp_name)));
    // To the next run the file is older than itself.
    std::filesystem::last_write_time(
        file(tmp_name), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    ConversationFiles later(dir());
    EXPECT_EQ(ids_of(*listed(later)), "b,a");
    EXPECT_FALSE(std::filesystem::exists(file(tmp_name)));
  }
}

// A run that cannot read some conversation file (here: started without the keyring after the
// index was lost) never vouches for the whole folder, so the next run with the key still
// finds that conversation.
TEST_F(StoreTest, AFileARunCouldNotReadIsFoundByTheNextRunThatCan) {
  const std::string key = random_bytes(kStorageKeySize);
  with_storage_key(key, [&] {
    ConversationFiles first(dir());
    Json record = conversation_json("sealed", "");
    std::lock_guard guard(first.lock);
    ASSERT_TRUE(save_conversation_locked(first, record).ok());
  });
  std::filesystem::remove(file("index.json"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later "updatedAt" for "plain"
  with_storage_key(std::nullopt, [&] {
    ConversationFiles keyless(dir());
    EXPECT_TRUE(listed(keyless)->empty());
    Json record = conversation_json("plain", "");
    std::lock_guard guard(keyless.lock);
    ASSERT_TRUE(save_conversation_locked(keyless, record).ok());
  });  // ended normally: its index is written
  with_storage_key(key, [&] {
    ConversationFiles later(dir());
    EXPECT_EQ(ids_of(*listed(later)), "plain,sealed");
  });
}

TEST_F(StoreTest, FailedIndexWriteIsLoggedNotReturned) {
  put_sealed("c.json", conversation_json("c", "2026-01-01T00:00:00.000Z"));
  std::filesystem::create_directories(file("index.json"));  // cannot be replaced by a file
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(set_conversation_status(*files_, "c", "complete").ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[convo] index write failed: "), std::string::npos) << log;
  EXPECT_EQ((*load_conversation(*files_, "c"))["status"], "complete");
}

// A save changes the index in memory; the file follows in the background, at once after a
// delete, and when the store is closed. Until then the next run (after a kill) finds the
// conversation files newer than the index and reads them again.
TEST_F(StoreTest, TheIndexFileFollowsTheIndexInMemory) {
  auto stored_counts = [&] {
    std::string out;
    auto stored = read_sealed_json(file("index.json"));
    if (!stored || !stored->is_array()) return std::string("none");
    for (const Json& s : *stored) {
      out += (out.empty() ? "" : ",") + json_string_or_empty(s, "id") + ":" +
             std::to_string(json_int(s, "messageCount").value_or(-1));
    }
    return out;
  };
  auto listed_counts = [](ConversationFiles& files) {
    std::string out;
    for (const Json& s : summaries_of(*listed(files))) {
      out += (out.empty() ? "" : ",") + json_string_or_empty(s, "id") + ":" +
             std::to_string(json_int(s, "messageCount").value_or(-1));
    }
    return out;
  };
  auto ask = [](ConversationFiles& files, const std::string& id, const std::string& m) {
    ASSERT_TRUE(append_message(files, id, Json{{"content", "q"}, {"id", m}, {"role", "user"}}));
  };
  files_->index_write_delay = std::chrono::hours(1);
  put_sealed("a.json", conversation_json("a", "2026-01-01T00:00:00.000Z"));
  put_sealed("b.json", conversation_json("b", "2026-01-02T00:00:00.000Z"));
  IndexSnapshot held = listed(*files_);  // built and written at open
  EXPECT_EQ(stored_counts(), "b:0,a:0");

  ask(*files_, "a", "m1");
  EXPECT_EQ(listed_counts(*files_), "a:1,b:0");
  EXPECT_EQ(ids_of(*held), "b,a") << "a list handed out never changes";
  EXPECT_EQ(stored_counts(), "b:0,a:0") << "written later";
  {
    ConversationFiles next_run(dir());  // what a start after a kill finds
    EXPECT_EQ(listed_counts(next_run), "a:1,b:0");
  }
  flush_conversation_index(*files_);
  EXPECT_EQ(stored_counts(), "a:1,b:0");

  ask(*files_, "b", "m2");
  {
    ConversationFiles next_run(dir());
    EXPECT_EQ(listed_counts(next_run), "b:1,a:1");
  }
  EXPECT_TRUE(delete_conversation_files(*files_, "a"));
  EXPECT_EQ(stored_counts(), "b:1") << "a delete is written at once";

  {
    ConversationFiles closing(dir());
    closing.index_write_delay = std::chrono::hours(1);
    EXPECT_EQ(listed_counts(closing), "b:1");  // opened (a save that opens it writes at once)
    ask(closing, "b", "m3");
    EXPECT_EQ(stored_counts(), "b:1");
  }
  EXPECT_EQ(stored_counts(), "b:2") << "written when the store is closed";

  // Without being asked, within the delay.
  ConversationFiles running(dir());
  running.index_write_delay = std::chrono::milliseconds(50);
  EXPECT_EQ(listed_counts(running), "b:2");
  ask(running, "b", "m4");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (stored_counts() != "b:3" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stored_counts(), "b:3");
}

// A save puts its summary where sorting the whole list would (after the entries that are as
// new, entries without a text "updatedAt" last), also into a stored index that is not sorted
// or lists a conversation twice.
TEST_F(StoreTest, ASavedSummaryGoesWhereSortingTheListPutsIt) {
  const std::vector<Json> stamps = {"2026-01-01T00:00:00.000Z",
                                    "2026-01-02T00:00:00.000Z",
                                    "2026-01-02T00:00:00.000Z0",
                                    "",
                                    5,
                                    nullptr};
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto summary = [&](const std::string& id) {
    Json s = summarize_conversation(conversation_json(id, ""));
    s["updatedAt"] = stamps[rng() % stamps.size()];
    s["messageCount"] = rng() % 1000;  // tells apart two entries of one conversation
    return s;
  };
  const auto past = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& id : ids) {
    put_sealed(id + ".json", conversation_json(id, "2026-01-01T00:00:00.000Z"));
    std::filesystem::last_write_time(file(id + ".json"), past);
  }
  for (int round = 0; round < 20; ++round) {
    SummaryList expected;  // every conversation has an entry, some two
    for (const auto& id : ids) expected.emplace_back(summary(id));
    for (int i = 0; i < 3; ++i) expected.emplace_back(summary(ids[rng() % ids.size()]));
    std::shuffle(expected.begin(), expected.end(), rng);
    std::filesystem::remove(file("index.json"));
    put_sealed("index.json", Json(summaries_of(expected)));
    ConversationFiles opened(dir());
    opened.index_write_delay = std::chrono::hours(1);
    ASSERT_EQ(summaries_of(*listed(opened)), summaries_of(expected)) << "taken as it stands";
    for (int step = 0; step < 12; ++step) {
      Json s = summary(ids[rng() % ids.size()]);
      expected = keep_other_summaries(expected, json_string_or_empty(s, "id"));
      expected.emplace_back(s);
      sort_by_updated_at(expected);
      std::lock_guard guard(opened.lock);
      put_summary_locked(opened, s);
      ASSERT_EQ(summaries_of(*load_or_rebuild_index_locked(opened).value()), summaries_of(expected))
          << "round " << round;
    }
  }
}

// A killed run left an answer "streaming" for ever. At the next open every answer an earlier run
// marked as running ends "interrupted" with the text it had stored, its conversation too; an
// answer running in this process, and a conversation this process cannot read, are left as
// they are; a mark whose conversation is gone goes.
TEST_F(StoreTest, AnswersAnEarlierRunLeftStreamingEndInterruptedAtOpen) {
  const std::string long_id(128, 'c');
  const std::string long_message(128, 'm');
  auto streaming = [](const std::string& id, const std::string& text) {
    return Json{{"content", text}, {"id", id}, {"role", "ai"}, {"status", "streaming"}};
  };
  const Json question{{"content", "why?"}, {"id", "q1"}, {"role", "user"}};
  {
    // The earlier run, as another process: its marks.
    ConversationFiles earlier(dir());
    for (const std::string& id : {std::string("left"), std::string("gone"), std::string("foreign")})
      ASSERT_TRUE(mark_answer_running(earlier, id, "a1"));
    ASSERT_TRUE(mark_answer_running(earlier, long_id, long_message));
  }
  put_sealed("left.json", conversation_json("left", "2026-01-01T00:00:00.000Z",
                                            Json::array({question, streaming("a1", "half an ")})));
  put_sealed(long_id + ".json", conversation_json(long_id, "2026-01-01T00:00:01.000Z",
                                                  Json::array({streaming(long_message, "")})));
  write_bytes(file("foreign.json"),
              foreign_envelope(dump_compact(conversation_json(
                  "foreign", "2026-01-01T00:00:02.000Z", Json::array({streaming("a1", "x")})))));
  // This run streams an answer of its own.
  put_sealed("mine.json", conversation_json("mine", "2026-01-01T00:00:03.000Z",
                                            Json::array({streaming("a2", "so far")})));
  ASSERT_TRUE(mark_answer_running(*files_, "mine", "a2"));

  EXPECT_EQ(recover_interrupted_answers(*files_), 2u);
  auto left = load_conversation(*files_, "left");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["messages"][0], question);
  EXPECT_EQ(
      (*left)["messages"][1],
      (Json{{"content", "half an "}, {"id", "a1"}, {"role", "ai"}, {"status", "interrupted"}}));
  EXPECT_EQ((*left)["status"], "interrupted");
  EXPECT_EQ((*load_conversation(*files_, long_id))["messages"][0]["status"], "interrupted");
  EXPECT_EQ((*load_conversation(*files_, "mine"))["messages"][0]["status"], "streaming");
  // The history shows it interrupted.
  for (const IndexEntry& e : *listed(*files_)) {
    if (e.has_id("left")) {
      EXPECT_EQ(e.summary()["status"], "interrupted");
    }
  }
  std::set<std::string> marks;
  for (const auto& e : std::filesystem::directory_iterator(running_answers_dir(*files_)))
    marks.insert(e.path().filename().string());
  EXPECT_EQ(marks, (std::set<std::string>{"foreign.a1", "mine.a2"}));
  // Done once: the next open changes nothing.
  EXPECT_EQ(recover_interrupted_answers(*files_), 0u);
  // This run's answer ends; its mark goes.
  clear_answer_running(*files_, "mine", "a2");
  EXPECT_FALSE(std::filesystem::exists(running_answers_dir(*files_) / "mine.a2"));
}

std::set<std::string> id_set(const SummaryList& list) {
  std::set<std::string> ids;
  for (const IndexEntry& e : list) ids.insert(std::string(e.id().value_or("")));
  return ids;
}

// The store's folder unusable for a while, as users met it: replaced by a file or made mode 000
// for a few seconds of a session, its listing broken off part-way, its index damaged, some of its
// records unreadable. While it lasts a list fails rather than give a part of the history for the
// whole (records it cannot read, in a folder it can list, are left out and looked for again), and
// the index on disk stays as it was; once it is over, and at the next start, every record is
// listed.
TEST_F(StoreTest, AFolderThatCannotBeReadForAWhileLosesNoConversation) {
  namespace fs = std::filesystem;
  using testing::FaultyThread;
  if (!FaultyThread::listings_can_break()) {
    GTEST_SKIP() << "this system hands no system call over to a seccomp listener";
  }
  enum class Fault { kReplacedByAFile, kModeNone, kListingBreaksOff, kRecordsUnreadable };
  struct Case {
    const char* name;
    Fault fault;
    // Enough for a listing of more than one batch where it breaks off.
    std::size_t records;
    // The store was open, its index in memory, when the fault came; else the fault is there when
    // the store opens.
    bool in_session;
    bool index_damaged;
    // A record was added after the index was written: the open compares the index with the
    // folder.
    bool folder_changed;
    // A list fails while the fault lasts (else it gives the records it can read).
    bool list_fails;
  } cases[] = {
      {"replaced by a file during a session", Fault::kReplacedByAFile, 5, true, false, false, true},
      {"mode 000 during a session", Fault::kModeNone, 5, true, false, false, true},
      {"replaced by a file at a start, index damaged", Fault::kReplacedByAFile, 5, false, true,
       false, true},
      {"mode 000 at a start", Fault::kModeNone, 5, false, false, false, true},
      {"listing broken off at a start, index damaged", Fault::kListingBreaksOff, 800, false, true,
       false, true},
      {"listing broken off at a start, index compared", Fault::kListingBreaksOff, 800, false, false,
       true, true},
      {"records unreadable part-way at a start, index damaged", Fault::kRecordsUnreadable, 5, false,
       true, false, false},
  };
  const fs::path away = tmp_ / "conversations.away";
  const Json question = Json::array({Json{{"content", "q"}, {"id", "m1"}, {"role", "user"}}});
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    fs::remove_all(dir());
    std::set<std::string> made;
    auto add_record = [&](std::size_t i) {
      const std::string id = new_uuid();
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02zu:%02zu.000Z", i / 60 % 60, i % 60);
      put_sealed(id + ".json", conversation_json(id, stamp, question));
      made.insert(id);
    };
    for (std::size_t i = 0; i < t.records; ++i) add_record(i);
    {
      ConversationFiles ended(
          dir());  // a run that ended normally: its index vouches for the folder
      ASSERT_EQ(id_set(*listed(ended)), made);
    }
    if (t.index_damaged) write_bytes(file("index.json"), "[{\"id\":");
    if (t.folder_changed) add_record(t.records);
    auto running = std::make_unique<ConversationFiles>(dir());
    running->index_write_delay = std::chrono::hours(1);  // written by this thread, at the end
    if (t.in_session) {
      ASSERT_EQ(id_set(*listed(*running)), made);
    }
    const std::string index_before = read_bytes(file("index.json"));

    FaultyThread::Faults faults;
    std::vector<fs::path> unreadable;
    switch (t.fault) {
      case Fault::kReplacedByAFile:
        fs::rename(dir(), away);
        write_bytes(dir(), "not a folder");
        break;
      case Fault::kModeNone:
        fs::permissions(dir(), fs::perms::none);
        faults.as_a_user = true;
        break;
      case Fault::kListingBreaksOff:
        faults.listings_break = dir();
        break;
      case Fault::kRecordsUnreadable:
        for (const auto& e : fs::directory_iterator(dir())) {
          if (e.path().filename() != "index.json") unreadable.push_back(e.path());
        }
        unreadable.erase(unreadable.begin(), unreadable.begin() + 2);  // from the third on
        for (const fs::path& p : unreadable) fs::permissions(p, fs::perms::none);
        faults.as_a_user = true;
        break;
    }
    FaultyThread during(faults);
    auto listed_during = during.run([&] { return list_conversation_summaries(*running); });
    // The user starts a new chat meanwhile.
    const std::string fresh = new_uuid();
    (void)during.run([&] {
      Json record = conversation_json(fresh, "");
      std::lock_guard guard(running->lock);
      return save_conversation_locked(*running, record);
    });
    if (t.list_fails) {
      EXPECT_FALSE(listed_during.ok())
          << "listed " << (*listed_during)->size() << " of " << made.size();
      if (!listed_during.ok()) {
        EXPECT_TRUE(
            listed_during.error().starts_with("The conversation history could not be read ("))
            << listed_during.error();
      }
    } else {
      ASSERT_TRUE(listed_during.ok()) << listed_during.error();
      EXPECT_EQ((*listed_during)->size(), made.size() - unreadable.size()) << "what it could read";
    }
    if (faults.listings_break) {
      EXPECT_GT(during.listings_broken(), 0) << "the fault never came";
    }

    // The fault ends.
    switch (t.fault) {
      case Fault::kReplacedByAFile:
        fs::remove(dir());
        fs::rename(away, dir());
        break;
      case Fault::kModeNone:
        fs::permissions(dir(), fs::perms::owner_all);
        break;
      case Fault::kListingBreaksOff:
        break;
      case Fault::kRecordsUnreadable:
        for (const fs::path& p : unreadable)
          fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        break;
    }
    if (t.list_fails) {
      EXPECT_EQ(read_bytes(file("index.json")), index_before) << "the index on disk was changed";
    }
    std::set<std::string> expected = made;
    if (fs::exists(file(fresh + ".json"))) expected.insert(fresh);
    auto after = list_conversation_index(*running);
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_EQ(id_set(*after->summaries), expected) << "after the fault";
    EXPECT_EQ(after->with_messages, made.size());
    running.reset();  // the run ends: its index is written
    ConversationFiles later(dir());
    EXPECT_EQ(id_set(*listed(later)), expected) << "at the next start";
  }
}

// Only an empty file is a mark: whatever else stands in the folder of the marks under a mark's
// name (a file with content, a folder, a link to a file of the user's) is left as it is.
TEST_F(StoreTest, OnlyEmptyFilesAreTakenForMarks) {
  namespace fs = std::filesystem;
  ASSERT_TRUE(mark_answer_running(*files_, "gone", "a1"));
  clear_answer_running(*files_, "gone", "a1");
  const fs::path running = running_answers_dir(*files_);
  write_bytes(tmp_ / "mine.txt", "the user's own");
  write_bytes(running / "kept.a1", "not empty");
  fs::create_directories(running / "folder.a1");
  fs::create_symlink(tmp_ / "mine.txt", running / "link.a1");
  write_bytes(running / "gone.a2", "");  // a mark whose conversation is gone
  EXPECT_EQ(recover_interrupted_answers(*files_), 0u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(running)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"folder.a1", "kept.a1", "link.a1"}));
  EXPECT_EQ(read_bytes(running / "kept.a1"), "not empty");
  EXPECT_EQ(read_bytes(tmp_ / "mine.txt"), "the user's own");
  // Neither is one the end of an answer removes.
  clear_answer_running(*files_, "kept", "a1");
  clear_answer_running(*files_, "link", "a1");
  EXPECT_TRUE(fs::exists(running / "kept.a1"));
  EXPECT_TRUE(fs::is_symlink(running / "link.a1"));
}

}  // namespace
}  // namespace vantrelo
