#pragma once
// The try-it back end: every route the program calls, answered plausibly on 127.0.0.1, so the
// whole program can be tried without the real service. It runs on a FakeBackend, which records
// every request: the standalone vantrelo-fake-backend serves it, and a test can serve the same
// routes in its own process and read back what the program sent.
//
// What it answers:
// - sign-in with any e-mail and non-empty password, a pasted token, and Google sign-in, whose
//   browser page sends the browser straight back to the program's loopback port with a
//   one-time code that "/v1/auth/google/redeem" exchanges for the token;
// - the account, a small model catalogue and its probe;
// - "/v1/ask" streams an answer that tells what reached the back end (question, mode, model,
//   pictures, attached context, résumé), word by word;
// - speech: the socket "/v1/stt/stream" and "/v1/transcribe" hear 16-bit PCM (see
//   SpeechHearing) and send back fixed sentences, one per second of voiced audio;
// - the tools: fetch-url (made-up page text; nothing is fetched), tidy, summarize, résumé parse
//   (text files only) and enhance;
// - the update manifest, publishing one file when asked to.
// Every route but the public ones wants "authorization: Bearer <token>".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_backend.hpp"
#include "util/json.hpp"

namespace vantrelo::testing {

struct TryBackendOptions {
  std::string token = "dev-token";
  // A file published as this machine's update (a .deb, an AppImage, ...): served under
  // "/downloads/" with its SHA-256 in the manifest. Empty: the manifest lists no build.
  std::string update_file;
  // The version the manifest publishes; empty: the running program's own.
  std::string update_version;
};

// Installs the routes on `backend`. Throws std::runtime_error when the update file cannot be
// read.
void serve_try_backend(FakeBackend& backend, const TryBackendOptions& options);

// The sentences the speech service "hears", in turn.
extern const std::vector<std::string> kHeardSentences;

// Whether `text` is what the service says for voice heard from its start: the sentences in
// their order, each whole or (when a gap of silence ended it early, as a busy machine's sound
// server may leave in played sound) its first words, nothing said twice.
bool heard_in_order(const std::string& text);

// What the speech service hears in little-endian 16-bit mono PCM, in frames of a quarter of a
// second. A frame is voiced when its RMS level reaches about -40 dBFS. Voiced frames spell out
// the next sentence: an interim transcript after each of the first three frames and the final
// one after the fourth, so every second of voice gives one sentence. The first silent frame
// after voice makes a sentence under way final and ends the utterance; other silent frames give
// the empty interim transcripts a real service sends during silence.
class SpeechHearing {
 public:
  explicit SpeechHearing(int sample_rate = 16000);
  // The messages to send back for these bytes, which may split samples and frames anywhere.
  std::vector<Json> hear(std::string_view pcm);
  // The end of the audio: a sentence under way becomes final and the utterance ends.
  std::vector<Json> finish();

 private:
  void frame(bool voiced, std::vector<Json>& out);
  void settle(std::vector<Json>& out);

  std::size_t frame_samples_;
  std::string carry_;  // bytes of an unfinished sample
  std::vector<std::int16_t> samples_;
  std::size_t sentence_ = 0;    // index into kHeardSentences
  int frames_in_sentence_ = 0;  // voiced frames of the sentence under way (0 to 3)
  bool speaking_ = false;       // voice since the last utterance end
};

// The text heard in a WAV file of 16-bit PCM (the first channel of several), or an error text.
struct HeardClip {
  bool ok = false;
  std::string text;  // the final transcripts joined by spaces, or the error
};
HeardClip hear_wav(std::string_view wav);

}  // namespace vantrelo::testing
