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
// Beside it on the same object: our own later launch hands its activation token here (as
// platform data) just before it calls `kSingleInstanceMethod` with its arguments.
inline constexpr std::string_view kActivationInterface = "app.vantrelo.desktop.Activation";
inline constexpr std::string_view kActivationMethod = "HandActivationToken";

// The identifier followed by ".SingleInstance".
std::string single_instance_name(std::string_view identifier);
// "/" + the name with every "." replaced by "/" and every "-" by "_".
std::string single_instance_path(std::string_view name);

enum class InstanceRole {
  Primary,      // we own the name; `on_second` runs for each later launch
  Secondary,    // another process owns it and was handed our arguments
  Unavailable,  // no session bus: run without the check
};

// A later launch as the running process learns of it. `activation_token` is the token the
// desktop gave that launch to bring a window forward with (empty when started without one,
// from a terminal say): on Wayland only a window presented with it comes forward.
struct SecondLaunch {
  std::vector<std::string> argv;
  std::string cwd;
  std::string activation_token;
};
using SecondInstanceCallback = std::function<void(SecondLaunch launch)>;

// The launch's activation token from its environment, as desktop launchers hand it over:
// XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID; empty when neither is set. Read it before GTK
// starts (which may take DESKTOP_STARTUP_ID for itself).
std::string launch_activation_token();

// Registers the object and claims the name. Call on the GUI thread before the loop runs; the
// callback runs on the GUI thread, and only for callers of our own user. A later launch hands
// over its activation token first (`kActivationMethod`), then its arguments and working
// directory; the token goes with the arguments of the same caller only.
InstanceRole claim_single_instance(std::string_view identifier,
                                   const std::vector<std::string>& argv, const std::string& cwd,
                                   const std::string& activation_token,
                                   SecondInstanceCallback on_second);

}  // namespace vantrelo::shell
