#pragma once
// Newer builds from the back end's update manifest: the check, the choice of the build that
// suits this machine, and the download into a fresh private directory with its checksum
// verified while it streams. Nothing is installed here: a package is handed to the desktop.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/event_sink.hpp"
#include "util/json.hpp"

namespace vantrelo {

class ApiClient;

// "1.1.10" style versions as unsigned integers; unreadable pieces count as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
enum class VersionOrder { Less, Equal, Greater };
VersionOrder compare_versions(std::string_view a, std::string_view b);

// What the machine has, asked when a build is chosen.
struct PackageProbes {
  std::function<bool()> running_as_appimage;
  std::function<bool(const std::string& path)> file_exists;
};
// APPIMAGE from the environment, the real file system.
PackageProbes system_package_probes();
// "AppImage", "deb" or "rpm".
std::string preferred_package_kind(const PackageProbes& probes);

// Addresses the updater follows: https, or the origin of the configured server.
bool is_followable_update_url(std::string_view url, std::string_view server_base);

// Index of the next artifact at or after `from` that is for this machine (os "linux", arch
// absent, null or "x64") with a followable string "url"; nullopt when none is left.
std::optional<std::size_t> next_platform_artifact(const Json& artifacts, std::size_t from,
                                                  std::string_view server_base);
// A copy of the chosen artifact, or nullopt.
std::optional<Json> choose_update_artifact(const Json& manifest, const PackageProbes& probes,
                                           std::string_view server_base);

// The reply of "vantrelo:checkUpdate" for a fetched manifest and the running version.
Json update_check_reply(const Json& manifest, const PackageProbes& probes,
                        std::string_view server_base, const std::string& current);

// Replies of "vantrelo:checkUpdate" and "vantrelo:downloadUpdate". The download pushes
// "vantrelo:updateProgress" to the calling window ("overlay", else "setup"), and when the
// package or folder it handed to the desktop could not be opened, later, "vantrelo:openFailed"
// {"what": "update", "target": the file's path}. Without `events` nothing is pushed.
Json check_update(const ApiClient& client, const PackageProbes& probes);
Json download_update(const ApiClient& client, const std::shared_ptr<EventSink>& events,
                     std::string_view caller, const PackageProbes& probes);

}  // namespace vantrelo
