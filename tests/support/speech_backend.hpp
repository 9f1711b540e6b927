#pragma once
// A fixture for the speech requests: real stores in a temp dir, the speech state, and a fake back
// end on 127.0.0.1 that the server URL names. The speech language is "en" and the desktop
// language is unset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>

#include "api/http.hpp"
#include "config/config_store.hpp"
#include "stt/speech_state.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"

namespace vantrelo::testing {

// The bytes of Float32 PCM samples as a page sends a clip (little-endian host).
inline std::string f32_bytes(std::initializer_list<float> samples) {
  std::string out;
  for (float f : samples) {
    char b[4];
    std::memcpy(b, &f, 4);
    out.append(b, 4);
  }
  return out;
}

class SpeechBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_http_library().ok());
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
    config = load_config_store(dir.path());
    token = new_token_store(dir.path());
    speech = create_speech_state(config, token);
    set_config_value(*config, "serverUrl", backend.base_url());
    set_config_value(*config, "language", "en");
  }

  TempDir dir;
  FakeBackend backend;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<TokenStore> token;
  std::shared_ptr<SpeechState> speech;
};

}  // namespace vantrelo::testing
