#pragma once
// A conversation store in a temp dir, and ways to put files in it the way other processes
// or damage would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "convo/files.hpp"
#include "convo/index.hpp"
#include "secret/envelope.hpp"
#include "secret/storage_key.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace vantrelo::testing {

inline std::string read_bytes(const std::filesystem::path& p) { return read_file(p); }

inline void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An envelope sealed under `key`, which this process does not hold.
inline std::string envelope_under_key(std::string_view key, std::string_view text) {
  std::string nonce = random_bytes(kSealNonceSize);
  auto sealed = aes256gcm_seal(key, nonce, text);
  return dump_compact(Json{{"data", base64_encode(nonce + *sealed)}, {"enc", true}, {"v", 1}});
}

inline std::string foreign_envelope(std::string_view text) {
  return envelope_under_key(random_bytes(kStorageKeySize), text);
}

inline Json conversation_json(const std::string& id, const std::string& updated_at,
                              Json messages = Json::array()) {
  return Json{{"attachments", Json::array()},
              {"createdAt", updated_at},
              {"id", id},
              {"messages", std::move(messages)},
              {"mode", "general"},
              {"status", "active"},
              {"title", "New chat"},
              {"updatedAt", updated_at},
              {"version", 1}};
}

// The index as a list gives it; a list that fails is a test failure (and an empty list).
inline IndexSnapshot listed(ConversationFiles& files) {
  auto list = list_conversation_summaries(files);
  if (list) return *list;
  ADD_FAILURE() << "the list failed: " << list.error();
  return std::make_shared<const SummaryList>();
}

class StoreTest : public ::testing::Test {
 protected:
  std::filesystem::path dir() const { return tmp_ / "conversations"; }
  std::filesystem::path file(const std::string& name) const { return dir() / name; }
  // Writes a record the way the store does (sealed under this process's key).
  void put_sealed(const std::string& name, const Json& value) {
    write_bytes(file(name), seal_envelope(dump_compact(value)));
  }

  TempDir tmp_;
  std::shared_ptr<ConversationFiles> files_ = std::make_shared<ConversationFiles>(dir());
};

}  // namespace vantrelo::testing
