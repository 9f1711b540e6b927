// The former build's values: a safe-storage value opens or is refused, and the one-time import
// of a former settings file, token and conversation record takes only what it can check.
// Encrypted former settings files (":" after the 16-byte IV) are left to the unit tests: their
// key derivation runs 10,000 rounds of SHA-512, which would stall the search.
#include <fuzzer/FuzzedDataProvider.h>

#include "config/config_store.hpp"
#include "convo/index.hpp"
#include "fuzz_support.hpp"
#include "migrate/migrate.hpp"
#include "token/token_store.hpp"
#include "util/text.hpp"

using namespace vantrelo;

namespace {

const std::vector<std::string> kPasswords = {"pw1", "right"};

void import_former(std::string_view settings, std::string_view token, std::string_view record) {
  const auto root = fuzz::scratch_dir() / "migrate";
  fuzz::reset_dir(root);
  const auto former = root / "xdg" / "Vantrelo";
  fuzz::write_bytes(former / "vantrelo-config.json", settings);
  fuzz::write_bytes(former / "vantrelo-token.enc", token);
  fuzz::write_bytes(former / "conversations" / "c1.json", record);

  ConfigStore config(root / "config" / kConfigFileName, Json::object());
  TokenStore tokens(root / "config");
  MigrationSources sources;
  const std::string xdg = (root / "xdg").string();
  sources.env = [xdg](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "XDG_CONFIG_HOME") return xdg;
    return std::nullopt;
  };
  sources.keyring_passwords = [] { return kPasswords; };
  const Json summary = migrate_from_electron(config, tokens, root / "conversations", sources);
  (void)dump_compact(summary);

  // Only a server address the settings page would take is brought over.
  const Json server = get_config_value(config, "serverUrl");
  if (server.is_string()) {
    Result<std::string> checked = validate_server_url(server.get<std::string>());
    fuzz::check(checked && *checked == server.get<std::string>(), "an unchecked server URL");
  }
  const std::string imported = tokens.get_token();
  fuzz::check(imported == trim(imported), "an untrimmed token");
  ConversationFiles files(root / "conversations");
  (void)list_conversation_summaries(files);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_fixed_storage_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int what = in.ConsumeIntegralInRange(0, 1);
  if (what == 0) {
    const std::string text = in.ConsumeRemainingBytesAsString();
    std::optional<std::string> plain = decrypt_electron_value(text, kPasswords);
    if (is_electron_v11_value(text)) {
      fuzz::check(!decrypt_electron_value(text, {}), "a v11 value opened without a password");
    }
    if (plain) fuzz::check(is_valid_utf8(*plain), "a value opened to bad UTF-8");
    return 0;
  }
  const std::string settings = in.ConsumeRandomLengthString();
  const std::string token = in.ConsumeRandomLengthString();
  const std::string record = in.ConsumeRemainingBytesAsString();
  if (settings.size() > 16 && settings[16] == ':') return 0;
  import_former(settings, token, record);
  return 0;
}
