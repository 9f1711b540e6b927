/*
 * Checks the update manifest for a newer build and downloads the one that suits this machine. Both
 * entry points fetch the manifest anew and choose through choose_update_artifact, which considers
 * only entries whose address passes is_followable_update_url. The download validates checksum and
 * file name before it creates anything on disk, then hashes and writes the body piece by piece.
 * Only a matching digest lets the file stay and go to the desktop; on an earlier return, the
 * destructor of Download cleans up.
 */
#include "update/update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "api/api_client.hpp"
#include "api/http.hpp"
#include "autostart/opener.hpp"
#include "context/app_context.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace vantrelo {

namespace {

constexpr std::string_view kNoManifest = "The server published no manifest.";
constexpr std::string_view kNoBuild = "This release has no build for this machine.";
constexpr std::string_view kNoChecksum = "The manifest carries no checksum for this build.";
constexpr std::string_view kBadFileName = "The manifest names no usable file for this build.";
constexpr std::string_view kMismatch = "The download did not match its checksum and was discarded.";
constexpr std::string_view kDefaultFileName = "vantrelo-update.exe";

// A member read as a string; absent when missing or of another type.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string string_or_empty(const Json& object, std::string_view key) {
  return string_member(object, key).value_or("");
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return to_lower_ascii(a) == to_lower_ascii(b);
}

Json fail_ok(std::string_view text) { return Json{{"error", text}, {"ok", false}}; }

// Accepts lower case only, so callers lower the manifest's value first. The later comparison is
// against hex_lower text, which an upper case checksum would not equal.
bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

// The saved file's name: the last path component of the manifest's "file", the default when
// the manifest gives none. A last component that is empty, "." or ".." or holds a NUL names
// no file and is refused.
std::optional<std::string> update_file_name(const Json& artifact) {
  auto file = string_member(artifact, "file");
  if (!file || file->empty()) return std::string(kDefaultFileName);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the name.
  // "a/b.deb" gives "b.deb"; "a/" gives an empty name, refused below. Keeping just the last
  // component stops the manifest from placing the file outside the private directory.
  std::string name = file->substr(file->rfind('/') + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

std::string errno_text(int err) { return std::strerror(err); }

// A fresh directory only this user can enter, in the system temporary directory.
std::optional<std::filesystem::path> make_private_dir(std::string& error) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  // mkdir fails on an existing path, so success means the directory is new. Only a name clash is
  // retried, with another random name; other errors end the search at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path dir = base / ("vantrelo-update-" + new_uuid_hex());
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) {
      error = errno_text(errno);
      return std::nullopt;
    }
  }
  error = errno_text(EEXIST);
  return std::nullopt;
}

// Running digest of the download. If the context could not be allocated, hex() returns an empty
// string, which cannot equal a 64 digit checksum, so the download is refused. hex() finalises the
// context: call it once, after the last update().
struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() {
    if (ctx) EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void update(std::string_view piece) {
    if (ctx) EVP_DigestUpdate(ctx, piece.data(), piece.size());
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestFinal_ex(ctx, out, &len) != 1) return {};
    return hex_lower(std::string_view(reinterpret_cast<const char*>(out), len));
  }
};

// The file being written; removed with its directory unless kept.
struct Download {
  std::filesystem::path dir;
  std::filesystem::path file;
  int fd = -1;
  bool keep = false;

  // The file goes before its directory, because a directory is removed only when empty. Empty
  // paths and a negative fd mark steps that were not reached, and removal errors are ignored.
  ~Download() {
    if (fd >= 0) ::close(fd);
    if (keep) return;
    std::error_code ec;
    if (!file.empty()) std::filesystem::remove(file, ec);
    if (!dir.empty()) std::filesystem::remove(dir, ec);
  }

  bool write_all(std::string_view piece, std::string& error) {
    while (!piece.empty()) {
      // write() may take fewer bytes than asked, so the loop continues with the remainder. An
      // interrupted call wrote nothing and is simply repeated.
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno_text(errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

}  // namespace

// Leading "v" characters and everything from the first "-" or "+" are dropped, then each piece
// between dots becomes one number. "v1.2.0-rc1" gives {1, 2, 0}, "1.x.3" gives {1, 0, 3}, and
// empty text gives {0}, so the result is never empty.
std::vector<std::uint64_t> parse_version(std::string_view text) {
  std::string t = trim(text);
  std::string_view s = t;
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  s = s.substr(0, s.find_first_of("-+"));
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = s.find('.');
    std::string_view piece = s.substr(0, dot);
    std::uint64_t n = 0;
    bool ok = !piece.empty();
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Asks before multiplying whether n * 10 + d would pass UINT64_MAX. A piece that large
      // counts as 0, like an unreadable one.
      if (n > (UINT64_MAX - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    out.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Missing pieces count as 0, so "1.2" equals "1.2.0". Pieces compare as numbers, so "1.10" is
// greater than "1.9". Suffixes were dropped by the parser: "1.2.0-rc1" equals "1.2.0".
VersionOrder compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? VersionOrder::Less : VersionOrder::Greater;
  }
  return VersionOrder::Equal;
}

PackageProbes system_package_probes() {
  return PackageProbes{
      [] { return std::getenv("APPIMAGE") != nullptr; },
      [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
      },
  };
}

// Running as an AppImage outranks the installed package tools. dpkg is asked before rpm, so a
// machine with both gets "deb", which is also the fallback when neither is found. A probe left
// empty counts as a no.
std::string preferred_package_kind(const PackageProbes& probes) {
  if (probes.running_as_appimage && probes.running_as_appimage()) return "AppImage";
  if (probes.file_exists && probes.file_exists("/usr/bin/dpkg")) return "deb";
  if (probes.file_exists && probes.file_exists("/usr/bin/rpm")) return "rpm";
  return "deb";
}

// https is accepted for any host. Another scheme has to match the server's scheme, host and port
// together, so a server configured over http can still serve its own files. An address with
// credentials is refused even on https.
bool is_followable_update_url(std::string_view url, std::string_view server_base) {
  auto parsed = parse_http_url(url);
  if (!parsed || parsed->has_credentials()) return false;
  if (parsed->scheme == "https") return true;
  auto server = parse_http_url(server_base);
  return server && server->scheme == parsed->scheme && server->host == parsed->host &&
         server->port == parsed->port;
}

std::optional<std::size_t> next_platform_artifact(const Json& artifacts, std::size_t from,
                                                  std::string_view server_base) {
  if (!artifacts.is_array()) return std::nullopt;
  for (std::size_t i = from; i < artifacts.size(); ++i) {
    const Json& a = artifacts[i];
    if (!a.is_object()) continue;
    if (string_member(a, "os") != "linux") continue;
    auto arch = a.find("arch");
    if (arch != a.end() && !arch->is_null() && *arch != "x64") continue;
    auto url = string_member(a, "url");
    if (!url || !is_followable_update_url(*url, server_base)) continue;
    return i;
  }
  return std::nullopt;
}

// Candidates keep manifest order and are tried by falling preference: "ext" equal to the preferred
// kind, then "kind" equal to "installer", then simply the first. Where "deb" is preferred, a list
// of rpm and deb yields the deb although the rpm comes first.
std::optional<Json> choose_update_artifact(const Json& manifest, const PackageProbes& probes,
                                           std::string_view server_base) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find("artifacts");
  if (it == manifest.end() || !it->is_array()) return std::nullopt;
  const Json& artifacts = *it;
  std::vector<std::size_t> candidates;
  for (auto i = next_platform_artifact(artifacts, 0, server_base); i;
       i = next_platform_artifact(artifacts, *i + 1, server_base))
    candidates.push_back(*i);
  if (candidates.empty()) return std::nullopt;
  const std::string kind = preferred_package_kind(probes);
  for (auto i : candidates) {
    auto ext = string_member(artifacts[i], "ext");
    if (ext && equals_ignoring_ascii_case(*ext, kind)) return artifacts[i];
  }
  for (auto i : candidates) {
    if (string_member(artifacts[i], "kind") == "installer") return artifacts[i];
  }
  return artifacts[candidates.front()];
}

Json update_check_reply(const Json& manifest, const PackageProbes& probes,
                        std::string_view server_base, const std::string& current) {
  auto artifact = choose_update_artifact(manifest, probes, server_base);
  // A version string on the chosen artifact takes precedence over the manifest's, which serves
  // when there is no artifact or it has no such string.
  std::string latest;
  if (artifact && string_member(*artifact, "version")) {
    latest = *string_member(*artifact, "version");
  } else {
    latest = string_or_empty(manifest, "version");
  }
  // Equal and older versions are no update. Without any version the running one is reported as the
  // latest.
  if (latest.empty() || compare_versions(latest, current) != VersionOrder::Greater) {
    return Json{{"current", current},
                {"latest", latest.empty() ? current : latest},
                {"updateAvailable", false}};
  }
  // A newer version is reported even without a build for this machine: the artifact's fields are
  // then empty and the url is the server's downloads path. The empty object is a named local
  // because a refers to it until the reply is built.
  const Json none = Json::object();
  const Json& a = artifact ? *artifact : none;
  return Json{
      {"current", current},
      {"ext", string_or_empty(a, "ext")},
      {"file", string_or_empty(a, "file")},
      {"kind", string_or_empty(a, "kind")},
      {"latest", latest},
      {"notes", string_or_empty(manifest, "notes")},
      {"sha256", string_or_empty(a, "sha256")},
      {"updateAvailable", true},
      {"url", artifact ? string_or_empty(a, "url") : std::string(server_base) + "/downloads/"}};
}

Json check_update(const ApiClient& client, const PackageProbes& probes) {
  const std::string current(APP_VERSION);
  const std::string base = client.url();
  auto manifest = fetch_update_manifest(client);
  if (!manifest.ok()) {
    return Json{{"current", current}, {"error", manifest.error()}, {"updateAvailable", false}};
  }
  return update_check_reply(*manifest, probes, base, current);
}

Json download_update(const ApiClient& client, const std::shared_ptr<EventSink>& events,
                     std::string_view caller, const PackageProbes& probes) {
  const std::string base = client.url();
  auto manifest = fetch_update_manifest(client);
  if (!manifest.ok()) return fail_ok(kNoManifest);
  auto artifact = choose_update_artifact(*manifest, probes, base);
  if (!artifact) return fail_ok(kNoBuild);
  const std::string expected = to_lower_ascii(string_or_empty(*artifact, "sha256"));
  if (!is_sha256_hex(expected)) return fail_ok(kNoChecksum);
  auto name = update_file_name(*artifact);
  if (!name) return fail_ok(kBadFileName);

  // From here on each failing return relies on dl to remove what exists so far. The paths are
  // stored before the file is opened, so a failed open still removes the directory.
  Download dl;
  std::string error;
  auto dir = make_private_dir(error);
  if (!dir) return fail_ok(error);
  dl.dir = *dir;
  dl.file = *dir / *name;
  // O_EXCL refuses an existing path instead of writing into it, and O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile.
  dl.fd = ::open(dl.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (dl.fd < 0) return fail_ok(errno_text(errno));

  // A plain client of its own: no product user agent, no token, no deadline.
  HttpClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(0);
  HttpClient http(options);

  HttpRequest request;
  // Exactly the address the origin check read (the client reads it with the same parser).
  request.url = parse_http_url(*string_member(*artifact, "url"))->serialize(false);
  // The origin check saw only the first address, so a redirect needs a rule of its own.
  request.https_redirects_only = true;
  std::uint64_t total = 0;
  // Without a declared length total stays 0, and progress then reports 0 percent throughout.
  request.on_response = [&total](long, std::optional<std::uint64_t> length) {
    total = length.value_or(0);
  };
  const std::string target = caller == "overlay" ? "overlay" : "setup";
  Sha256 digest;
  std::uint64_t got = 0;
  std::optional<std::uint64_t> last_pct;
  std::string write_error;
  // Uses locals by reference, so it must not outlive this call. A false return marks a failed
  // write, whose text waits in write_error until send() is back.
  BodyReader reader = [&](std::string_view piece) {
    digest.update(piece);
    if (!dl.write_all(piece, write_error)) return false;
    got += piece.size();
    // The 128-bit product keeps got * 100 from overflowing; 50 of 200 bytes gives 25.
    std::uint64_t pct =
        total ? static_cast<std::uint64_t>(static_cast<unsigned __int128>(got) * 100 / total) : 0;
    // Pushes only when the whole percentage changes, not per piece. last_pct starts empty, so the
    // first piece is reported even at 0.
    if (pct != last_pct) {
      last_pct = pct;
      if (events)
        events->emit(target, "vantrelo:updateProgress",
                     Json{{"got", got}, {"pct", pct}, {"total", total}});
    }
    return true;
  };
  HttpOutcome outcome = http.send(request, nullptr, reader);
  if (!outcome.has_response()) {
    return fail_ok(outcome.error ? outcome.error->description : "cancelled");
  }
  const HttpResponse& response = outcome.response;
  if (response.status < 200 || response.status > 299) {
    return fail_ok("Download failed (HTTP " + std::to_string(response.status) + ").");
  }
  // The reader's own failure is tested before body_error because it names the cause, such as a
  // full disk.
  if (!write_error.empty()) return fail_ok(write_error);
  if (response.body_error) return fail_ok(response.body_error->description);
  // close() can report a write error that write() did not, so its result counts. dl.fd is cleared
  // first, or the destructor would close the same number again.
  int fd = dl.fd;
  dl.fd = -1;
  if (::close(fd) != 0) return fail_ok(errno_text(errno));
  // On a mismatch keep is still false, so the file and its directory are deleted on return.
  if (digest.hex() != expected) return fail_ok(kMismatch);

  dl.keep = true;
  const std::string path = dl.file.string();
  auto ext = string_member(*artifact, "ext");
  const bool package =
      ext && (equals_ignoring_ascii_case(*ext, "deb") || equals_ignoring_ascii_case(*ext, "rpm") ||
              equals_ignoring_ascii_case(*ext, "dmg"));
  // A package goes to the desktop's handler, anything else is shown in its folder. Nothing may
  // open it (no handler for packages, no file manager): the page is then told where the file is.
  open_with_system(package ? path : reveal_target(dl.file).string(), [events, target,
                                                                      path](const Status& opened) {
    // This may run after download_update has returned, hence the captures by value. The reply
    // below does not wait for the outcome, so a failure can reach the page only as an event.
    if (opened) return;
    log_line("[update] " + path + ": " + opened.error());
    if (events)
      events->emit(target, "vantrelo:openFailed", Json{{"target", path}, {"what", "update"}});
  });
  if (package) return Json{{"launched", true}, {"ok", true}, {"path", path}};
  return Json{{"ok", true}, {"path", path}, {"revealed", true}};
}

}  // namespace vantrelo
