#pragma once
// One running copy per user session: the first process owns a well-known name on the session
// bus; a later launch hands its arguments to that process and ends.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelo::shell {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMethod = "ExecuteCallback";

// The identifier followed by ".SingleInstance".
std::string single_instance_name(std::string_view identifier);
// "/" + the name with every "." replaced by "/" and every "-" by "_".
std::string single_instance_path(std::string_view name);

enum class InstanceRole {
  Primary,      // we own the name; `on_second` runs for each later launch
  Secondary,    // another process owns it and was handed our arguments
  Unavailable,  // no session bus: run without the check
};

using SecondInstanceCallback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

// Registers the object and claims the name. Call on the GUI thread before the loop runs; the
// callback runs on the GUI thread, and only for callers of our own user.
InstanceRole claim_single_instance(std::string_view identifier,
                                   const std::vector<std::string>& argv, const std::string& cwd,
                                   SecondInstanceCallback on_second);

}  // namespace vantrelo::shell
