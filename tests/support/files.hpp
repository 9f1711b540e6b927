#pragma once
// Reading and writing whole files in tests, where a missing file simply reads as "".
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrelo::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vantrelo::testing
