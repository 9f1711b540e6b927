/*
 * Exercises the settings store and the choice of server URL, mostly against real files in a
 * temporary directory that each test sets up for itself. The usual path is to load a store, change
 * it through the free functions, and then compare the bytes on disk, the names left in the
 * directory or a second load with what is expected. Reports on standard error are captured or
 * matched as well, since both their wording and their absence are part of the contract. The last
 * two tests cover how a URL is normalised or refused, and the order in which a stored value, the
 * environment and the default decide.
 */
#include "config/config_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Lists every entry, so comparing the result with one expected name also proves that no temporary
// or backup file was left behind. Sorting is needed because directory_iterator gives no fixed
// order. The directory has to exist, or the iterator throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Walks the table of defaults and reads each key through the store, so it holds for a store that
// has nothing of its own stored for those keys.
void expect_defaults(const ConfigStore& store) {
  const Json& d = config_defaults();
  // Adding or dropping a default breaks this count on purpose: the number has to be changed
  // together with the table.
  EXPECT_EQ(d.size(), 25u);
  for (const auto& [key, value] : d.items()) {
    Json got = get_config_value(store, key);
    EXPECT_EQ(got, value) << key;
    // JSON numbers compare equal across types, 1 and 1.0 for instance, so the type needs a check
    // of its own.
    EXPECT_EQ(got.type(), value.type()) << key;
  }
  // These keys must read as null, not as an empty string or a zero that a caller could take for a
  // real setting.
  for (const char* key :
       {"serverUrl", "transcriptOpen", "overlayExpandedHeight", "migratedFromElectron"}) {
    EXPECT_TRUE(get_config_value(store, key).is_null()) << key;
  }
}

TEST(ConfigStore, DefaultsTable) {
  TempDir tmp;
  auto store = load_config_store(tmp.path());
  EXPECT_EQ(store->path(), tmp / "vantrelo-config.json");
  expect_defaults(*store);
  // Types matter: the float one stays a float, the integer one an integer.
  EXPECT_TRUE(get_config_value(*store, "chatFontScale").is_number_integer());
  EXPECT_TRUE(get_config_value(*store, "overlayOpacity").is_number_float());
  // The text form is what would land in the file: a float keeps its ".0", and 0.82 comes out
  // without rounding digits.
  EXPECT_EQ(dump_compact(get_config_value(*store, "overlayOpacity")), "1.0");
  EXPECT_EQ(dump_compact(get_config_value(*store, "glassStrength")), "0.82");
  EXPECT_EQ(dump_compact(get_config_value(*store, "chatFontScale")), "1");
  EXPECT_TRUE(get_config_value(*store, "resumeData").is_null());
  EXPECT_EQ(get_config_string(*store, "language"), "auto");
  EXPECT_TRUE(get_config_bool(*store, "autoListen"));
  // A default makes the key readable but does not count as stored, so the two functions disagree
  // here by design.
  EXPECT_FALSE(has_config_value(*store, "autoListen"));
  // Reading never writes.
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

// Writes each content, loads it and expects plain defaults. Empty and blank files hold nothing
// worth keeping and stay without a message; the others are renamed and reported.
TEST(ConfigStore, DamagedFilesStartEmptyAndGoodOnesAreMovedAsideOnlyWhenDamaged) {
  struct Case {
    const char* name;
    std::string content;
    bool moved_aside;
  };
  // The explicit length 30 in the NUL case is 13 bytes of the first object, the NUL and 16 bytes
  // of the second. Without it the string would end at the NUL and the case would test a
  // well-formed file.
  const Case cases[] = {
      {"empty", "", false},
      {"blank", " \n\t", false},
      {"not JSON", "{\"theme\": ", true},
      {"trailing text", "{} x", true},
      {"array", "[]", true},
      {"null", "null", true},
      {"string", "\"theme\"", true},
      {"not UTF-8", "{\"theme\": \"l\xff\"}", true},
      {"a NUL byte inside", std::string("{\"notes\":\"a\"}\0{\"theme\":\"dark\"}", 30), true},
      // Used, a value this deep overflowed the stack at every start.
      {"notes nested 100,000 deep",
       "{\"notes\":" + std::string(100000, '[') + std::string(100000, ']') + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp / "vantrelo-config.json";
    testing::write_file(file, c.content);
    ::testing::internal::CaptureStderr();
    // The load alone runs under capture, so a message has to come from loading and not from a
    // later change.
    auto store = load_config_store(tmp.path());
    std::string err = ::testing::internal::GetCapturedStderr();
    expect_defaults(*store);
    auto names = names_in(tmp.path());
    // Fatal on failure, because names[0] is used below. One entry means the file was renamed, not
    // copied.
    ASSERT_EQ(names.size(), 1u);
    if (c.moved_aside) {
      // rfind with position 0 is a starts-with test; what follows "corrupt-" is left open.
      EXPECT_EQ(names[0].rfind("vantrelo-config.json.corrupt-", 0), 0u) << names[0];
      EXPECT_EQ(testing::read_file(tmp / names[0]), c.content);
      EXPECT_EQ(err.rfind("[config] ", 0), 0u) << err;
      EXPECT_NE(err.find(names[0]), std::string::npos) << err;
      // One newline in total: the damaged content must not spread the report over several lines.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    } else {
      EXPECT_EQ(names[0], "vantrelo-config.json");
      EXPECT_EQ(err, "");
    }
    // The first change writes a fresh file; the damaged copy stays.
    set_config_value(*store, "theme", "light");
    // The file gets the one changed key and none of the defaults. After a move there are two
    // entries, the new file and the copy; otherwise the new file takes the old one's place.
    EXPECT_EQ(testing::read_file(file), "{\n  \"theme\": \"light\"\n}");
    EXPECT_EQ(names_in(tmp.path()).size(), c.moved_aside ? 2u : 1u);
  }
}

TEST(ConfigStore, MissingFileGivesDefaults) {
  TempDir tmp;
  // Several levels are missing, and loading may neither fail nor create the first of them.
  auto missing = load_config_store(tmp / "does" / "not" / "exist");
  expect_defaults(*missing);
  EXPECT_FALSE(fs::exists(tmp / "does"));
}

// Loads the store of `dir` whose settings file cannot be read, changes a setting, and checks
// in memory; exits 0 when all held. Run in a child process (it may drop root's privileges).
[[noreturn]] void change_unreadable_store(const fs::path& dir) {
  auto store = load_config_store(dir);
  // The file in the first block of the test says "light", so reading "dark" here shows that the
  // default was used and not the file.
  const bool defaults = get_config_string(*store, "theme") == "dark";
  // Three changes in a row, by set and by remove. The caller allows one line on standard error for
  // the whole run, so they must not add reports of their own.
  set_config_value(*store, "theme", "light");
  remove_config_value(*store, "theme");
  set_config_value(*store, "theme", "light");
  // Code 3 means a check failed, as opposed to 4 for privileges that could not be dropped.
  // std::exit skips the destructors of local objects, so the child does not destroy the TempDir it
  // shares with its parent.
  std::exit(defaults && get_config_string(*store, "theme") == "light" ? 0 : 3);
}

// A settings file this process cannot read is the user's, not damage: it stays as it is, the
// run works from defaults in memory, and one line on standard error says so.
TEST(ConfigStore, UnreadableFileIsLeftInPlace) {
  // "fast": the child is a fork of this process and works on this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Both anchors are needed: the death test looks for a match anywhere, and without them a second
  // line would pass unnoticed.
  const std::string one_line = "^\\[config\\] [^\n]*\n$";
  {
    SCOPED_TRACE("no read permission");
    TempDir tmp;
    const fs::path file = tmp / "vantrelo-config.json";
    testing::write_file(file, "{\"theme\": \"light\"}");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    // Root reads any file: the check runs as an ordinary user that owns the directory.
    const uid_t nobody = 65534;
    if (::geteuid() == 0) {
      // As owner of the directory the child has the right to rename or replace the file, so a file
      // that stays put is the store's doing and not a lack of permission.
      ASSERT_EQ(::chown(tmp.path().c_str(), nobody, nobody), 0);
      ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
    }
    // The group has to change before the user, because after setuid the process may no longer
    // change its group. All this happens in the child; the parent keeps its own user.
    EXPECT_EXIT(
        {
          if (::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) std::exit(4);
          change_unreadable_store(tmp.path());
        },
        ::testing::ExitedWithCode(0), one_line);
    EXPECT_EQ(testing::read_file(file), "{\"theme\": \"light\"}");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"vantrelo-config.json"});
  }
  {
    SCOPED_TRACE("a directory in place of the file");
    TempDir tmp;
    // Opening a directory for reading as a file fails for root too, so this block needs no change
    // of user.
    fs::create_directory(tmp / "vantrelo-config.json");
    EXPECT_EXIT(change_unreadable_store(tmp.path()), ::testing::ExitedWithCode(0), one_line);
    EXPECT_TRUE(fs::is_directory(tmp / "vantrelo-config.json"));
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"vantrelo-config.json"});
  }
}

TEST(ConfigStore, ReadsWritesAndFileFormat) {
  TempDir tmp;
  testing::write_file(tmp / "vantrelo-config.json",
                      R"({"theme":"light","n":null,"five":5,"s":"true","zz":{"b":[1,2.5]}})");
  // Appending "" leaves a trailing separator on the directory, which must not change the file that
  // is found.
  auto store = load_config_store(tmp / "");
  // One row gives the expected answer of all three getters for the same key.
  struct Read {
    const char* key;
    Json value;
    std::string str;
    bool boolean;
  };
  // The typed getters do not convert: the number 5 reads as "" and not "5", and anything but a
  // real boolean reads as false.
  const Read reads[] = {
      {"theme", "light", "light", false},
      {"n", nullptr, "", false},  // a stored null is not replaced by a default
      {"five", 5, "", false},
      {"s", "true", "true", false},  // the string "true" is not true
      {"zz", Json::parse(R"({"b":[1,2.5]})"), "", false},
      {"absent", nullptr, "", false},
  };
  for (const auto& r : reads) {
    EXPECT_EQ(get_config_value(*store, r.key), r.value) << r.key;
    EXPECT_EQ(get_config_string(*store, r.key), r.str) << r.key;
    EXPECT_EQ(get_config_bool(*store, r.key), r.boolean) << r.key;
  }
  // A stored null counts as stored, although its value looks the same as that of an absent key.
  EXPECT_TRUE(has_config_value(*store, "n"));

  // 1.0, true and null equal the defaults of their keys and are still written, so a choice made
  // explicitly stays in the file.
  set_config_value(*store, "overlayOpacity", 1.0);
  set_config_value(*store, "chatFontScale", 2);
  set_config_value(*store, "autoListen", true);
  set_config_value(*store, "resumeData", nullptr);
  remove_config_value(*store, "zz");
  EXPECT_TRUE(get_config_bool(*store, "autoListen"));
  // Pins the exact bytes: keys in sorted order whatever the order of the calls, two spaces of
  // indentation, and no newline at the end.
  EXPECT_EQ(testing::read_file(store->path()),
            "{\n"
            "  \"autoListen\": true,\n"
            "  \"chatFontScale\": 2,\n"
            "  \"five\": 5,\n"
            "  \"n\": null,\n"
            "  \"overlayOpacity\": 1.0,\n"
            "  \"resumeData\": null,\n"
            "  \"s\": \"true\",\n"
            "  \"theme\": \"light\"\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(store->path().c_str(), &st), 0);
  // Only the owner may read or write the file; the mask drops the file-type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Removing what is not stored writes nothing.
  fs::last_write_time(store->path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The time was moved back an hour so that any write would show, even on a coarse clock. It is
  // read back because the file system may round it.
  auto before = fs::last_write_time(store->path());
  remove_config_value(*store, "absent");
  remove_config_value(*store, "language");  // has a default, but is not stored
  EXPECT_EQ(fs::last_write_time(store->path()), before);

  for (const char* key :
       {"autoListen", "chatFontScale", "five", "n", "overlayOpacity", "resumeData", "s", "theme"})
    remove_config_value(*store, key);
  // Removing the last key leaves an empty object, not a missing file.
  EXPECT_EQ(testing::read_file(store->path()), "{}");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"vantrelo-config.json"});

  auto reloaded = load_config_store(tmp.path());
  // The snapshot contains stored values alone, so defaults do not appear in it.
  EXPECT_EQ(config_snapshot(*reloaded), Json::object());
}

// Pretty-printed in full, each level of nesting indented every line below it: 40 KB of nested
// values became an 800 MB file at every change. Indentation stops after a few levels.
TEST(ConfigStore, TheFileGrowsWithWhatItHoldsNotWithHowDeepItNests) {
  TempDir tmp;
  auto store = load_config_store(tmp.path());
  // Shallow settings keep the two-space layout they always had.
  const Json shallow = Json::parse(
      R"({"a":{"b":[1,{"c":[2.5,"é",null,{},[]]}],"d":{"e":{"f":{"g":{"h":{"i":true}}}}}}})");
  set_config_value(*store, "shallow", shallow);
  // Seven nested objects, counting the file's own, still come out exactly as the ordinary pretty
  // printer writes them.
  EXPECT_EQ(testing::read_file(store->path()), dump_pretty(Json{{"shallow", shallow}}));

  // 40 values, each as deep as a page or the back end may send.
  std::string deep = "1";
  // Wraps the number kMaxJsonDepth - 1 times: a limit of 4 would give [[[1]]]. Writing i + 1 on
  // the left avoids a subtraction on an unsigned value.
  for (std::size_t i = 0; i + 1 < kMaxJsonDepth; ++i) deep = "[" + deep + "]";
  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back(*parse_json(deep));
  set_config_value(*store, "many", many);
  const std::string text = testing::read_file(store->path());
  // The bound follows the amount of data: whitespace may at most about double the size, whereas
  // indenting every level would grow with the square of the depth.
  EXPECT_LT(text.size(), 2 * (dump_compact(many).size() + dump_pretty(shallow).size()));
  EXPECT_EQ(text.substr(0, 14), "{\n  \"many\": [\n");
  auto reloaded = load_config_store(tmp.path());
  // The array and the settings object add two brackets around each value, so the file nests to
  // kMaxJsonDepth + 1. Loading has to accept what the store itself wrote.
  EXPECT_EQ(get_config_value(*reloaded, "many"), many);
  EXPECT_EQ(get_config_value(*reloaded, "shallow"), shallow);
}

TEST(ConfigStore, CreatesTheDirectoryOnFirstWrite) {
  TempDir tmp;
  auto store = load_config_store(tmp / "cfg" / "vantrelo");
  // Both missing levels, "cfg" and "vantrelo", have to be created by this one call.
  set_config_value(*store, "theme", "dark");
  EXPECT_EQ(testing::read_file(tmp / "cfg" / "vantrelo" / "vantrelo-config.json"),
            "{\n  \"theme\": \"dark\"\n}");
  auto again = load_config_store(tmp / "cfg" / "vantrelo");
  EXPECT_EQ(get_config_value(*again, "theme"), "dark");
}

TEST(ConfigStore, FailedWriteIsReportedAndTheValueKept) {
  TempDir tmp;
  testing::write_file(tmp / "file", "x");
  // The configuration directory is a file, so the settings file cannot be written.
  auto store = load_config_store(tmp / "file");
  ::testing::internal::CaptureStderr();
  set_config_value(*store, "theme", "light");
  // The call returns nothing to check, so this line is the sole sign of the failure. The reason is
  // the system's own text for the error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[config] write failed: Not a directory\n");
  EXPECT_EQ(get_config_value(*store, "theme"), "light");
  EXPECT_EQ(testing::read_file(tmp / "file"), "x");
}

TEST(ConfigStore, ConcurrentWritersLeaveOneCompleteState) {
  TempDir tmp;
  auto store = load_config_store(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts its own key from 0 to 24, so 100 changes compete for one file.
      for (int i = 0; i < 25; ++i) set_config_value(*store, "k" + std::to_string(t), i);
    });
  }
  // The threads hold the store by reference and must end before it is read or destroyed.
  for (auto& th : threads) th.join();
  auto parsed = parse_json(testing::read_file(store->path()));
  ASSERT_TRUE(parsed);
  // Whichever write came last must contain the final value of all four keys. An older state saved
  // late would show up here as a number below 24.
  EXPECT_EQ(*parsed, Json::parse(R"({"k0":24,"k1":24,"k2":24,"k3":24})"));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"vantrelo-config.json"});
}

TEST(ServerUrl, Validate) {
  struct Case {
    const char* input;
    const char* result;  // the normalised URL, or the error text
    bool ok;
  };
  const char* kScheme = "The server URL must start with http:// or https://";
  const char* kInvalid = "Invalid server URL";
  const char* kCreds = "The server URL must not contain credentials";
  const Case cases[] = {
      {"https://example.com", "https://example.com", true},
      {"  https://Example.COM/api/#frag \n", "https://example.com/api", true},
      {"\xC2\xA0https://example.com\xE3\x80\x80", "https://example.com", true},
      {"HTTP://EXAMPLE.com:80///", "http://example.com", true},
      {"https://example.com:443/", "https://example.com", true},
      {"http://example.com:8080/", "http://example.com:8080", true},
      {"https://example.com/v1/?a=b#x", "https://example.com/v1/?a=b", true},
      {"https://example.com/?next=/", "https://example.com/?next=", true},
      {"https://exa\tmple.com/", "https://example.com", true},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787", true},
      {"http://[::1]:8787/", "http://[::1]:8787", true},
      {"http://@example.com", "http://example.com", true},
      {"https://m\xC3\xBCnchen.de", "https://xn--mnchen-3ya.de", true},
      {"", kInvalid, false},
      {"   ", kInvalid, false},
      {"example.com", kInvalid, false},
      {"//example.com", kInvalid, false},
      {"http://", kInvalid, false},
      {"https://exa mple.com", kInvalid, false},
      {"http://example.com:99999", kInvalid, false},
      {"ftp://example.com", kScheme, false},
      {"mailto:x@example.com", kScheme, false},
      {"file:///etc/passwd", kScheme, false},
      {"javascript:alert(1)", kScheme, false},
      {"http://user:pw@example.com", kCreds, false},
      {"http://:pw@example.com", kCreds, false},
      {"http://user@example.com", kCreds, false},
      {"https://user:@example.com/", kCreds, false},
  };
  for (const auto& c : cases) {
    Result<std::string> r = validate_server_url(c.input);
    // Fatal, so that a URL is not compared with an error text on the next line.
    ASSERT_EQ(r.ok(), c.ok) << c.input << " -> " << (r.ok() ? *r : r.error());
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << c.input;
  }
}

TEST(ServerUrl, Resolve) {
  using Env = std::map<std::string, std::string>;
  // Builds a reader over a map, which keeps the real environment out of the test. The map is
  // captured by value because the reader outlives the argument.
  auto reader = [](Env env) -> EnvReader {
    return [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      // No value means the variable is unset, which differs from a variable set to "".
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  };
  const std::string def = default_server_url();
  ASSERT_EQ(def.rfind("https://", 0), 0u);
  struct Case {
    const char* name;
    // No value means the key is not set at all, as opposed to a stored empty string.
    std::optional<Json> stored;
    Env env;
    std::string expected;
  };
  const Case cases[] = {
      {"default", std::nullopt, {}, def},
      {"stored wins",
       Json("https://a.example/"),
       {{"VANTRELO_SERVER_URL", "https://env.example"}},
       "https://a.example"},
      {"stored as it stands", Json(" HTTPS://A.example///"), {}, " HTTPS://A.example"},
      {"only slashes", Json("///"), {}, ""},
      {"empty stored",
       Json(""),
       {{"VANTRELO_SERVER_URL", "https://Env.example/x/#f"}},
       "https://env.example/x"},
      {"non-string stored",
       Json(5),
       {{"VANTRELO_SERVER_URL", "http://127.0.0.1:9/"}},
       "http://127.0.0.1:9"},
      {"env with credentials",
       std::nullopt,
       {{"VANTRELO_SERVER_URL", "https://u:p@env.example"}},
       def},
      {"env not a URL", std::nullopt, {{"VANTRELO_SERVER_URL", "nope"}}, def},
      {"env not UTF-8", std::nullopt, {{"VANTRELO_SERVER_URL", "https://e\xff.example"}}, def},
      {"env empty", std::nullopt, {{"VANTRELO_SERVER_URL", ""}}, def},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto store = load_config_store(tmp.path());
    if (c.stored) set_config_value(*store, "serverUrl", *c.stored);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(resolve_server_url(*store, reader(c.env)), c.expected);
    // A refused variable is passed over silently. The store was changed before the capture began,
    // so this checks the lookup alone.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

}  // namespace
}  // namespace vantrelo
