#pragma once
// Reading and writing whole files in tests, where a missing file simply reads as "".
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace vantrelo::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Every file under `dir` (its sub-folders too) by its path there, with its bytes; empty when
// there is no such folder.
std::map<std::string, std::string> files_under(const std::filesystem::path& dir);

// Where a test program saves its pictures: "<VANTRELO_BINARY_DIR>/test-output/<program name>"
// (the build folder found from the program's own path when run by hand), made on first use.
std::filesystem::path test_output_dir();

}  // namespace vantrelo::testing
