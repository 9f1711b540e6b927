#include "bridge/bridge_script.hpp"

namespace vantrelo {

std::string initialization_script() {
  std::string s(shell_api_script());
  s += '\n';
  s += bridge_script();
  return s;
}

}  // namespace vantrelo
