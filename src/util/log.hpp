#pragma once
// Diagnostics: one line on standard error, starting with the component's bracketed tag.
// Never pass a token, password, key or credential body here.
#include <string_view>

namespace vantrelo {

void log_line(std::string_view line);

}  // namespace vantrelo
