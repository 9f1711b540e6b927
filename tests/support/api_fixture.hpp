#pragma once
// Real settings and token stores in a temp dir and the back-end client over them.
#include <gtest/gtest.h>

#include <memory>

#include "api/api_client.hpp"
#include "config/config_store.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"

namespace vantrelo::testing {

class ApiClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    config = load_config_store(dir.path());
    tokens = new_token_store(dir.path());
    auto built = build_api_client(config, tokens);
    ASSERT_TRUE(built.ok()) << built.error();
    client = *built;
  }

  TempDir dir;
  std::shared_ptr<ConfigStore> config;
  std::shared_ptr<TokenStore> tokens;
  std::shared_ptr<ApiClient> client;
};

}  // namespace vantrelo::testing
