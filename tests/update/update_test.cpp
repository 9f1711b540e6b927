// The updater against the fake back end: versions, the choice of build, the check and the
// download with its checksum, progress and hand-over to the desktop's opener.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/api_client.hpp"
#include "config/config_store.hpp"
#include "support/fake_backend.hpp"
#include "support/files.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"
#include "update/update.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace vantrelo {
namespace {

using testing::FakeBackend;
using testing::Reply;
using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the digest in the form the manifests here carry it: SHA-256 yields 32 bytes, so the text
// is 64 lower-case hex digits.
std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The buffer has room for the longest digest OpenSSL knows; only the first `len` bytes are
  // filled, so the hex text must be cut there.
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char can hold, hence the step
  // through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Answers the updater's questions about the machine from three flags, so the result does not
// depend on where the tests run. The lambdas capture by value because they are called after this
// function has returned.
PackageProbes probes(bool appimage, bool dpkg, bool rpm) {
  return PackageProbes{[appimage] { return appimage; },
                       [dpkg, rpm](const std::string& path) {
                         // Any other path counts as absent, so the updater has to ask for exactly
                         // these two.
                         return (path == "/usr/bin/dpkg" && dpkg) ||
                                (path == "/usr/bin/rpm" && rpm);
                       }};
}

// Stands in for the windows: it keeps every event in order of arrival for the tests to read back.
// The mutex is there because an event can still arrive after download_update has returned, while a
// test is already looking.
struct RecordingSink : EventSink {
  struct Push {
    std::string window, event;
    Json payload;
  };
  std::mutex lock;
  std::vector<Push> pushes;
  // The names come as views, so they are copied into strings that outlive the call.
  void emit(std::string_view window, std::string_view event, const Json& payload) override {
    std::lock_guard g(lock);
    pushes.push_back({std::string(window), std::string(event), payload});
  }
};

// Pieces are compared as numbers from the left, so 10 beats 9 where text order would not. The
// shorter list counts as padded with zeros: 1.2 equals 1.2.0 but is less than 1.2.0.1. Text after
// "-" or "+" does not count, and a piece that is no number reads as 0.
TEST(UpdateVersions, CompareAsListsOfNumbers) {
  struct Case {
    const char *a, *b;
    VersionOrder want;
  } cases[] = {
      {"1.1.9", "1.1.10", VersionOrder::Less},
      {"1.1.10", "1.1.9", VersionOrder::Greater},
      {"v1.1.10", "1.1.10", VersionOrder::Equal},
      {"vv1.1.10+build.7", "1.1.10", VersionOrder::Equal},
      {"1.1.10-beta", "1.1.10", VersionOrder::Equal},
      {"V1.1.10", "1.1.10", VersionOrder::Less},  // capital V is not a prefix: first piece 0
      {"1.2", "1.2.0", VersionOrder::Equal},
      {"1.2", "1.2.0.1", VersionOrder::Less},
      {" 1.1.11\n", "1.1.10", VersionOrder::Greater},
      {"2", "1.99.99", VersionOrder::Greater},
      {"1.x.3", "1.0.3", VersionOrder::Equal},
      {"18446744073709551616", "0", VersionOrder::Equal},  // overflow reads as 0
      {"18446744073709551615", "18446744073709551614", VersionOrder::Greater},
      {"", "0", VersionOrder::Equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
  // Even empty text gives one piece, and an empty piece holds its place as 0, so the 2 in "1..2"
  // stays third.
  EXPECT_EQ(parse_version(""), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(parse_version("1..2"), (std::vector<std::uint64_t>{1, 0, 2}));
}

// A candidate must first fit the system, the architecture and the address rules; only then does
// the package kind decide, and after that the installer entry and the list order.
TEST(UpdateArtifacts, ChoiceFollowsMachineAndAddresses) {
  const std::string server = "http://127.0.0.1:8080";
  // Starts from an entry that fits this machine; `extra` replaces or adds single members, so each
  // case spells out only what differs.
  auto art = [](std::string ext, std::string url, Json extra = Json::object()) {
    Json a{{"os", "linux"}, {"arch", "x64"}, {"ext", ext}, {"url", url}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  // The rpm stands ahead of the deb, so choosing the deb shows that the probes decide and not the
  // list order. The null arch must count like a missing one, and the mac and arm64 entries must
  // never win.
  const Json mixed = Json::array({
      art("dmg", "https://x/mac.dmg", {{"os", "darwin"}}),
      art("deb", "https://x/arm.deb", {{"arch", "arm64"}}),
      art("rpm", "https://x/a.rpm"),
      art("AppImage", "https://x/a.AppImage", {{"arch", nullptr}}),
      art("DEB", "https://x/a.deb"),
      art("tar.gz", "https://x/a.tgz", {{"kind", "installer"}}),
  });
  struct Case {
    const char* name;
    Json artifacts;
    PackageProbes probes;
    std::optional<std::string> url;
  } cases[] = {
      {"AppImage when running as one", mixed, probes(true, true, true), "https://x/a.AppImage"},
      {"deb when dpkg is there, any case", mixed, probes(false, true, true), "https://x/a.deb"},
      {"rpm when only rpm is there", mixed, probes(false, false, true), "https://x/a.rpm"},
      {"deb when neither tool is there", mixed, probes(false, false, false), "https://x/a.deb"},
      {"the installer when no kind matches",
       Json::array({art("zip", "https://x/a.zip"),
                    art("tar.gz", "https://x/a.tgz", {{"kind", "installer"}})}),
       probes(false, true, false), "https://x/a.tgz"},
      {"else the first candidate",
       Json::array({art("zip", "https://x/a.zip"), art("7z", "https://x/a.7z")}),
       probes(false, true, false), "https://x/a.zip"},
      {"arch absent counts", Json::array({Json{{"os", "linux"}, {"url", "https://x/n"}}}),
       probes(false, true, false), "https://x/n"},
      {"no string url, other os, other arch",
       Json::array({art("deb", "https://x/w.deb", {{"os", "windows"}}),
                    art("deb", "https://x/a.deb", {{"arch", "aarch64"}}),
                    Json{{"os", "linux"}, {"url", 5}}}),
       probes(false, true, false), std::nullopt},
      {"file: and foreign http addresses are not followed",
       Json::array({art("deb", "file:///etc/passwd"), art("deb", "http://evil.example/a.deb"),
                    art("deb", "ftp://x/a.deb")}),
       probes(false, true, false), std::nullopt},
      {"plain http of the server's own origin is followed",
       Json::array({art("deb", "http://evil.example/a.deb"), art("deb", server + "/f/a.deb")}),
       probes(false, true, false), server + "/f/a.deb"},
      {"addresses with credentials are not followed",
       Json::array({art("deb", "https://user:pw@x/a.deb"),
                    art("deb", "http://user@127.0.0.1:8080/f/a.deb"),
                    art("deb", "https://:pw@x/a.deb")}),
       probes(false, true, false), std::nullopt},
  };
  for (auto& c : cases) {
    auto chosen = choose_update_artifact(Json{{"artifacts", c.artifacts}}, c.probes, server);
    // Stops here on a mismatch, so that below `c.url` is read only when it holds a value.
    ASSERT_EQ(chosen.has_value(), c.url.has_value()) << c.name;
    if (chosen) {
      EXPECT_EQ((*chosen)["url"], *c.url) << c.name;
    }
  }
  // An `artifacts` that is no array and a manifest that is no object both give no choice instead
  // of throwing.
  EXPECT_FALSE(choose_update_artifact(Json{{"artifacts", "none"}}, probes(0, 1, 0), server));
  EXPECT_FALSE(choose_update_artifact(Json::array(), probes(0, 1, 0), server));
}

// Runs the real client against the fake back end. A test publishes a manifest, serves the file if
// it needs one, calls check_update or download_update, and then looks at the reply, the recorded
// events, the temporary directory and the opener's log.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Downloads land in a temporary directory of this test, and the desktop's opener is a
    // stand-in that writes down what it was given.
    tmp_ = dir.path() / "tmp";
    fs::create_directories(tmp_);
    // Has to be read before setenv overwrites it, since TearDown puts it back for the tests that
    // follow in the same process.
    old_tmpdir_ = getenv_or("TMPDIR");
    setenv("TMPDIR", tmp_.c_str(), 1);
    opener_.emplace(dir.path());
    // Keeps the log path of this first opener; the failure test later checks that no such file was
    // ever made.
    opened_ = opener_->log();

    config = load_config_store(dir.path() / "config");
    tokens = new_token_store(dir.path() / "config");
    auto built = build_api_client(config, tokens);
    ASSERT_TRUE(built.ok()) << built.error();
    client = *built;
    // Set only after the client is built: the tests count on the client seeing the address through
    // the config store it shares.
    set_config_value(*config, "serverUrl", backend.base_url());
  }
  // GoogleTest calls this even when SetUp or the test stopped early, so TMPDIR is restored in
  // every case. A variable that was not set is removed again, as an empty value would not be the
  // same thing.
  void TearDown() override {
    if (old_tmpdir_)
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
    opener_.reset();
  }
  // Copies the value, because the pointer from getenv may no longer be good after the next setenv.
  // An unset variable gives nullopt, a variable set to nothing gives an empty string.
  static std::optional<std::string> getenv_or(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  // Serves a manifest of version 1.2.0 with this one artifact. Publishing again replaces the
  // former manifest, which the tests that loop over cases rely on.
  void publish(Json artifact, Json extra = Json::object()) {
    Json manifest{
        {"version", "1.2.0"}, {"notes", "Faster"}, {"artifacts", Json::array({artifact})}};
    for (auto& [k, v] : extra.items()) manifest[k] = v;
    backend.on("GET", "/downloads/latest.json", Reply::json(200, manifest));
  }
  // An entry the updater accepts: it fits the machine, and its plain http address is of the
  // server's own origin. `sha` goes in unchecked, so a test can pass a wrong or short one; `path`
  // changes the address only, not the file name.
  Json deb(std::string sha, std::string path = "/files/vantrelo_1.2.0_amd64.deb") {
    return Json{{"os", "linux"},
                {"arch", "x64"},
                {"ext", "deb"},
                {"kind", "package"},
                {"file", "vantrelo_1.2.0_amd64.deb"},
                {"sha256", sha},
                {"url", backend.base_url() + path},
                {"version", "1.2.0"}};
  }
  std::vector<fs::path> left_in_tmp() {
    std::vector<fs::path> out;
    // Directories are listed too, so an empty download directory left behind also counts as a
    // leftover.
    for (auto& e : fs::recursive_directory_iterator(tmp_)) out.push_back(e.path());
    return out;
  }
  // What the opener was given, one target a line; waits for the first whole line, then a
  // moment for any further one.
  std::string opened() {
    if (opener_->wait_opened(1).empty()) return "";
    std::this_thread::sleep_for(50ms);
    std::string all;
    // Lines are joined by a newline, so a second, unwanted opening makes the text differ from the
    // single path a test expects.
    for (const auto& line : opener_->opened()) all += (all.empty() ? "" : "\n") + line;
    return all;
  }

  // Declared first and therefore destroyed last, after the members that keep files in it.
  TempDir dir;
  FakeBackend backend;
  fs::path tmp_, opened_;
  std::optional<std::string> old_tmpdir_;
  // Optional because it can only be made in SetUp, and because one test replaces it with an opener
  // that fails.
  std::optional<testing::RecordingOpener> opener_;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<TokenStore> tokens;
  std::shared_ptr<ApiClient> client;
  std::shared_ptr<RecordingSink> events = std::make_shared<RecordingSink>();
  // Must stay below `events`, which it refers to: members are initialised in the order of
  // declaration.
  RecordingSink& sink = *events;
};

TEST_F(UpdateTest, CheckReportsANewerBuild) {
  // "ab" is no SHA-256 digest, yet the check passes it on unchanged; only the download judges it.
  publish(deb("ab"));
  Json got = check_update(*client, probes(false, true, false));
  // Compares the whole object, so an extra member fails the test as well. The artifact's os, arch
  // and version are not handed on.
  EXPECT_EQ(got, (Json{{"current", "1.1.10"},
                       {"ext", "deb"},
                       {"file", "vantrelo_1.2.0_amd64.deb"},
                       {"kind", "package"},
                       {"latest", "1.2.0"},
                       {"notes", "Faster"},
                       {"sha256", "ab"},
                       {"updateAvailable", true},
                       {"url", backend.base_url() + "/files/vantrelo_1.2.0_amd64.deb"}}));
  auto reqs = backend.requests();
  // One request means that the check reads the manifest and does not touch the package.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has_header("authorization"));
}

// `latest` keeps the manifest's spelling, "v1.3" included, although the comparison ignores the v.
// The file members appear only when there is something newer; a manifest without a version counts
// as the running one, and a failed request turns into an `error` beside `updateAvailable` false.
TEST_F(UpdateTest, CheckCases) {
  const std::string base = backend.base_url();
  struct Case {
    const char* name;
    Reply manifest;
    Json want;
  } cases[] = {
      {"no build for this machine: the manifest's version and the downloads page",
       Reply::json(200, Json{{"version", "v1.3"},
                             {"artifacts",
                              Json::array({Json{{"os", "windows"}, {"url", "https://x/a.exe"}}})}}),
       Json{{"current", "1.1.10"},
            {"ext", ""},
            {"file", ""},
            {"kind", ""},
            {"latest", "v1.3"},
            {"notes", ""},
            {"sha256", ""},
            {"updateAvailable", true},
            {"url", base + "/downloads/"}}},
      {"the same version", Reply::json(200, Json{{"version", "v1.1.10"}}),
       Json{{"current", "1.1.10"}, {"latest", "v1.1.10"}, {"updateAvailable", false}}},
      {"an older version", Reply::json(200, Json{{"version", "1.1.9"}}),
       Json{{"current", "1.1.10"}, {"latest", "1.1.9"}, {"updateAvailable", false}}},
      {"no version at all", Reply::json(200, Json{{"notes", 3}}),
       Json{{"current", "1.1.10"}, {"latest", "1.1.10"}, {"updateAvailable", false}}},
      {"no manifest", Reply::json(404, Json{{"error", "not found"}}),
       Json{{"current", "1.1.10"}, {"error", "HTTP 404"}, {"updateAvailable", false}}},
  };
  for (auto& c : cases) {
    backend.on("GET", "/downloads/latest.json", c.manifest);
    EXPECT_EQ(check_update(*client, probes(false, true, false)), c.want) << c.name;
  }
}

TEST_F(UpdateTest, DownloadVerifiesStreamsProgressAndOpensThePackage) {
  // Large enough for the progress to pass through many percents.
  std::string body(2'000'000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers sized in
  // powers of two: a lost, doubled or swapped piece would change the content.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
  publish(deb(upper(sha256_hex(body))));  // an upper-case digest is accepted
  backend.on("GET", "/files/vantrelo_1.2.0_amd64.deb",
             Reply::text(200, body, "application/octet-stream"));

  Json got = download_update(*client, events, "overlay", probes(false, true, false));
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["launched"], true);
  fs::path file = got["path"].get<std::string>();
  EXPECT_EQ(file.filename(), "vantrelo_1.2.0_amd64.deb");
  // The file lies exactly two levels down, as TMPDIR/vantrelo-update-.../name, so each download
  // gets a directory of its own.
  EXPECT_EQ(file.parent_path().parent_path(), tmp_);
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("vantrelo-update-"));
  // The prefix has 16 characters and the part after it 32.
  EXPECT_EQ(file.parent_path().filename().string().size(), 16u + 32u);
  // Only the owner may enter the directory. The mask leaves the nine rwx bits, so special mode
  // bits do not disturb the comparison.
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(testing::read_file(file), body);
  EXPECT_EQ(opened(), file.string());

  // One push per whole percent, in order, to the calling window, ending at 100.
  ASSERT_GT(sink.pushes.size(), 5u);
  // Starts below zero so that a first push of 0 percent passes the strict comparison.
  std::int64_t last = -1;
  for (const auto& p : sink.pushes) {
    EXPECT_EQ(p.window, "overlay");
    EXPECT_EQ(p.event, "vantrelo:updateProgress");
    EXPECT_EQ(p.payload["total"], body.size());
    std::int64_t pct = p.payload["pct"];
    EXPECT_GT(pct, last);
    // The percentage is rounded down: 30,000 bytes give 1, and 1,999,999 still give 99, so 100 is
    // reported only for the whole body.
    EXPECT_EQ(pct, p.payload["got"].get<std::int64_t>() * 100 / 2'000'000);
    last = pct;
  }
  EXPECT_EQ(sink.pushes.back().payload["pct"], 100);
  EXPECT_EQ(sink.pushes.back().payload["got"], body.size());
}

// Nothing on this desktop opens a package or shows a folder: the download itself succeeded,
// and the calling window hears that the build did not open, with where the file is; the file
// stays.
TEST_F(UpdateTest, ABuildNothingOpensIsReportedWithItsPlace) {
  // Takes the place of the opener made in SetUp and logs to its own directory.
  opener_.emplace(dir.path() / "failing", 3);
  const std::string body = "the build";
  // The reply still says launched or revealed, as it tells only that the target was handed over;
  // the failure comes later as an event.
  struct Case {
    const char* ext;
    bool appimage;
    const char* reply_flag;
    bool opens_folder;
  } cases[] = {{"deb", false, "launched", false}, {"AppImage", true, "revealed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    Json artifact = deb(sha256_hex(body));
    artifact["ext"] = c.ext;
    publish(artifact);
    backend.on("GET", "/files/vantrelo_1.2.0_amd64.deb", Reply::text(200, body));
    // Without this, the failure event of the round before would satisfy the wait below.
    sink.pushes.clear();
    // The log grows over both rounds, so each round counts from where it began.
    const std::size_t opened_before = opener_->opened().size();
    Json got = download_update(*client, events, "setup", probes(c.appimage, true, false));
    ASSERT_EQ(got["ok"], true) << got.dump();
    EXPECT_EQ(got[c.reply_flag], true);
    const std::string path = got["path"].get<std::string>();
    // Returns a copy taken under the lock, so the result stays good while further events arrive.
    const auto failed = [&] {
      std::lock_guard g(sink.lock);
      for (const auto& p : sink.pushes)
        if (p.event == "vantrelo:openFailed") return std::optional<RecordingSink::Push>(p);
      return std::optional<RecordingSink::Push>();
    };
    // The event may come after download_update has returned, hence the polling. Stopping here on
    // failure also keeps the lines below from reading an empty optional.
    ASSERT_TRUE(testing::wait_until([&] { return failed().has_value(); }, 20ms));
    EXPECT_EQ(failed()->window, "setup");
    // `target` names the file even for the AppImage, where the opener was given the folder.
    EXPECT_EQ(failed()->payload, (Json{{"target", path}, {"what", "update"}}));
    const auto opened = opener_->opened();
    // Exactly one attempt a round: a failed opening is not tried again in another way.
    ASSERT_EQ(opened.size(), opened_before + 1);
    EXPECT_EQ(opened.back(), c.opens_folder ? fs::path(path).parent_path().string() : path);
    EXPECT_EQ(testing::read_file(path), body);
  }
}

TEST_F(UpdateTest, OtherPackagesAreShownInTheirFolder) {
  const std::string body = "appimage bytes";
  // The address ends in a.AppImage while `file` says otherwise, which shows that the saved name
  // comes from `file`.
  Json a = deb(sha256_hex(body), "/files/a.AppImage");
  a["ext"] = "AppImage";
  a["file"] = "Vantrelo.AppImage";
  publish(a);
  backend.on("GET", "/files/a.AppImage", Reply::text(200, body, "application/octet-stream"));
  Json got = download_update(*client, events, "setup", probes(true, true, false));
  ASSERT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(got["revealed"], true);
  EXPECT_FALSE(got.contains("launched"));
  fs::path file = got["path"].get<std::string>();
  EXPECT_EQ(file.filename(), "Vantrelo.AppImage");
  EXPECT_EQ(opened(), file.parent_path().string());
  // The small body is reported once, and a second entry would also betray an openFailed event.
  ASSERT_EQ(sink.pushes.size(), 1u);
  EXPECT_EQ(sink.pushes[0].window, "setup");
}

TEST_F(UpdateTest, TheFileIsSavedUnderTheLastComponentOfItsName) {
  const std::string body = "the package";
  backend.on("GET", "/files/vantrelo_1.2.0_amd64.deb", Reply::text(200, body));
  // `file` is Json so that a null can stand for a manifest without that member.
  const struct {
    Json file;
    std::string saved_as;
  } cases[] = {
      {"releases/1.2.0/x.AppImage", "x.AppImage"},
      {"../../.bashrc", ".bashrc"},
      {"/abs/path/v.deb", "v.deb"},
      {"a\\b.deb", "a\\b.deb"},  // a backslash is part of a Linux file name
      {"", "vantrelo-update.exe"},
      {nullptr, "vantrelo-update.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.dump());
    Json artifact = deb(sha256_hex(body));
    if (c.file.is_null()) {
      // Removes the member altogether, so the case tests a missing name and not a null one.
      artifact.erase("file");
    } else {
      artifact["file"] = c.file;
    }
    publish(artifact);
    Json got = download_update(*client, events, "setup", probes(false, true, false));
    ASSERT_EQ(got["ok"], true) << got.dump();
    fs::path saved = got["path"].get<std::string>();
    EXPECT_EQ(saved.filename(), c.saved_as);
    // Whatever directories the name carries, the file stays in the download's own directory:
    // "../../.bashrc" ends up there as .bashrc.
    EXPECT_EQ(saved.parent_path().parent_path(), tmp_);
    EXPECT_EQ(testing::read_file(saved), body);
  }
}

// The file is fetched from where the check said it is: a text that another URL reader takes
// for credentials and another host still names the server's own origin.
TEST_F(UpdateTest, TheDownloadGoesWhereTheCheckSaidItWould) {
  // Answers every request with success, so a download that went astray would show in its request
  // count.
  FakeBackend other;
  other.on_any([](const testing::RecordedRequest&) { return Reply::text(200, "elsewhere"); });
  const std::string body = "the package";
  const std::string other_authority = "127.0.0.1:" + std::to_string(other.port());
  Json artifact = deb(sha256_hex(body));
  // The text holds one backslash before the "@". Read as browsers do, the backslash is a slash:
  // the host is our back end and the path begins with "/@". A reader that takes all before the "@"
  // as credentials would go to `other` instead.
  artifact["url"] = backend.base_url() + "\\@" + other_authority + "/files/a.deb";
  publish(artifact);
  backend.on("GET", "/@" + other_authority + "/files/a.deb", Reply::text(200, body));
  Json got = download_update(*client, events, "setup", probes(false, true, false));
  EXPECT_EQ(got["ok"], true) << got.dump();
  EXPECT_EQ(other.request_count(), 0u);
  auto fetched = backend.requests_to("/@" + other_authority + "/files/a.deb");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].has_header("authorization"));
}

// The body comes as ten pieces of 5,000 bytes. With no total the percentage stays at 0, and as a
// push needs a new percentage, only the first piece causes one.
TEST_F(UpdateTest, WithoutContentLengthOnlyTheFirstPieceIsReported) {
  const std::string body(50'000, 'x');
  publish(deb(sha256_hex(body)));
  backend.on("GET", "/files/vantrelo_1.2.0_amd64.deb",
             Reply::stream(200, "application/octet-stream").write_pieces(body, 5000, 5ms));
  Json got = download_update(*client, events, "setup", probes(false, true, false));
  ASSERT_EQ(got["ok"], true) << got.dump();
  ASSERT_EQ(sink.pushes.size(), 1u);
  EXPECT_EQ(sink.pushes[0].payload["pct"], 0);
  EXPECT_EQ(sink.pushes[0].payload["total"], 0);
}

TEST_F(UpdateTest, FailuresLeaveNothingBehindAndOpenNothing) {
  const std::string body = "the package";
  const std::string good = sha256_hex(body);
  struct Case {
    const char* name;
    Json artifact;
    std::optional<Reply> file;  // how the file is served, when it is asked for
    // Empty where the wording is not fixed; then some text is required, whatever it says.
    std::string error;
    // False for what the manifest alone rules out: such a build must be refused before its file is
    // asked for.
    bool file_requested;
  };
  Json file_url = deb(good);
  file_url["url"] = "file:///etc/hostname";
  auto named = [&](Json file) {
    Json a = deb(good);
    a["file"] = std::move(file);
    return a;
  };
  Json https_redirect = deb(good, "/files/moved");
  // Each case spoils one thing in an otherwise good entry. The NUL case gives its length of 7, as
  // the literal would else end at the NUL. The last two fail during the transfer, one by a
  // redirect and one by a body that is cut short.
  const Case cases[] = {
      {"checksum mismatch", deb(sha256_hex("other")), Reply::text(200, body),
       "The download did not match its checksum and was discarded.", true},
      {"a 63-digit checksum", deb(good.substr(1)), std::nullopt,
       "The manifest carries no checksum for this build.", false},
      {"a checksum that is not hex", deb(std::string(64, 'g')), std::nullopt,
       "The manifest carries no checksum for this build.", false},
      {"a file: address", file_url, std::nullopt, "This release has no build for this machine.",
       false},
      {"a file name of ..", named(".."), std::nullopt,
       "The manifest names no usable file for this build.", false},
      {"a last component of ..", named("releases/.."), std::nullopt,
       "The manifest names no usable file for this build.", false},
      {"a last component of .", named("releases/."), std::nullopt,
       "The manifest names no usable file for this build.", false},
      {"an empty last component", named("releases/1.2.0/"), std::nullopt,
       "The manifest names no usable file for this build.", false},
      {"a NUL in the name", named(std::string("a\0b.deb", 7)), std::nullopt,
       "The manifest names no usable file for this build.", false},
      {"a failure status", deb(good), Reply::json(404, Json{{"error", "gone"}}),
       "Download failed (HTTP 404).", true},
      {"a redirect to plain http", https_redirect,
       Reply::redirect(302, backend.base_url() + "/files/vantrelo_1.2.0_amd64.deb"), "", true},
      {"the body breaks off", deb(good),
       Reply::stream(200, "application/octet-stream").write("the pa").cut(), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = backend.request_count();
    sink.pushes.clear();
    publish(c.artifact);
    if (c.file) {
      // Turns the address back into the path to serve. This works because every case with a reply
      // has an address built on the back end's base URL.
      std::string path = c.artifact["url"].get<std::string>().substr(backend.base_url().size());
      backend.on("GET", path, *c.file);
    }
    Json got = download_update(*client, events, "setup", probes(false, true, false));
    EXPECT_EQ(got["ok"], false) << got.dump();
    if (!c.error.empty())
      EXPECT_EQ(got["error"], c.error);
    else
      EXPECT_FALSE(json_string_or_empty(got, "error").empty());
    // Just `ok` and `error`: a failure names no path.
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(left_in_tmp().empty());
    // The manifest accounts for one request, so more than one means the file was asked for too.
    EXPECT_EQ(backend.request_count() - before > 1, c.file_requested);
  }
  // Checked once after all rounds: the log does not even exist, so none of the failures reached
  // the opener.
  EXPECT_FALSE(fs::exists(opened_));

  backend.on("GET", "/downloads/latest.json", Reply::json(500, Json{{"error", "down"}}));
  EXPECT_EQ(download_update(*client, events, "setup", probes(false, true, false)),
            (Json{{"error", "The server published no manifest."}, {"ok", false}}));
}

}  // namespace
}  // namespace vantrelo
