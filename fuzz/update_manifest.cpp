// The update manifest: any reply gives a check reply that serialises, and an offered build is
// only ever one at an address the updater may follow.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "update/update.hpp"

using namespace vantrelo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool appimage = in.ConsumeBool();
  const bool has_dpkg = in.ConsumeBool();
  const bool plain_server = in.ConsumeBool();
  std::optional<Json> manifest = parse_json(in.ConsumeRemainingBytesAsString());
  if (!manifest) return 0;

  PackageProbes probes{
      [appimage] { return appimage; },
      [has_dpkg](const std::string& path) { return has_dpkg && path == "/usr/bin/dpkg"; }};
  const std::string base = plain_server ? "http://127.0.0.1:8787" : "https://api.example.test";
  for (const char* current : {"1.1.10", "0.0.0", "99999999999999999999"}) {
    Json reply = update_check_reply(*manifest, probes, base, current);
    (void)dump_compact(reply);
    if (json_true(reply, "updateAvailable")) {
      std::string url = json_string_or_empty(reply, "url");
      fuzz::check(url == base + "/downloads/" || is_followable_update_url(url, base),
                  "an update offered from an address the updater must not follow");
    }
  }
  return 0;
}
