#pragma once
// What every fuzz target shares: a private scratch directory on tmpfs, a fixed storage key so
// sealed records open without a keyring, and a sink that serialises pushes as the shell does.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/event_sink.hpp"
#include "util/json.hpp"

namespace vantrelo::fuzz {

// A directory of this process's own, made on first use and removed at exit.
const std::filesystem::path& scratch_dir();

// Empties `dir` (made if missing) so each input starts from the same state.
void reset_dir(const std::filesystem::path& dir);

void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// Seals and opens records under a fixed 32-byte key from now on.
void use_fixed_storage_key();

// Turns each payload into the text a page would receive.
class SerializingSink : public EventSink {
 public:
  void emit(std::string_view window, std::string_view event, const Json& payload) override;
  std::size_t count = 0;
};

// Stops the run with a message when a property does not hold: libFuzzer keeps the input.
[[noreturn]] void fail_property(std::string_view what);
inline void check(bool ok, std::string_view what) {
  if (!ok) fail_property(what);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vantrelo::fuzz
