#pragma once
// Files in the former build's formats, made by tests/migrate/electron_fixture.py (Python's
// cryptography package), never by the code under test.
#include <filesystem>
#include <string>

namespace vantrelo::testing {

// A safe-storage value {"enc": true, "data": ...} of `version` ("v10"/"v11") under `password`.
std::string electron_safe_value(const std::string& version, const std::string& password,
                                const std::string& plain);
// Writes the encrypted settings file (IV given in hex) holding `plain`.
void write_electron_settings(const std::string& iv_hex, const std::string& plain,
                             const std::filesystem::path& out);
// The settings salt the Python decoder derives from the IV, as hex.
std::string electron_settings_salt_hex(const std::string& iv_hex);

std::string read_file_text(const std::filesystem::path& p);
void write_file_text(const std::filesystem::path& p, const std::string& text);

}  // namespace vantrelo::testing
