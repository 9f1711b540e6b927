// The envelope and the AES-256-GCM layer, with a key handed in through the provider seam.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "secret/envelope.hpp"
#include "secret/storage_key.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace vantrelo {
namespace {

// Takes two digits at a time, so "cafe" becomes the bytes 0xca and 0xfe. An empty text gives an
// empty string, a lone last digit is dropped, and std::stoi throws on a pair that does not begin
// with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Test cases 13 to 15 of McGrew and Viega, "The Galois/Counter Mode of Operation" (the AES-256
// vectors without associated data).
struct GcmVector {
  const char* name;
  // All values are hex text: 64 digits for the 32-byte key, 24 for the 12-byte nonce and 32 for
  // the 16-byte tag. The cipher text is as long as the plain text, and both may be empty.
  const char* key;
  const char* nonce;
  const char* plain;
  const char* cipher;
  const char* tag;
};
// The three cases cover no plain text at all, where the result is only a tag, then one block of 16
// bytes, then four blocks.
const GcmVector kVectors[] = {
    {"tc13", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"tc14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"tc15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
};

// Has to stay below kVectors, whose third key it decodes when the program starts.
const std::string kKey = unhex(kVectors[2].key);

// Gives each test a known key and a count of how often it was asked for. The storage key is kept
// for the whole process once it has been looked up, so every test begins and ends with a reset.
class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override { use_key(kKey); }
  void TearDown() override {
    set_storage_key_provider({});
    reset_storage_key_for_tests();
  }
  // The reset comes first, because a key already fetched would be used on and the new provider
  // never asked. The count starts again at 0 with each call. The provider holds its own share of
  // the counter, so it stays valid even when a later call replaces calls_.
  void use_key(std::optional<std::string> key) {
    reset_storage_key_for_tests();
    calls_ = std::make_shared<std::atomic<int>>(0);
    auto calls = calls_;
    set_storage_key_provider([key, calls] {
      ++*calls;
      return key;
    });
  }
  int provider_calls() const { return *calls_; }

  std::shared_ptr<std::atomic<int>> calls_;
};

TEST_F(EnvelopeTest, PublishedVectorsFixTheSealedLayout) {
  for (const GcmVector& v : kVectors) {
    SCOPED_TRACE(v.name);
    std::string key = unhex(v.key), nonce = unhex(v.nonce), plain = unhex(v.plain);
    // The seal function returns the cipher text with the tag behind it and leaves out the nonce,
    // which is why the nonce is put in front by hand wherever something is opened.
    std::string expected = unhex(v.cipher) + unhex(v.tag);
    EXPECT_EQ(aes256gcm_seal(key, nonce, plain), expected);
    // Stored form: nonce | ciphertext | tag.
    EXPECT_EQ(aes256gcm_open(key, nonce + expected), plain);
    // Opening in place shrinks the buffer to the plain text: in the second case 12 + 16 + 16 = 44
    // bytes become 16.
    std::string in_place = nonce + expected;
    ASSERT_TRUE(aes256gcm_open_in_place(key, in_place));
    EXPECT_EQ(in_place, plain);
    // From here the same bytes go through the functions that fetch the key themselves, so the
    // provider has to hand out this vector's key and not the fixture's.
    use_key(key);
    EXPECT_EQ(open_with_storage_key(nonce + expected), plain);
    in_place = nonce + expected;
    ASSERT_TRUE(open_with_storage_key_in_place(in_place));
    EXPECT_EQ(in_place, plain);
    // A flipped tag bit: nothing of the plain text is left behind.
    in_place = nonce + expected;
    in_place.back() = static_cast<char>(in_place.back() ^ 1);
    const std::size_t size = in_place.size();
    EXPECT_FALSE(open_with_storage_key_in_place(in_place));
    // The buffer keeps its length and is all zeros, so a caller that overlooks the false result
    // finds neither plain nor cipher text in it.
    EXPECT_EQ(in_place, std::string(size, '\0'));
  }
}

TEST_F(EnvelopeTest, SealedEnvelopeShapeAndRoundTrip) {
  std::string env = seal_envelope("");
  Json j = *parse_json(env);
  EXPECT_EQ(env, dump_compact(j));  // compact, keys in order
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j["enc"], true);
  EXPECT_EQ(j["v"], 1);
  ASSERT_TRUE(j["data"].is_string());
  // An empty text still takes 12 bytes of nonce and 16 of tag. Base64 turns each started group of
  // 3 bytes into 4 characters, so 28 bytes make 10 groups and 40 characters.
  EXPECT_EQ(j["data"].get<std::string>().size(), 40u);  // 28 sealed bytes
  EXPECT_EQ(open_envelope(env).value(), "");

  const std::string text = "héllo \"wörld\" \n 🙂";
  std::string a = seal_envelope(text), b = seal_envelope(text);
  EXPECT_NE(a, b);  // a fresh nonce every time
  EXPECT_EQ(open_envelope(a).value(), text);
  EXPECT_EQ(open_envelope(b).value(), text);
  std::string sealed = *base64_decode(json_string_or_empty(*parse_json(a), "data"));
  // The size of the text is in bytes, so the accented letters and the emoji count with their full
  // UTF-8 length.
  EXPECT_EQ(sealed.size(), 12 + text.size() + 16);
  EXPECT_EQ(aes256gcm_open(kKey, sealed), text);
  // Three seals and three opens went before; aes256gcm_open was given the key directly and asks no
  // one.
  EXPECT_EQ(provider_calls(), 1);  // the key is fetched once
}

TEST_F(EnvelopeTest, AnySingleBitFlipFailsWithTheForeignRecordText) {
  const std::string text = "a token of some length";
  std::string sealed =
      *base64_decode(json_string_or_empty(*parse_json(seal_envelope(text)), "data"));
  const std::size_t n = sealed.size();
  struct Flip {
    const char* where;
    std::size_t byte;
    int bit;
  };
  // With 22 bytes of text the sealed form has 12 + 22 + 16 = 50 bytes: the nonce is 0 to 11, the
  // cipher text 12 to 33 and the tag 34 to 49. One bit is flipped at both ends of each part.
  const Flip flips[] = {{"nonce first", 0, 0},    {"nonce last", 11, 7},
                        {"cipher first", 12, 3},  {"cipher last", n - 17, 0},
                        {"tag first", n - 16, 5}, {"tag last", n - 1, 7}};
  for (const Flip& f : flips) {
    SCOPED_TRACE(f.where);
    std::string bad = sealed;
    bad[f.byte] = static_cast<char>(bad[f.byte] ^ (1 << f.bit));
    Json env = {{"data", base64_encode(bad)}, {"enc", true}, {"v", 1}};
    Result<std::string> r = open_envelope(dump_compact(env));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "record is encrypted for another user or machine");
  }
}

// The shortest sealed value is a nonce and a tag, 28 bytes. Anything below that cannot be a
// record, so it is refused before the key is asked for.
TEST_F(EnvelopeTest, ShortInputsNeverStartTheKeyLookup) {
  EXPECT_EQ(open_with_storage_key(std::string(27, 'x')), std::nullopt);
  Json env = {{"data", base64_encode(std::string(27, 'x'))}, {"enc", true}, {"v", 1}};
  EXPECT_EQ(open_envelope(dump_compact(env)).error(),
            "record is encrypted for another user or machine");
  EXPECT_EQ(provider_calls(), 0);
  // With 28 bytes it could be a sealed empty text, so this time the key is needed, and the tag
  // then does not match.
  EXPECT_EQ(open_with_storage_key(std::string(28, 'x')), std::nullopt);
  EXPECT_EQ(provider_calls(), 1);
}

TEST_F(EnvelopeTest, OpenEnvelopeTable) {
  // Sealed under the fixture's key, so it decrypts properly and only the check of the opened text
  // can refuse it.
  std::string not_utf8 = *seal_with_storage_key("\xff\xfe");
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> result;  // nullopt: an error
  };
  // Values without a text under "data" come back as they were written, spaces included. The two
  // inputs with a NUL byte give their length, 13 + 1 + 4 = 18 and 3 + 1 + 3 = 7, because a string
  // built from the literal alone would end at the NUL. In "QR==" the last letter has bits set that
  // belong to no byte.
  const Case cases[] = {
      {"plain object passes through", R"({"a":1,"b":[true]})", R"({"a":1,"b":[true]})"},
      {"array passes through", "[1, 2]", "[1, 2]"},
      {"string passes through", R"("text")", R"("text")"},
      {"number passes through", "42", "42"},
      {"enc true with a number data passes through", R"({"data":5,"enc":true})",
       R"({"data":5,"enc":true})"},
      {"only data", R"({"data":"hi"})", "hi"},
      {"enc false", R"({"data":"hi","enc":false,"v":1})", "hi"},
      {"enc as a string is not true", R"({"data":"hi","enc":"true","v":1})", "hi"},
      {"v is not looked at", R"({"data":"hi","enc":false,"v":9})", "hi"},
      {"escaped quote", R"({"data":"a\"b","enc":false,"v":1})", "a\"b"},
      {"not JSON", "not json", std::nullopt},
      {"two values", "{} {}", std::nullopt},
      {"a NUL byte after the value", std::string("{\"data\":\"hi\"}\0junk", 18), std::nullopt},
      {"plain JSON and a NUL byte", std::string("[1]\0[2]", 7), std::nullopt},
      {"bad base64 characters", R"({"data":"@@@@","enc":true,"v":1})", std::nullopt},
      {"missing padding", R"({"data":"QUJDRA","enc":true,"v":1})", std::nullopt},
      {"stray trailing bits", R"({"data":"QR==","enc":true,"v":1})", std::nullopt},
      {"opened bytes are not UTF-8",
       dump_compact(Json{{"data", base64_encode(not_utf8)}, {"enc", true}, {"v", 1}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = open_envelope(c.input);
    if (c.result) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), *c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(r.error().empty());
      // These inputs are malformed, which must stay distinct from a well-formed record that the
      // key does not open.
      EXPECT_NE(r.error(), "record is encrypted for another user or machine");
    }
  }
}

// The form seal_envelope writes is opened without a JSON parse; any other spelling of the same
// object opens the same way through the parse.
TEST_F(EnvelopeTest, ASealedRecordOpensHoweverItsJsonIsSpelled) {
  const std::string text = "héllo \"wörld\" 🙂";
  const std::string written = seal_envelope(text);
  const std::string data = json_string_or_empty(*parse_json(written), "data");
  char first[8];
  std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned char>(data[0]));
  const std::string escaped = first + data.substr(1);
  const struct {
    const char* name;
    std::string input;
  } cases[] = {
      {"as written", written},
      {"an escaped character", R"({"data":")" + escaped + R"(","enc":true,"v":1})"},
      {"spaces", R"({ "data" : ")" + data + R"(", "enc" : true, "v" : 1 })"},
      {"keys in another order", R"({"v":1,"enc":true,"data":")" + data + R"("})"},
      {"a line end after it", written + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = open_envelope(c.input);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, text);
    // Only the form as written opens in place; any other is left to open_envelope (spoilt only
    // when it looks as written and its base64 does not decode, as with an escape).
    std::string in_place = c.input;
    // Works on a copy, because the call may overwrite its argument and c.input is still needed for
    // the comparisons below.
    const InPlaceOpen opened = open_sealed_envelope_in_place(in_place);
    if (c.input == written) {
      EXPECT_EQ(opened, InPlaceOpen::kOpened);
      EXPECT_EQ(in_place, text);
    } else {
      EXPECT_NE(opened, InPlaceOpen::kOpened);
      // Only this outcome promises an untouched buffer, which a caller can hand on to
      // open_envelope. After kFailed the content must not be used.
      if (opened == InPlaceOpen::kNotAsWritten) {
        EXPECT_EQ(in_place, c.input);
      }
    }
  }
  // As written but with a character outside base64: the decoder's error, not a foreign record.
  std::string stray = written;
  // The text before the base64 takes nine characters, 0 to 8, so index 12 is the fourth character
  // of the data.
  stray[12] = '@';
  Result<std::string> r = open_envelope(stray);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), "record is encrypted for another user or machine");
  // Has to come after the open_envelope call above, since a failed opening in place may spoil the
  // string.
  EXPECT_EQ(open_sealed_envelope_in_place(stray), InPlaceOpen::kFailed);
  // Sealed under another key, or holding text that is not UTF-8: not opened in place either.
  const std::string nonce(kSealNonceSize, 'n');
  // Builds by hand what seal_envelope would write under a different 32-byte key, so that
  // everything but the key is right.
  std::string other_key =
      R"({"data":")" + base64_encode(nonce + *aes256gcm_seal(std::string(32, 'k'), nonce, text)) +
      R"(","enc":true,"v":1})";
  EXPECT_EQ(open_envelope(other_key).error(), "record is encrypted for another user or machine");
  EXPECT_EQ(open_sealed_envelope_in_place(other_key), InPlaceOpen::kFailed);
  std::string not_utf8 = seal_envelope("\xff");
  EXPECT_EQ(open_sealed_envelope_in_place(not_utf8), InPlaceOpen::kFailed);
}

TEST_F(EnvelopeTest, WithoutAKeyRecordsArePlainAndSealedOnesDoNotOpen) {
  // Sealed while the fixture's key is still in use, so that there is a record to try once the key
  // is gone.
  std::string sealed = seal_envelope("secret text");
  use_key(std::nullopt);
  ::testing::internal::CaptureStderr();
  std::string plain = seal_envelope("say \"hi\"\\");
  std::string again = seal_envelope("another secret");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(plain, R"({"data":"say \"hi\"\\","enc":false,"v":1})");
  EXPECT_EQ(open_envelope(plain).value(), "say \"hi\"\\");
  EXPECT_EQ(again, R"({"data":"another secret","enc":false,"v":1})");
  // A missing key gives the same error as a wrong one; the sealed record is not taken for plain
  // text.
  EXPECT_EQ(open_envelope(sealed).error(), "record is encrypted for another user or machine");
  EXPECT_FALSE(has_storage_key());
  // At most one warning per process, and never the text itself.
  EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 1);
  // The whole output is searched, so the warning's own words must not contain "hi" either, not
  // even inside a longer word.
  EXPECT_EQ(err.find("hi"), std::string::npos);
  EXPECT_EQ(err.find("another secret"), std::string::npos);
  // That there is no key is remembered as well: several seals and opens later the provider has
  // still been asked only once.
  EXPECT_EQ(provider_calls(), 1);
}

// Whether the run has a key is told once the cell is filled, and asking never fills it.
TEST_F(EnvelopeTest, TheOutcomeOfTheLookupIsToldWithoutAskingTheKeyring) {
  // Both outcomes go through the same steps, since a listener has to hear of a missing key just as
  // it hears of a found one.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(), std::optional<std::string>(kKey)}) {
    use_key(key);
    std::vector<bool> told;
    on_storage_key_filled([&told](bool has_key) { told.push_back(has_key); });
    // An empty optional means that no lookup has happened yet, which is not the same as false, a
    // lookup that found no key.
    EXPECT_EQ(storage_key_known(), std::nullopt);
    EXPECT_EQ(provider_calls(), 0);
    (void)seal_envelope("x");
    (void)seal_envelope("y");
    // Two seals but one entry: the listener is called when the lookup ends and not at each use of
    // the key.
    EXPECT_EQ(told, std::vector<bool>{key.has_value()});
    EXPECT_EQ(storage_key_known(), key.has_value());
    // A listener that comes late is told at once.
    on_storage_key_filled([&told](bool has_key) { told.push_back(has_key); });
    EXPECT_EQ(told, (std::vector<bool>{key.has_value(), key.has_value()}));
    EXPECT_EQ(provider_calls(), 1);
  }
}

// AES-256 needs 32 bytes. A key of 16 is neither padded nor passed on; sealing behaves as in a run
// without a key.
TEST_F(EnvelopeTest, AKeyOfTheWrongLengthCountsAsNone) {
  use_key(std::string(16, 'k'));
  EXPECT_EQ(seal_with_storage_key("x"), std::nullopt);
  EXPECT_EQ(seal_envelope("x"), R"({"data":"x","enc":false,"v":1})");
}

TEST_F(EnvelopeTest, ConcurrentFirstUsersShareOneLookup) {
  reset_storage_key_for_tests();
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The provider sleeps for 50 ms so that the other threads arrive while the first lookup is still
  // running. That is why this test sets its own provider instead of calling use_key.
  set_storage_key_provider([calls] {
    ++*calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::optional<std::string>(kKey);
  });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes to its own element and the vector never moves
  // its storage.
  std::vector<std::string> out(16);
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&out, i] { out[i] = seal_envelope("t" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  // A plain check for a cached key without a lock would let several threads in during the sleep
  // and give a higher count.
  EXPECT_EQ(*calls, 1);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(open_envelope(out[i]).value(), "t" + std::to_string(i));
}

}  // namespace
}  // namespace vantrelo
