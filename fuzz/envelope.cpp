// Opening a sealed record: any text opens or fails with a text, and what is sealed opens to
// itself.
#include "secret/envelope.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

using namespace vantrelo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_fixed_storage_key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  Result<std::string> opened = open_envelope(text);
  if (opened) fuzz::check(is_valid_utf8(*opened), "opened to bad UTF-8");

  if (is_valid_utf8(text)) {
    Result<std::string> again = open_envelope(seal_envelope(text));
    fuzz::check(again.ok() && *again == text, "a sealed text did not open to itself");
  }
  return 0;
}
