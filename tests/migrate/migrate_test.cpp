// The import from the former build over real files, with fixtures made by Python's
// cryptography package, the storage key handed in through its seam and the keyring passwords
// through the import's own.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "fixture.hpp"
#include "migrate/migrate.hpp"
#include "secret/envelope.hpp"
#include "secret/storage_key.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"
#include "util/json.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using testing::electron_safe_value;
using testing::read_file_text;
using testing::write_file_text;

// The key stays the same across reopen(), so what one pair of stores sealed can be opened by the
// next.
const std::string kKey(32, '\x17');

// Changes the storage key in the middle of a process; nullopt plays a start at which no key can be
// had.
void use_key(std::optional<std::string> key) {
  reset_storage_key_for_tests();
  set_storage_key_provider([key] { return key; });
}

// The members are public because the case lambdas of SkipConditionsInOrder reach them through a
// MigrateTest&, which protected access from a derived test class would not allow.
class MigrateTest : public ::testing::Test {
 public:
  // Also called by hand from SkipConditionsInOrder, so it must work again after the folders were
  // deleted. The home folder is named in env_ but never created, so a fallback to HOME finds
  // nothing there.
  void SetUp() override {
    use_key(kKey);
    former_ = dir_ / "xdg" / "Vantrelo";
    config_dir_ = dir_ / "config";
    conversations_ = dir_ / "data" / "conversations";
    fs::create_directories(former_);
    fs::create_directories(config_dir_);
    reopen();
    env_ = {{"XDG_CONFIG_HOME", (dir_ / "xdg").string()}, {"HOME", (dir_ / "home").string()}};
  }
  // The key provider is global to the process; clearing it keeps this test's key out of the next
  // one.
  void TearDown() override {
    set_storage_key_provider({});
    reset_storage_key_for_tests();
  }
  // A new process's view of the same directories.
  void reopen() {
    config_ = load_config_store(config_dir_);
    tokens_ = new_token_store(config_dir_);
  }
  // Stands in for the real environment and keyring. The lambdas hold this, not copies, so a test
  // can change env_ or passwords_ at any time before migrate().
  MigrationSources sources() {
    MigrationSources s;
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    s.keyring_passwords = [this] {
      // The count lets tests prove that the keyring is asked only when a value needs it, and then
      // once per import.
      ++keyring_calls_;
      return passwords_;
    };
    return s;
  }
  // Gives null when the import was skipped, otherwise an object with the number of records and
  // settings and whether a token came over.
  Json migrate() { return migrate_from_electron(*config_, *tokens_, conversations_, sources()); }
  bool flag() { return get_config_value(*config_, "migratedFromElectron") == Json(true); }
  // An error comes back in angle brackets, so it can't equal the expected text and is readable in
  // the failure message.
  std::string opened(const fs::path& p) {
    Result<std::string> r = open_envelope(read_file_text(p));
    return r ? r.value() : "<" + r.error() + ">";
  }
  void write_plain_settings(const Json& settings) {
    write_file_text(former_ / "vantrelo-config.json", dump_compact(settings));
  }

  testing::TempDir dir_;
  fs::path former_, config_dir_, conversations_;
  std::shared_ptr<ConfigStore> config_;
  std::shared_ptr<TokenStore> tokens_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> passwords_;
  int keyring_calls_ = 0;
};

// Each case begins with a complete old installation that would import, and arrange changes the one
// thing that must stop it. The outcome is the same for all: a null summary, nothing copied, and
// the flag set, so a skip is final and later starts don't look again.
TEST_F(MigrateTest, SkipConditionsInOrder) {
  struct Case {
    const char* name;
    std::function<void(MigrateTest&)> arrange;
    bool flag_after;
  };
  const Case cases[] = {
      {"already imported",
       [](MigrateTest& t) { set_config_value(*t.config_, "migratedFromElectron", true); }, true},
      {"no XDG_CONFIG_HOME and no HOME", [](MigrateTest& t) { t.env_.clear(); }, true},
      {"empty XDG_CONFIG_HOME falls back to HOME, which has nothing",
       [](MigrateTest& t) { t.env_["XDG_CONFIG_HOME"] = ""; }, true},
      {"neither settings nor conversations (a token alone)",
       [](MigrateTest& t) {
         // The old token file stays, which shows that a token without settings or conversations is
         // not enough to start an import.
         fs::remove(t.former_ / "vantrelo-config.json");
         fs::remove_all(t.former_ / "conversations");
       },
       true},
      {"already signed in", [](MigrateTest& t) { t.tokens_->set_token("current"); }, true},
      {"conversations already exist",
       [](MigrateTest& t) { write_file_text(t.conversations_ / "index.json", "[]"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "config");
    fs::remove_all(dir_ / "data");
    fs::remove_all(former_);
    // Brings back the folders just removed, opens fresh stores on them and restores env_, which an
    // earlier case may have cleared.
    SetUp();
    write_plain_settings({{"model", "old-model"}});
    write_file_text(former_ / "vantrelo-token.enc", electron_safe_value("v10", "peanuts", "tok"));
    write_file_text(former_ / "conversations" / "c1.json", R"({"id":"c1"})");
    // Runs after the old files are written, because one case has to delete them again.
    c.arrange(*this);
    EXPECT_TRUE(migrate().is_null());
    EXPECT_EQ(flag(), c.flag_after);
    EXPECT_FALSE(has_config_value(*config_, "model"));
    EXPECT_FALSE(fs::exists(conversations_ / "c1.json"));
    // Not compared with an empty string, since the signed-in case keeps its own token "current".
    EXPECT_NE(tokens_->get_token(), "tok");
  }
}

TEST_F(MigrateTest, ImportsEverythingOnceAndMarksItDone) {
  // Encrypted settings whose IV is not UTF-8, so the salt holds replacement characters.
  const std::string iv = "61e282ff41c0af4242424242424242ed";
  testing::write_electron_settings(
      iv,
      R"({"glassStrength":0.5,"chatFontScale":2,"model":"m1","theme":"dark","verbatimTidy":true,)"
      R"("setupBounds":{"x":1},"notes":null,"serverUrl":"https://api.example.test/base/"})",
      former_ / "vantrelo-config.json");
  // The blanks and the line break around the token are there to be trimmed; the check below
  // expects "tok-from-old".
  write_file_text(former_ / "vantrelo-token.enc",
                  electron_safe_value("v10", "peanuts", "  tok-from-old \n"));
  const std::string conv_b = R"({"id":"b","messages":[{"text":"ünïcode"}]})";
  write_file_text(former_ / "conversations" / "a.json",
                  electron_safe_value("v10", "peanuts", R"({"id":"a"})"));
  write_file_text(former_ / "conversations" / "x" / "y" / "b.json",
                  electron_safe_value("v11", "right", conv_b));
  write_file_text(former_ / "conversations" / "plain.json", R"({"id":"plain"})");
  write_file_text(former_ / "conversations" / "upper.JSON", R"({"id":"upper"})");
  write_file_text(former_ / "conversations" / "notes.txt", "x");
  // Sealed with a password that is not in passwords_, so it can't be opened. One such file must
  // neither stop the others nor keep the import from being marked done.
  write_file_text(former_ / "conversations" / "broken.json",
                  electron_safe_value("v11", "nobody-has-this", "{}"));
  // The password that fits comes second, so a failed attempt must lead on to the next one.
  passwords_ = {"wrong", "right"};
  set_config_value(*config_, "theme", "light");  // the new build's value wins

  Json summary = migrate();
  // Three records: a, x/y/b and plain. Five settings of the eight in the file: glassStrength,
  // chatFontScale, model, notes and serverUrl. theme already has a value here, and verbatimTidy
  // and setupBounds are not taken over.
  EXPECT_EQ(dump_compact(summary), R"({"records":3,"settings":5,"token":true})");
  EXPECT_TRUE(flag());
  // Two files are v11, b.json and broken.json, yet the keyring is asked a single time for the
  // whole import.
  EXPECT_EQ(keyring_calls_, 1);

  Json cfg = config_snapshot(*config_);
  EXPECT_TRUE(cfg["glassStrength"].is_number_float());
  EXPECT_EQ(cfg["glassStrength"], 0.5);
  // Number types survive the copy: 2 stays an integer and does not become 2.0.
  EXPECT_TRUE(cfg["chatFontScale"].is_number_integer());
  EXPECT_EQ(cfg["chatFontScale"], 2);
  EXPECT_EQ(cfg["model"], "m1");
  EXPECT_EQ(cfg["theme"], "light");
  // A null in the old file is a value like the others: it is copied and counted.
  EXPECT_TRUE(cfg.contains("notes") && cfg["notes"].is_null());
  // The old address ended in a slash, which is dropped on the way.
  EXPECT_EQ(cfg["serverUrl"], "https://api.example.test/base");
  EXPECT_FALSE(cfg.contains("verbatimTidy"));
  EXPECT_FALSE(cfg.contains("setupBounds"));

  EXPECT_EQ(tokens_->get_token(), "tok-from-old");
  EXPECT_EQ(opened(conversations_ / "a.json"), R"({"id":"a"})");
  EXPECT_EQ(opened(conversations_ / "x" / "y" / "b.json"), conv_b);
  EXPECT_EQ(opened(conversations_ / "plain.json"), R"({"id":"plain"})");
  // This conversation was plain text in the old folder; its copy is sealed all the same.
  EXPECT_TRUE(json_true(*parse_json(read_file_text(conversations_ / "plain.json")), "enc"));
  EXPECT_FALSE(fs::exists(conversations_ / "upper.JSON"));
  EXPECT_FALSE(fs::exists(conversations_ / "notes.txt"));
  EXPECT_FALSE(fs::exists(conversations_ / "broken.json"));
  struct stat st {};
  ASSERT_EQ(::stat((conversations_ / "x" / "y" / "b.json").c_str(), &st), 0);
  // Readable and writable by the owner only, also for a file in nested folders that the import had
  // to create.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start does nothing.
  reopen();
  EXPECT_TRUE(migrate().is_null());
}

TEST_F(MigrateTest, SettingsMergeWithoutOverwriting) {
  write_plain_settings({{"model", "old"},
                        {"language", "de"},
                        {"notes", "old notes"},
                        {"serverUrl", "ftp://not-a-back-end"},
                        {"autoListen", false}});
  set_config_value(*config_, "notes", nullptr);  // a stored null counts as present
  set_config_value(*config_, "model", "new");
  Json summary = migrate();
  // Of the five old settings, model and notes already exist here, and serverUrl is refused because
  // of its ftp address. That leaves two.
  EXPECT_EQ(summary["settings"], 2);  // language, autoListen
  EXPECT_EQ(get_config_value(*config_, "model"), "new");
  EXPECT_TRUE(get_config_value(*config_, "notes").is_null());
  EXPECT_EQ(get_config_value(*config_, "language"), "de");
  EXPECT_EQ(get_config_value(*config_, "autoListen"), false);
  EXPECT_FALSE(has_config_value(*config_, "serverUrl"));
}

TEST_F(MigrateTest, SettingsFilesThatAreSkipped) {
  const std::string iv = "00112233445566778899aabbccddeeff";
  testing::write_electron_settings(iv, R"({"model":"m"})", dir_ / "good.bin");
  const std::string good = read_file_text(dir_ / "good.bin");
  std::string bad_padding = good;
  // Changing one bit in the last cipher block garbles that block when it is decrypted, and the
  // padding at its end with it.
  bad_padding.back() = static_cast<char>(bad_padding.back() ^ 1);
  struct Case {
    const char* name;
    std::string bytes;
    int settings;
  };
  // The encrypted form is a 16-byte IV, a ':' at index 16 and then the ciphertext. With 17 bytes
  // nothing follows the colon, so the file is tried as JSON, fails, and gives no settings.
  const Case cases[] = {
      {"encrypted", good, 1},
      {"exactly 17 bytes with ':' at 16 is read as JSON", std::string(16, 'a') + ":", 0},
      {"ciphertext not a multiple of 16", good.substr(0, good.size() - 1), 0},
      {"bad padding", bad_padding, 0},
      {"plain JSON that is not an object", "[1,2]", 0},
      {"not JSON", "hello", 0},
      // Copied, a value this deep overflowed the stack at every start.
      {"a setting nested 100,000 deep",
       R"({"notes":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag has to go or the second case would be skipped outright. The model goes too: left
    // over from the first case, it would count as present and hide a wrongly accepted file.
    remove_config_value(*config_, "migratedFromElectron");
    remove_config_value(*config_, "model");
    write_file_text(former_ / "vantrelo-config.json", c.bytes);
    Json summary = migrate();
    // A settings file that can't be used is not a failed import: there is still a summary, with 0
    // settings, and the import is marked done.
    EXPECT_EQ(summary["settings"], c.settings);
    EXPECT_TRUE(flag());
  }
}

TEST_F(MigrateTest, TokenValues) {
  struct Case {
    const char* name;
    std::function<std::string()> file;
    std::vector<std::string> passwords;
    std::string token;  // "" = nothing imported
    // A v10 value opens with the scheme's fixed password and must not touch the keyring. A v11
    // value asks once, even if the keyring then has nothing that fits.
    int keyring_calls;
  };
  // In the second case pw1 fails and pw2 opens the value, with one keyring call for both. The
  // white-space case ends with U+3000, a space outside ASCII that is trimmed as well, so no token
  // is left to import.
  const Case cases[] = {
      {"v10 with the scheme's password",
       [] { return electron_safe_value("v10", "peanuts", "t10"); },
       {},
       "t10",
       0},
      {"v11 with the second keyring password",
       [] { return electron_safe_value("v11", "pw2", "t11"); },
       {"pw1", "pw2"},
       "t11",
       1},
      {"v11 without a matching keyring item",
       [] { return electron_safe_value("v11", "pw2", "t11"); },
       {},
       "",
       1},
      {"only white space",
       [] { return electron_safe_value("v10", "peanuts", " \t\n\u3000"); },
       {},
       "",
       0},
      {"plain text that is not JSON", [] { return std::string("just-a-token"); }, {}, "", 0},
      {"a plain safe-storage value",
       [] { return std::string(R"({"enc":false,"data":" p "})"); },
       {},
       "p",
       0},
      {"unknown version",
       [] { return std::string(R"({"enc":true,"data":"djEyAAAA"})"); },
       {},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remove_config_value(*config_, "migratedFromElectron");
    // A token left by the case before would count as already signed in and skip the import. The
    // reopen() after it drops the copy the old store may still hold.
    fs::remove(config_dir_ / "vantrelo-token.enc");
    reopen();
    // An empty settings file is enough to let the import start; with the token file alone it would
    // be skipped.
    write_plain_settings(Json::object());
    write_file_text(former_ / "vantrelo-token.enc", c.file());
    passwords_ = c.passwords;
    keyring_calls_ = 0;
    Json summary = migrate();
    EXPECT_EQ(summary["token"], !c.token.empty());
    EXPECT_EQ(tokens_->get_token(), c.token);
    EXPECT_EQ(keyring_calls_, c.keyring_calls);
  }
}

// Settings are stored without the key, while the token and the conversations must be sealed.
// Without a key they stay behind and the flag stays off, so the next start tries again.
TEST_F(MigrateTest, WithoutAStorageKeyOnlySettingsComeOverUntilAKeyIsThere) {
  write_plain_settings({{"model", "m"}});
  write_file_text(former_ / "vantrelo-token.enc", electron_safe_value("v10", "peanuts", "tok"));
  write_file_text(former_ / "conversations" / "c.json", R"({"id":"c"})");
  use_key(std::nullopt);
  Json summary = migrate();
  EXPECT_EQ(dump_compact(summary), R"({"records":0,"settings":1,"token":false})");
  EXPECT_FALSE(flag());
  // Nothing half done may remain: an existing conversation or token in the new folders would make
  // the next start skip the import for good.
  EXPECT_FALSE(fs::exists(conversations_ / "c.json"));
  EXPECT_FALSE(fs::exists(config_dir_ / "vantrelo-token.enc"));

  // The next start has the keyring.
  use_key(kKey);
  reopen();
  summary = migrate();
  // The model came over in the first run and now counts as present, hence 0 settings; the record
  // and the token follow.
  EXPECT_EQ(dump_compact(summary), R"({"records":1,"settings":0,"token":true})");
  EXPECT_TRUE(flag());
  EXPECT_EQ(tokens_->get_token(), "tok");
  EXPECT_EQ(opened(conversations_ / "c.json"), R"({"id":"c"})");
}

TEST_F(MigrateTest, LinksToDirectoriesAreNotFollowed) {
  const fs::path old = former_ / "conversations";
  write_file_text(old / "real" / "r.json", R"({"id":"r"})");
  // Three links that must not be followed: one back into its own tree, which would never end, one
  // to the root of the file system, and one to a folder whose o.json would be counted as a second
  // conversation.
  fs::create_directory_symlink(old, old / "real" / "loop");
  fs::create_directory_symlink("/", old / "root");
  write_file_text(dir_ / "outside" / "o.json", R"({"id":"o"})");
  fs::create_directory_symlink(dir_ / "outside", old / "out");

  std::vector<fs::path> files;
  list_files_recursive(old, files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], old / "real" / "r.json");
  // No settings file exists in this test; conversations alone are enough for an import.
  EXPECT_EQ(dump_compact(migrate()), R"({"records":1,"settings":0,"token":false})");
}

TEST_F(MigrateTest, SettingsSaltFollowsTheWhatwgDecoder) {
  struct Case {
    const char* iv_hex;
    std::string salt;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // In the second case e2 82 is a valid start that breaks off, so the two bytes together give one
  // replacement, while ff, c0, af and the final ed give one each. In the third, a0 may not follow
  // ed, so ed, a0 and 80 are replaced one by one.
  const Case cases[] = {
      {"30313233343536373839616263646566", "0123456789abcdef"},
      // a, a cut-short 3-byte sequence, FF, A, C0, AF, 8 x B, a lone lead byte at the end
      {"61e282ff41c0af4242424242424242ed", "a" + r + r + "A" + r + r + "BBBBBBBB" + r},
      // an encoded surrogate: three replacements
      {"eda08041414141414141414141414141", r + r + r + "AAAAAAAAAAAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iv_hex);
    std::string iv;
    // Two hex digits make one byte: "61" gives 0x61, the letter a. The 32 digits become the 16
    // bytes of the IV.
    for (std::size_t i = 0; i < 32; i += 2) {
      iv.push_back(static_cast<char>(std::stoi(std::string(c.iv_hex).substr(i, 2), nullptr, 16)));
    }
    EXPECT_EQ(former_settings_salt(iv), c.salt);
    std::string hex;
    // The byte must be unsigned: as a signed char, EF would be negative and ch >> 4 would index
    // before the start of the digits.
    for (unsigned char ch : c.salt) {
      static const char* d = "0123456789abcdef";
      hex += d[ch >> 4];
      hex += d[ch & 15];
    }
    EXPECT_EQ(testing::electron_settings_salt_hex(c.iv_hex), hex);  // Python agrees
  }
}

TEST_F(MigrateTest, ValuesThatAreNotSealedPassThrough) {
  struct Case {
    const char* input;
    std::optional<std::string> output;
  };
  // Only enc exactly true together with a string as data counts as sealed. With the number 5 as
  // data the input comes back as it was, and with "yes" as enc the data is taken as plain text.
  // nullopt means the value can't be read.
  const Case cases[] = {
      {R"({"id":"x"})", R"({"id":"x"})"},
      {R"([1,2])", "[1,2]"},
      {R"({"enc":true,"data":5})", R"({"enc":true,"data":5})"},
      {R"({"data":"d"})", "d"},
      {R"({"enc":"yes","data":"d"})", "d"},
      {"not json", std::nullopt},
      {R"({"enc":true,"data":"djEw"})", std::nullopt},    // "v10" and nothing else
      {R"({"enc":true,"data":"djEwAA"})", std::nullopt},  // bad base64
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decrypt_electron_value(c.input, {}), c.output);
  }
}

TEST_F(MigrateTest, SummaryLineOnStandardError) {
  write_plain_settings({{"model", "m"}});
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  ::testing::internal::CaptureStderr();
  // Takes no sources(), so env_ has no effect here and the real XDG_CONFIG_HOME has to point at
  // the old folder.
  run_migration(*config_, *tokens_, conversations_);
  run_migration(*config_, *tokens_, conversations_);  // already done: silent
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("XDG_CONFIG_HOME");
  // Compared as a whole, so a second line from the second run would fail the test.
  EXPECT_EQ(err,
            "[migrate] from the Electron build: {\"records\":0,\"settings\":1,\"token\":false}\n");
}

}  // namespace
}  // namespace vantrelo
