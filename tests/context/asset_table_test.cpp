// The asset table against the files it was built from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "bridge/bridge_script.hpp"
#include "context/app_context.hpp"
#include "context/asset_table.hpp"
#include "support/files.hpp"

namespace vantrelo {
namespace {

namespace fs = std::filesystem;

// Every path the pages and the tray may ask for.
const std::set<std::string> kKnownPaths = {
    "/index.html",
    "/src/renderer/overlay/index.html",
    "/src/renderer/overlay/overlay.js",
    "/src/renderer/overlay/overlay.css",
    "/src/renderer/overlay/pcm-tap.worklet.js",
    "/src/renderer/overlay/markdown-worker.js",
    "/src/renderer/setup/index.html",
    "/src/renderer/setup/setup.js",
    "/src/renderer/setup/setup.css",
    "/src/renderer/shared/capabilities.js",
    "/src/renderer/shared/chatModes.js",
    "/src/renderer/shared/conversation.js",
    "/src/renderer/shared/historyStrip.js",
    "/src/renderer/shared/speechLanguages.js",
    "/src/renderer/shared/cselect.js",
    "/src/renderer/shared/titlebar.js",
    "/src/renderer/shared/theme.css",
    "/src/renderer/shared/cselect.css",
    "/src/renderer/vendor/marked.min.js",
    "/src/renderer/vendor/purify.min.js",
    "/src/renderer/vendor/highlight.js",
    "/src/renderer/vendor/highlight-github-dark.css",
    "/src/renderer/vendor/fonts.css",
    "/src/renderer/vendor/fonts/inter-latin-400-normal.woff2",
    "/src/renderer/vendor/fonts/inter-latin-500-normal.woff2",
    "/src/renderer/vendor/fonts/inter-latin-600-normal.woff2",
    "/src/renderer/vendor/fonts/inter-latin-700-normal.woff2",
    "/src/renderer/vendor/fonts/jetbrains-mono-latin-400-normal.woff2",
    "/src/renderer/vendor/fonts/jetbrains-mono-latin-500-normal.woff2",
    "/assets/brand/figure.svg",
    "/assets/brand/figure-small.svg",
    "/assets/brand/app-icon.svg",
    "/assets/brand/app-icon-small.svg",
    "/tray/tray-idle.png",
    "/tray/tray-active.png",
    "/tray/tray-idle-ink.png",
    "/tray/tray-active-ink.png",
    "/tray/tray-idleTemplate.png",
    "/tray/tray-activeTemplate.png",
    "/tray/tray-idle@2x.png",
    "/tray/tray-active@2x.png",
    "/tray/tray-idle-ink@2x.png",
    "/tray/tray-active-ink@2x.png",
    "/tray/tray-idleTemplate@2x.png",
    "/tray/tray-activeTemplate@2x.png",
};

// An unset variable gives an empty path, which would turn every path built on it into a relative
// one; the first test therefore checks the source directory before using it.
fs::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  return v ? fs::path(v) : fs::path();
}

// Where the build took each path from.
fs::path source_of(const std::string& path) {
  // The special cases come first and the plain source tree last, since most page files would also
  // match that final rule.
  const std::string vendor = "/src/renderer/vendor/";
  if (path == "/index.html") return env_dir("VANTRELO_SOURCE_DIR") / "src/context/root-index.html";
  if (path.starts_with(vendor))
    return env_dir("VANTRELO_BINARY_DIR") / "renderer-vendor" / path.substr(vendor.size());
  // The setup page is served stamped with the program's version.
  if (path == "/src/renderer/setup/index.html")
    return env_dir("VANTRELO_BINARY_DIR") / "renderer-pages/setup/index.html";
  // A page script kept as several files is served as the build joined them.
  for (const char* page : {"overlay", "setup"}) {
    // For "overlay" this is "/src/renderer/overlay/overlay.js". It counts as joined when the
    // source tree has a "js" directory for the page; otherwise the path falls through to the
    // single source file.
    std::string joined = std::string("/src/renderer/") + page + "/" + page + ".js";
    fs::path parts = env_dir("VANTRELO_SOURCE_DIR") / "src/renderer" / page / "js";
    if (path == joined && fs::is_directory(parts))
      return env_dir("VANTRELO_BINARY_DIR") / "renderer-pages" / page / (std::string(page) + ".js");
  }
  // The overlay's markdown worker is joined from page files and its own part.
  if (path == "/src/renderer/overlay/markdown-worker.js")
    return env_dir("VANTRELO_BINARY_DIR") / "renderer-pages/overlay/markdown-worker.js";
  // The leading "/" has to go: joining a path with an absolute one discards the left side, and the
  // result would point at the root of the file system.
  return env_dir("VANTRELO_SOURCE_DIR") / path.substr(1);
}

// A second, independent mapping to hold against the table's own. The extension starts at the last
// dot, so "marked.min.js" counts as ".js".
std::string type_for(const std::string& path) {
  auto ext = fs::path(path).extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  // Matches no real type, so a new kind of file fails the comparison until it is added here.
  return "?";
}

// Goes from the known paths to the table, taking the build's input files as the truth for both
// presence and content.
TEST(AssetTable, EveryPathWithASourceResolvesByteEqualWithItsType) {
  ASSERT_FALSE(env_dir("VANTRELO_SOURCE_DIR").empty());
  const AssetTable& table = asset_table();
  int present = 0;
  for (const auto& path : kKnownPaths) {
    fs::path src = source_of(path);
    if (!fs::exists(src)) {
      // A path whose source is absent must be absent from the table too, not present with an empty
      // body.
      EXPECT_EQ(find_asset(table, path), nullptr) << path;
      continue;
    }
    ++present;
    auto served = serve_asset(table, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->body, testing::read_file(src)) << path;
    EXPECT_EQ(served->content_type, type_for(path)) << path;
  }
  // Every present path was found above, so equal counts mean the table holds no further entry,
  // neither an unknown path nor a duplicate.
  EXPECT_EQ(static_cast<std::size_t>(present), table.entries.size());
}

// Every answer carries a policy of its own (a worker reads none from its page); the markdown
// worker's lets it load the table's scripts and nothing else.
TEST(AssetTable, EveryAnswerCarriesItsPolicy) {
  const AssetTable& table = asset_table();
  for (const AssetEntry& e : table.entries) {
    auto served = serve_asset(table, e.path);
    ASSERT_TRUE(served) << e.path;
    // The worker's path is the one exception; every other entry, images and fonts included, is
    // expected to carry the page policy.
    EXPECT_EQ(served->content_security_policy, e.path == MARKDOWN_WORKER_PATH
                                                   ? WORKER_CONTENT_SECURITY_POLICY
                                                   : PAGE_CONTENT_SECURITY_POLICY)
        << e.path;
    // The pages' <meta> element says the same as their header.
    if (e.path.ends_with(".html") && e.path != "/index.html") {
      // Header and element must agree to the letter, so a change of the policy constant has to
      // reach the HTML as well. The root page is exempt from this.
      EXPECT_NE(served->body.find("content=\"" + std::string(PAGE_CONTENT_SECURITY_POLICY) + "\""),
                std::string::npos)
          << e.path;
    }
  }
  // Makes sure the loop above really met the worker's entry and did not pass merely because it was
  // missing.
  ASSERT_NE(find_asset(table, MARKDOWN_WORKER_PATH), nullptr);
  // The policy can also be looked up by a path without its leading "/", and must still recognise
  // the worker.
  EXPECT_EQ(asset_content_security_policy(MARKDOWN_WORKER_PATH.substr(1)),
            WORKER_CONTENT_SECURITY_POLICY);
}

TEST(AssetTable, HoldsOnlyKnownPathsAndEveryFileTheBuildOwns) {
  for (const auto& e : asset_table().entries) {
    // The set holds std::string and compares without conversion, so the entry's path is copied
    // into one for the lookup.
    EXPECT_TRUE(kKnownPaths.contains(std::string(e.path))) << e.path;
  }
  // Built here from our own sources and npm, so never missing.
  for (const auto& path : kKnownPaths) {
    // Paths outside these groups, such as "/src/renderer/shared/theme.css", may be missing here;
    // the first test still requires the table to agree with the source tree on them.
    bool owned = path == "/index.html" || path.ends_with("index.html") ||
                 path.ends_with(".worklet.js") || path.ends_with("markdown-worker.js") ||
                 path.starts_with("/src/renderer/vendor/") || path.starts_with("/assets/") ||
                 path.starts_with("/tray/");
    if (owned) {
      EXPECT_NE(find_asset(asset_table(), path), nullptr) << path;
    }
  }
}

TEST(AssetTable, SetupPageShowsTheProgramsVersionFromTheStart) {
  auto served = serve_asset(asset_table(), "/src/renderer/setup/index.html");
  ASSERT_TRUE(served);
  // The closing "<" pins the end of the version, so "1.1.1" could not pass for "1.1.10".
  const std::string expected = "<span id=\"footer-version\">v" + std::string(APP_VERSION) + "<";
  EXPECT_NE(served->body.find(expected), std::string::npos);
  // A marker left anywhere in the page would mean that the build replaced some of them and not
  // others.
  EXPECT_EQ(served->body.find("@APP_VERSION@"), std::string::npos);
}

TEST(AssetTable, RootStubIsTheSmallTitledPage) {
  auto served = serve_asset(asset_table(), "/index.html");
  ASSERT_TRUE(served);
  // The title element takes 23 of the 39 bytes, so nearly any edit to the page changes this
  // number.
  EXPECT_EQ(served->body.size(), 39u);
  EXPECT_NE(served->body.find("<title>Vantrelo</title>"), std::string::npos);
  EXPECT_EQ(served->content_type, "text/html");
}

// The lookup is an exact comparison: it does not fold case, resolve "..", strip a query or a
// trailing slash, or add a missing leading one.
TEST(AssetTable, PathsOutsideTheTableAreNotFound) {
  for (const char* path :
       {"", "/", "/nope.js", "src/renderer/setup/index.html", "/src/renderer/setup/index.htm",
        "/src/renderer/setup/index.html?x=1", "/SRC/renderer/setup/index.html",
        "/src/renderer/setup/../setup/index.html", "/src/renderer/setup/index.html/",
        "//src/renderer/setup/index.html"}) {
    EXPECT_EQ(find_asset(asset_table(), path), nullptr) << path;
    EXPECT_FALSE(serve_asset(asset_table(), path)) << path;
  }
}

TEST(AssetTable, EntriesAreBrotliNotPlain) {
  const AssetEntry* e = find_asset(asset_table(), "/src/renderer/setup/index.html");
  ASSERT_NE(e, nullptr);
  auto body = decompress_asset(*e);
  ASSERT_TRUE(body);
  // Compares stored with unpacked size; data kept as it is would have equal sizes and fail.
  EXPECT_LT(e->data.size(), body->size());
  // The bytes are viewed as text to search them: the doctype must not be readable in the stored
  // form.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(e->data.data()), e->data.size())
                .find("<!doctype html>"),
            std::string_view::npos);
}

TEST(AssetTable, DamagedDataIsNotServed) {
  static const unsigned char kGarbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  static const unsigned char kTruncated[] = {0x8b, 0x01};
  // Entries are built by hand around each array, because the real table has no damaged data to
  // offer. The result must be empty, not the part that could be unpacked.
  for (auto data :
       {std::span<const unsigned char>(kGarbage), std::span<const unsigned char>(kTruncated)}) {
    EXPECT_FALSE(decompress_asset(AssetEntry{"/x.js", data}));
  }
}

TEST(AssetTable, CachedBytesStayPut) {
  auto a = cached_asset(asset_table(), "/src/renderer/overlay/pcm-tap.worklet.js");
  auto b = cached_asset(asset_table(), "/src/renderer/overlay/pcm-tap.worklet.js");
  ASSERT_TRUE(a && b);
  // Compares addresses, not contents: the second call has to hand out the same bytes in memory, so
  // a view taken earlier remains valid after a later request.
  EXPECT_EQ(a->body.data(), b->body.data());
  EXPECT_EQ(a->content_type, "text/javascript");
  EXPECT_FALSE(cached_asset(asset_table(), "/missing.js"));
}

TEST(AppContext, CarriesIdentityCapabilityAndTheTable) {
  AppContext ctx = build_app_context(asset_table());
  EXPECT_EQ(ctx.product_name, "Vantrelo");
  // Written out rather than taken from APP_VERSION, so raising the version means changing this
  // line too.
  EXPECT_EQ(ctx.version, "1.1.10");
  EXPECT_TRUE(ctx.identifier.ends_with(".desktop")) << ctx.identifier;
  // The context points at the shared table and does not hold a copy of it.
  EXPECT_EQ(ctx.assets, &asset_table());

  // Request paths arrive without the leading "/".
  auto page = ctx.asset("src/renderer/setup/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  EXPECT_TRUE(ctx.asset(std::string(kOverlayPage)));

  // Permission depends on window and command together: a known window is refused an unlisted
  // command, and an unknown window is refused even the listed ones.
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  } cases[] = {
      {"setup", "ipc", true},           {"overlay", "ipc", true},
      {"setup", "startDragging", true}, {"overlay", "startDragging", true},
      {"overlay", "setSize", false},    {"setup", "close", false},
      {"other", "ipc", false},          {"other", "startDragging", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx.allows(c.window, c.command), c.allowed) << c.window << " " << c.command;
  }
}

TEST(BridgeScripts, AreTheSourceFilesByteForByte) {
  const fs::path src = env_dir("VANTRELO_SOURCE_DIR") / "src/bridge";
  // Guards the embedding step: a changed line ending or a cut-off script would show as a
  // difference from the source.
  EXPECT_EQ(BRIDGE_SCRIPT, testing::read_file(src / "bridge.js"));
  EXPECT_EQ(SHELL_API_SCRIPT, testing::read_file(src / "shell-api.js"));
  // The page API first, then the bridge that looks it up.
  const std::string init = initialization_script();
  EXPECT_EQ(init.find(SHELL_API_SCRIPT), 0u);
  // This is an ends-with test: with 100 bytes in total and a bridge of 60, the last match must
  // start at 40.
  EXPECT_EQ(init.rfind(BRIDGE_SCRIPT), init.size() - BRIDGE_SCRIPT.size());
}

}  // namespace
}  // namespace vantrelo
