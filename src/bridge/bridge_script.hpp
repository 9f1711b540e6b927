#pragma once
// The script every page of both windows gets before its own scripts run: the shell's page API
// (window.__vantreloShell) followed by the bridge (window.Vantrelo) built on it. Inject it at
// document start into the top frame only; the pages' content security policy does not apply.
//
// What the page API expects of the native shell:
// - it runs inside a function whose parameter `callKey` holds the key of the page commands;
// - native commands: a script message handler with reply of the command's name ("ipc" takes
//   callKey followed by the JSON text of {"channel", "args"}); the reply is the JSON result as
//   text, an error message rejects the page's promise with that plain text;
// - window drags: a script message handler "drag" (message: callKey) that starts a move drag
//   of the calling window;
// - events: a CustomEvent dispatched on the page's window, named like the event, whose
//   `detail` is the payload.
#include <string>
#include <string_view>

namespace vantrelo {

extern const std::string_view SHELL_API_SCRIPT;  // src/bridge/shell-api.js
extern const std::string_view BRIDGE_SCRIPT;     // src/bridge/bridge.js

std::string_view shell_api_script();
std::string_view bridge_script();

// shell_api_script() and bridge_script() joined, as the shell's initialization script.
std::string initialization_script();

}  // namespace vantrelo
