// The token store over real files, with the storage key handed in through the provider seam.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "secret/envelope.hpp"
#include "secret/storage_key.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"
#include "util/json.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;

const std::string kKey(32, '\x42');

void use_key(std::optional<std::string> key) {
  reset_storage_key_for_tests();
  set_storage_key_provider([key] { return key; });
}

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { use_key(kKey); }
  void TearDown() override {
    set_storage_key_provider({});
    reset_storage_key_for_tests();
  }
  fs::path token_file() const { return dir_ / "vantrelo-token.enc"; }
  testing::TempDir dir_;
};

TEST_F(TokenStoreTest, ReadingWhatIsOnDisk) {
  // The envelope sealed under kKey, made up front so each case can decide the reader's key.
  const std::string sealed = seal_envelope("sealed-token");
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool reader_has_key;
    std::string token;
  };
  const Case cases[] = {
      {"no file", std::nullopt, true, ""},
      {"sealed, with the key", sealed, true, "sealed-token"},
      {"sealed, without a key", sealed, false, ""},
      {"plain envelope, with a key", R"({"data":"plain-token","enc":false,"v":1})", true,
       "plain-token"},
      {"plain envelope, without a key", R"({"data":"plain-token","enc":false,"v":1})", false,
       "plain-token"},
      {"not UTF-8", "{\"data\":\"\xff\",\"enc\":false,\"v\":1}", true, ""},
      {"not JSON", "garbage", true, ""},
      {"bad base64", R"({"data":"@@@@","enc":true,"v":1})", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(token_file());
    if (c.file) testing::write_file(token_file(), *c.file);
    use_key(c.reader_has_key ? std::optional<std::string>(kKey) : std::nullopt);
    auto store = new_token_store(dir_.path());
    EXPECT_EQ(store->get_token(), c.token);
    EXPECT_EQ(fs::exists(token_file()), c.file.has_value());  // reading never writes
    // Once read, the file is not looked at again.
    testing::write_file(token_file(), R"({"data":"changed","enc":false,"v":1})");
    EXPECT_EQ(store->get_token(), c.token);
  }
}

TEST_F(TokenStoreTest, SetSealsTheTokenAsGivenInAPrivateFile) {
  ::testing::internal::CaptureStderr();
  auto store = new_token_store(dir_.path());
  store->set_token("  tok-123  ");
  EXPECT_EQ(store->get_token(), "  tok-123  ");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("tok-123"), std::string::npos);

  std::string on_disk = testing::read_file(token_file());
  EXPECT_EQ(on_disk.find("tok-123"), std::string::npos);
  EXPECT_TRUE(json_true(*parse_json(on_disk), "enc"));
  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later process reads the same token.
  EXPECT_EQ(new_token_store(dir_.path())->get_token(), "  tok-123  ");
}

TEST_F(TokenStoreTest, EmptyTokenDeletesTheFile) {
  auto store = new_token_store(dir_.path());
  store->set_token("abc");
  ASSERT_TRUE(fs::exists(token_file()));
  store->set_token("");
  EXPECT_FALSE(fs::exists(token_file()));
  // The cache says "signed out" without reading the file again.
  testing::write_file(token_file(), R"({"data":"resurrected","enc":false,"v":1})");
  EXPECT_EQ(store->get_token(), "");
  fs::remove(token_file());
  store->set_token("");  // deleting a missing file is fine and silent
  EXPECT_EQ(store->get_token(), "");
}

TEST_F(TokenStoreTest, WithoutAKeyTheTokenIsStoredInAPlainEnvelope) {
  use_key(std::nullopt);
  auto store = new_token_store(dir_.path());
  ::testing::internal::CaptureStderr();
  store->set_token("plain \"tok\"");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("tok"), std::string::npos);
  EXPECT_EQ(testing::read_file(token_file()), R"({"data":"plain \"tok\"","enc":false,"v":1})");
  use_key(kKey);  // a later process with a key still reads it
  EXPECT_EQ(new_token_store(dir_.path())->get_token(), "plain \"tok\"");
}

TEST_F(TokenStoreTest, ASealedTokenWithoutTheKeyStaysEmptyUntilSet) {
  new_token_store(dir_.path())->set_token("old");
  use_key(std::nullopt);
  auto store = new_token_store(dir_.path());
  EXPECT_EQ(store->get_token(), "");
  EXPECT_EQ(store->get_token(), "");
  store->set_token("new");
  EXPECT_EQ(store->get_token(), "new");
  EXPECT_EQ(new_token_store(dir_.path())->get_token(), "new");
}

TEST_F(TokenStoreTest, FailuresAreReportedWithoutTheTokenAndKeepTheCache) {
  // The configuration "directory" is a file: nothing can be written below it.
  testing::write_file(dir_ / "blocker", "x");
  auto store = new_token_store(dir_ / "blocker" / "config");
  ::testing::internal::CaptureStderr();
  store->set_token("secret-tok");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[token] write failed: ", 0), 0u) << err;
  EXPECT_EQ(err.find("secret-tok"), std::string::npos);
  EXPECT_EQ(store->get_token(), "secret-tok");

  // A token file that cannot be deleted (here: a non-empty directory in its place).
  fs::create_directories(token_file() / "inside");
  auto stuck = new_token_store(dir_.path());
  ::testing::internal::CaptureStderr();
  stuck->set_token("");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[token] ", 0), 0u) << err;
  EXPECT_EQ(stuck->get_token(), "");
}

// Whether a token is held is known once the file was read or a token stored, and is answered
// without waiting for a store in progress (here held up in the keyring lookup of its seal).
TEST_F(TokenStoreTest, PresenceIsKnownWithoutWaitingForAStoreInProgress) {
  auto store = new_token_store(dir_.path());
  EXPECT_EQ(store->known_presence(), std::nullopt);
  EXPECT_EQ(store->get_token(), "");
  EXPECT_EQ(store->known_presence(), false);

  std::promise<void> asked, release;
  std::shared_future<void> released = release.get_future().share();
  reset_storage_key_for_tests();
  set_storage_key_provider([&asked, released]() -> std::optional<std::string> {
    asked.set_value();
    released.wait();
    return kKey;
  });
  std::thread storing([&] { store->set_token("tok"); });
  asked.get_future().wait();
  std::promise<std::optional<bool>> seen;
  std::thread reading([&] { seen.set_value(store->known_presence()); });
  auto answer = seen.get_future();
  bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  storing.join();
  reading.join();
  ASSERT_TRUE(answered) << "the presence waited for the store";
  EXPECT_EQ(answer.get(), false);  // the store has not finished
  EXPECT_EQ(store->known_presence(), true);

  auto later = new_token_store(dir_.path());
  EXPECT_EQ(later->get_token(), "tok");
  EXPECT_EQ(later->known_presence(), true);
  later->set_token("");
  EXPECT_EQ(later->known_presence(), false);
}

}  // namespace
}  // namespace vantrelo
