/*
 * Makes test data by running a Python script as a child process. A request becomes a string of
 * shell-quoted arguments, the plain text reaches the script through a temporary file on its
 * standard input, and whatever it prints is the result. Results are kept for the life of the
 * process, so a repeated request starts no new interpreter. Settings files bypass that store,
 * because the script writes them to the given path itself and has to run each time. A script that
 * fails ends in an exception, not in an empty value.
 */
#include "fixture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "support/shell_quote.hpp"

namespace vantrelo::testing {

namespace {

std::string tool() {
  const char* src = std::getenv("VANTRELO_SOURCE_DIR");
  return std::string("python3 ") +
         shell_quote(std::string(src ? src : ".") + "/tests/migrate/electron_fixture.py");
}

// Runs the fixture tool with `plain` on standard input and gives its standard output.
// The values are deterministic (fixed IV and salt), so each is made once per test program.
std::string run(const std::string& args, const std::string& plain, bool cache = true) {
  static std::map<std::pair<std::string, std::string>, std::string> made;
  auto key = std::make_pair(args, plain);
  if (cache) {
    if (auto it = made.find(key); it != made.end()) return it->second;
  }
  // The process id keeps test programs that run side by side from overwriting each other's input.
  // Within one process the name is the same for each call.
  std::filesystem::path in = std::filesystem::temp_directory_path() /
                             ("vantrelo-fixture-" + std::to_string(::getpid()) + ".in");
  write_file_text(in, plain);
  std::string cmd = tool() + " " + args + " < " + shell_quote(in.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run the fixture tool");
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose waits for the script to end, so the input file is removed only once nobody reads it.
  int rc = ::pclose(p);
  std::filesystem::remove(in);
  if (rc != 0) throw std::runtime_error("fixture tool failed: " + cmd);
  if (cache) made[key] = out;
  return out;
}

}  // namespace

std::string electron_safe_value(const std::string& version, const std::string& password,
                                const std::string& plain) {
  return run("safe " + shell_quote(version) + " " + shell_quote(password) + " -", plain);
}

void write_electron_settings(const std::string& iv_hex, const std::string& plain,
                             const std::filesystem::path& out) {
  run("settings " + shell_quote(iv_hex) + " - " + shell_quote(out.string()), plain, false);
}

std::string electron_settings_salt_hex(const std::string& iv_hex) {
  return run("salt " + shell_quote(iv_hex), "");
}

std::string read_file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace vantrelo::testing
