/*
 * Keeps the access token in memory in front of a sealed file. Reads fill the cache on first use,
 * while writes change the file first and then the cache, both under one mutex. A separate atomic
 * mirrors whether the cached token is empty, so presence can be asked for while a slow write holds
 * the mutex.
 */
#include "token/token_store.hpp"

#include "fsio/read_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fsio/atomic_write.hpp"
#include "secret/envelope.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

std::string load_token(const std::filesystem::path& path) {
  std::optional<std::string> text = read_file_bytes(path);
  if (!text || !is_valid_utf8(*text)) return {};
  Result<std::string> opened = open_envelope(*text);
  if (!opened) return {};  // unopenable reads as signed out
  return std::move(opened).value();
}

}  // namespace

TokenStore::TokenStore(std::filesystem::path config_dir)
    : path_(std::move(config_dir) / kTokenFileName) {}

// The one place that changes the cache, so that presence_ stays in step with it.
void TokenStore::keep(std::string token) {
  presence_.store(token.empty() ? kAbsent : kPresent);
  cache_ = std::move(token);
}

std::string TokenStore::get_token() {
  std::lock_guard lock(mutex_);
  // A failed load is cached as "" too, so the file is not tried again until set_token replaces the
  // value.
  if (!cache_) keep(load_token(path_));
  return *cache_;
}

std::optional<bool> TokenStore::known_presence() const {
  int presence = presence_.load();
  if (presence == kUnknown) return std::nullopt;
  return presence == kPresent;
}

void TokenStore::set_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  if (!token.empty()) {
    Status written = write_file_atomically(path_, seal_envelope(token));
    if (!written) log_line("[token] write failed: " + written.error());
  } else {
    std::error_code ec;
    // A file that does not exist sets no error here, so signing out twice logs nothing.
    std::filesystem::remove(path_, ec);
    // A token file left behind after sign-out would sign the user in again at the next start.
    if (ec) log_line("[token] delete failed: " + ec.message());
  }
  keep(token);
}

std::shared_ptr<TokenStore> new_token_store(std::filesystem::path config_dir) {
  return std::make_shared<TokenStore>(std::move(config_dir));
}

}  // namespace vantrelo
