/*
 * Gives the fuzz targets a scratch directory, plain file writing, a fixed key and a way to stop on
 * a broken property. The directory is made on the first call of scratch_dir and kept for the
 * process, so targets reset folders below it between inputs.
 */
#include "fuzz_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "secret/storage_key.hpp"

namespace vantrelo::fuzz {

namespace fs = std::filesystem;

const fs::path& scratch_dir() {
  // Never destroyed: the exit handler below still needs it.
  static const fs::path& dir = *[] {
    // tmpfs when there is one: the store targets write and fsync files for every input.
    std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
    std::string pattern = base + "/vantrelo-fuzz.XXXXXX";
    // mkdtemp replaces the six X's in place, so after this line pattern holds the real path and
    // can be returned.
    if (!::mkdtemp(pattern.data())) fail_property("cannot make a scratch directory");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_dir(), ec);
    });
    return new fs::path(pattern);
  }();
  return dir;
}

void reset_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
}

// Parent folders are made first, so a target can write a nested file straight after reset_dir. The
// stream closes on return, before a reader opens the file.
void write_bytes(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void use_fixed_storage_key() {
  set_storage_key_provider([] { return std::optional<std::string>(std::string(32, '\x5a')); });
  reset_storage_key_for_tests();
}

void SerializingSink::emit(std::string_view, std::string_view, const Json& payload) {
  std::string text = dump_compact(payload);
  count += text.empty() ? 0 : 1;
}

void fail_property(std::string_view what) {
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace vantrelo::fuzz
