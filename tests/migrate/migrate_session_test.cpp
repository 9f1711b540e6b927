// The import's keyring side against a real gnome-keyring, in child processes of this program
// inside a private bus with its own keyring (tests/secret/private_keyring.sh).
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "fixture.hpp"
#include "migrate/migrate.hpp"
#include "secret/envelope.hpp"
#include "support/shell_quote.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;
using testing::read_file_text;
using testing::shell_quote;
using testing::write_file_text;

// The child half of the scenarios: MigrateKeyring::run starts this same program again with a
// filter for this test, and VANTRELO_MIGRATE_CHILD picks the step. Results go back as files in
// VANTRELO_CHILD_DIR, which the parent reads with file().
TEST(MigrateChild, Step) {
  const char* step = std::getenv("VANTRELO_MIGRATE_CHILD");
  if (!step) GTEST_SKIP() << "runs only as a child of the scenarios below";
  fs::path dir = std::getenv("VANTRELO_CHILD_DIR");
  if (std::string(step) == "collect") {
    std::string joined;
    for (const std::string& p : collect_electron_keyring_passwords()) joined += p + "\n";
    write_file_text(dir / "passwords", joined);
  } else {
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
    auto config = load_config_store(dir / "config");
    auto tokens = new_token_store(dir / "config");
    // No sources are handed in, so the old files are found through the XDG_CONFIG_HOME set above
    // and the passwords come from the session's keyring. That variable has to be set before this
    // call.
    run_migration(*config, *tokens, dir / "data" / "conversations");
    write_file_text(dir / "token", tokens->get_token());
    Result<std::string> conv = open_envelope(read_file_text(dir / "data/conversations/c.json"));
    // An envelope that doesn't open leaves its error text in the file, so the parent's comparison
    // shows the reason.
    write_file_text(dir / "conv", conv ? conv.value() : "error:" + conv.error());
  }
}

class MigrateKeyring : public ::testing::Test {
 protected:
  // Runs a shell snippet inside the private session and gives the status of std::system, 0 on
  // success. The snippet can call two functions defined in the prelude: child STEP and seed SECRET
  // ATTRIBUTE VALUE...
  int run(const std::string& snippet) {
    const char* src = std::getenv("VANTRELO_SOURCE_DIR");
    fs::path script = fs::path(src ? src : ".") / "tests/secret/private_keyring.sh";
    // The running test binary itself, so the child has the same code wherever the build folder
    // lies.
    std::string self = fs::read_symlink("/proc/self/exe");
    // The child and the script both append to this one file, which the assertions print when a run
    // fails.
    std::string err = shell_quote((dir_ / "stderr").string());
    std::string prelude = "export VANTRELO_CHILD_DIR=" + shell_quote(dir_.path()) +
                          "; child() { VANTRELO_MIGRATE_CHILD=$1 " + shell_quote(self) +
                          " --gtest_filter=MigrateChild.Step >/dev/null 2>>" + err + "; }; " +
                          "seed() { printf %s \"$1\" | secret-tool store --label=seed "
                          "\"${@:2}\"; }; ";
    std::string cmd =
        shell_quote(script.string()) + " " + shell_quote(prelude + snippet) + " 2>>" + err;
    return std::system(cmd.c_str());
  }
  std::string file(const std::string& name) { return read_file_text(dir_ / name); }

  ::vantrelo::testing::TempDir dir_;
};

// "first" is stored under two application names and must be collected once; "unrelated" belongs to
// another application and must not appear at all.
const char* kSeeds =
    "seed first application vantrelo kind a; seed second application Vantrelo; "
    "seed first application electron; seed right application Electron; "
    "seed unrelated application other; ";

TEST_F(MigrateKeyring, PasswordsAreCollectedByApplicationNameInOrderWithoutRepeats) {
  ASSERT_EQ(run(std::string(kSeeds) + "child collect"), 0) << file("stderr");
  EXPECT_EQ(file("passwords"), "first\nsecond\nright\n");
}

// The values are sealed with "right", the last of the three passwords collected in the test above,
// so it has to be found among others that don't fit.
TEST_F(MigrateKeyring, V11ValuesOpenWithAKeyringPassword) {
  const fs::path former = dir_ / "xdg" / "Vantrelo";
  write_file_text(former / "vantrelo-config.json", R"({"model":"m"})");
  write_file_text(former / "vantrelo-token.enc",
                  testing::electron_safe_value("v11", "right", " tok-v11 "));
  write_file_text(former / "conversations" / "c.json",
                  testing::electron_safe_value("v11", "right", R"({"id":"c"})"));
  ASSERT_EQ(run(std::string(kSeeds) + "child migrate"), 0) << file("stderr");
  EXPECT_EQ(file("token"), "tok-v11");
  EXPECT_EQ(file("conv"), R"({"id":"c"})");
  std::string err = file("stderr");
  // One conversation (c.json), one setting (model) and the token.
  EXPECT_NE(
      err.find(
          "[migrate] from the Electron build: {\"records\":1,\"settings\":1,\"token\":true}\n"),
      std::string::npos)
      << err;
  // Nothing of the passwords or the token reaches the log.
  EXPECT_EQ(err.find("right"), std::string::npos);
  EXPECT_EQ(err.find("tok-v11"), std::string::npos);
}

}  // namespace
}  // namespace vantrelo
