/*
 * Whole-file reads and writes for tests, with streams whose state is not checked, and the folder
 * test programs save into. The folder walk reads through read_file, so its map holds "" for a file
 * that cannot be opened.
 */
#include "support/files.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantrelo::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // An empty or unopened file inserts nothing and only sets out's failbit; str() still gives "".
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  // A missing folder sets ec, so the loop never starts; an error while advancing ends the walk and
  // keeps what was read.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    if (it->is_regular_file())
      files[std::filesystem::relative(it->path(), dir).string()] = read_file(it->path());
  }
  return files;
}

std::filesystem::path test_output_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // ec is tested again below, so nothing in between may reset it.
  const std::string program = ec ? "tests" : exe.filename().string();
  std::filesystem::path base;
  if (const char* bin = std::getenv("VANTRELO_BINARY_DIR"); bin && *bin) {
    base = bin;
  } else {
    // Run by hand: the build folder is three levels above the program (build/tests/<dir>/).
    base = ec ? std::filesystem::path(".") : exe.parent_path().parent_path().parent_path();
  }
  // Run by hand, /b/tests/x/prog gives /b/test-output/prog.
  std::filesystem::path dir = base / "test-output" / program;
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace vantrelo::testing
