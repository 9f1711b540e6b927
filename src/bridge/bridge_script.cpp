/*
 * Joins the two embedded scripts, with a newline so that a trailing line comment cannot swallow
 * the bridge.
 */
#include "bridge/bridge_script.hpp"

namespace vantrelo {

std::string_view shell_api_script() { return SHELL_API_SCRIPT; }
std::string_view bridge_script() { return BRIDGE_SCRIPT; }

std::string initialization_script() {
  std::string s(shell_api_script());
  s += '\n';
  s += bridge_script();
  return s;
}

}  // namespace vantrelo
