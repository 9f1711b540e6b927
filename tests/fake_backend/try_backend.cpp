/*
 * Answers the program's service calls from fixed rules and canned text, so that it can be used
 * with no real service behind it. serve_try_backend registers the routes on a FakeBackend; those
 * added through on_json share one bearer-token check and one body check, the others look at their
 * own input. The signed-in e-mail and the pending Google codes sit in one Users object behind a
 * mutex, which the handlers share. Speech, from a WAV clip or a live socket, goes through
 * SpeechHearing, which turns loud stretches of audio into kHeardSentences, one after the other.
 */
#include "fake_backend/try_backend.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "context/app_context.hpp"
#include "support/files.hpp"
#include "util/base64.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace vantrelo::testing {

// SpeechHearing says these in this order and starts over after the last. Their words must be
// separated by single spaces, since heard_in_order finds the word ends by looking for a space.
const std::vector<std::string> kHeardSentences = {
    "Thanks for joining us today.",
    "Could you walk me through a project you are proud of?",
    "What was the hardest problem in it?",
    "How would you design it differently now?",
};

// Checks that `text` is what a hearing could have said from its start: each sentence in turn,
// whole or cut after any of its words, joined by one space. "Thanks for Could you walk" passes,
// since a pause may cut the first sentence after two words. An empty text, a trailing space, a
// skipped sentence or anything after the fourth one fails.
bool heard_in_order(const std::string& text) {
  std::size_t at = 0;
  for (const std::string& sentence : kHeardSentences) {
    if (at > 0) {
      // The text may stop after any sentence, but only at a word end; the inner loop has made sure
      // of that.
      if (at == text.size()) return true;
      if (text[at] != ' ') return false;
      ++at;
    }
    std::size_t taken = 0;  // whole words of the sentence found at `at`
    for (std::size_t end = sentence.find(' '); taken < sentence.size();
         end = sentence.find(' ', end + 1)) {
      if (end == std::string::npos) end = sentence.size();
      // The second half of the test demands a word end in the text, so "Thanks forever" counts
      // only "Thanks" as taken. Once a shorter prefix fails, no longer one can match, hence the
      // break.
      if (text.compare(at, end, sentence, 0, end) != 0 ||
          (at + end < text.size() && text[at + end] != ' '))
        break;
      taken = end;
      if (end == sentence.size()) break;
    }
    if (taken == 0) return false;
    at += taken;
  }
  return at == text.size();
}

namespace {

constexpr const char* kUserName = "Dev User";
constexpr const char* kDefaultEmail = "dev@example.test";
constexpr const char* kDefaultModel = "echo-small";
// About -40 dBFS: speech is far above it, digital silence and hiss below it.
constexpr double kVoicedRms = 328.0;

// ------------------------------------------------------------------ small text helpers

std::vector<std::string> split_words(std::string_view text) {
  // The text is walked by characters, not bytes, so that white space beyond ASCII also separates
  // words and a multi-byte character is copied whole. Runs of white space give no empty words.
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_char(text, i);
    if (is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(at, i - at));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

bool ends_sentence(std::string_view word) {
  return !word.empty() && (word.back() == '.' || word.back() == '?' || word.back() == '!');
}

void capitalise(std::string& word) {
  // Only ASCII letters change; a word that begins with another character, such as an accented
  // letter, stays as it is.
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
}

// Spoken text made readable: fillers dropped, one space between words, sentences capitalised
// and ended.
std::string tidy_text(std::string_view text) {
  // Example: "um, so we shipped. it worked" becomes "So we shipped. It worked."
  std::vector<std::string> kept;
  for (std::string& word : split_words(text)) {
    // The lower-case copy without trailing commas and full stops serves the comparison only, so
    // "Um," is dropped while a kept word retains its case and punctuation.
    std::string bare = to_lower_ascii(word);
    while (!bare.empty() && (bare.back() == ',' || bare.back() == '.')) bare.pop_back();
    if (bare == "um" || bare == "uh" || bare == "erm" || bare == "uhm") continue;
    kept.push_back(std::move(word));
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i == 0 || ends_sentence(kept[i - 1])) capitalise(kept[i]);
  }
  std::string out = join(kept, " ");
  if (!out.empty() && !ends_sentence(out)) out += '.';
  return out;
}

// The first `count` sentences of a text, cut to `limit` characters.
std::string first_sentences(std::string_view text, std::size_t count, std::size_t limit) {
  // A sentence ends at a word whose last character is ".", "?" or "!", so with a count of 2 "Hi.
  // How are you? Fine." gives "Hi. How are you?". A text with fewer sentences is taken whole.
  std::vector<std::string> out;
  std::size_t sentences = 0;
  for (std::string& word : split_words(text)) {
    const bool end = ends_sentence(word);
    out.push_back(std::move(word));
    if (end && ++sentences == count) break;
  }
  std::string joined = join(out, " ");
  // One character less than the limit is kept because the ellipsis, three bytes but one character,
  // takes the last place.
  if (char_count(joined) > limit) joined = cut_chars(joined, limit - 1) + "\xE2\x80\xA6";
  return joined;
}

// EVP_Digest reports the real digest length in `size`, 32 bytes for SHA-256, so the result has 64
// hex digits although the buffer has room for longer digests.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Reads `width` bytes, at most 4, lowest first: the bytes 34 12 (hex) give 0x1234. The range is
// not checked here, so the caller must know that `at + width` lies within the data. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended.
std::uint32_t read_le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The same with the highest byte first, the order PNG uses; the four bytes from `at` on must
// exist.
std::uint32_t read_be32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// "a PNG picture of 1280×800 pixels" or "an image/jpeg picture of 12 KB".
std::string describe_picture(const Json& image) {
  const std::string type = json_string_or_empty(image, "mimeType");
  const std::string name = json_string_or_empty(image, "name");
  const auto bytes = base64_decode(json_string_or_empty(image, "base64"));
  std::string what = (name.empty() ? std::string("a picture") : "\"" + name + "\"") + " (" +
                     (type.empty() ? std::string("no type") : type);
  // A PNG file starts with an 8-byte signature, then the length and type of its first chunk, 4
  // bytes each. The width therefore lies at byte 16 and the height at 20, and 24 bytes are enough
  // to read both.
  if (bytes && bytes->size() >= 24 && bytes->starts_with("\x89PNG\r\n\x1a\n")) {
    what += ", " + std::to_string(read_be32(*bytes, 16)) + "\xC3\x97" +
            std::to_string(read_be32(*bytes, 20)) + " pixels";
  } else if (bytes) {
    // Rounded up, so that a small picture does not show as 0 KB: 12000 bytes give 12.
    what += ", " + std::to_string((bytes->size() + 1023) / 1024) + " KB";
  } else {
    what += ", not base64";
  }
  return what + ")";
}

// ------------------------------------------------------------------ replies

Reply error_reply(int status, std::string text) {
  // Failures are reported in this one shape, a JSON object with an "error" text.
  return Reply::json(status, Json{{"error", std::move(text)}});
}

// Both texts go into the page unescaped, so they must be valid HTML as they are.
Reply html_page(std::string title, std::string message) {
  return Reply::html(200, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
                              "</title></head><body><h1>" + title + "</h1><p>" + message +
                              "</p></body></html>");
}

// The <cctype> functions take only values of an unsigned char or EOF; a plain char may be
// negative.
unsigned char uc(char c) { return static_cast<unsigned char>(c); }

// The form-encoded query member `name` (first of that name), undecoded beyond "+" and "%XX".
std::string query_member(std::string_view query, std::string_view name) {
  std::size_t at = 0;
  // The `<=` lets an empty last member be looked at too; the loop still ends, as `at` then becomes
  // size + 1.
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(at, end - at);
    const std::size_t eq = pair.find('=');
    // Without a "=" `eq` is npos, so the whole pair is compared as the name and the value is
    // empty. A missing member also gives an empty string, so callers cannot tell the two apart.
    if (pair.substr(0, eq) == name) {
      std::string value;
      std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // For "nonce=a%2Fb+c" the value is "a/b c". A "%" without two hex digits after it is kept
        // as it stands, and the digit check means that std::stoi cannot throw.
        if (raw[i] == '+') {
          value += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && std::isxdigit(uc(raw[i + 1])) &&
                   std::isxdigit(uc(raw[i + 2]))) {
          value += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          value += raw[i];
        }
      }
      return value;
    }
    at = end + 1;
  }
  return {};
}

// What a sign-in answers: the user and the token.
struct Users {
  // Held by each handler that reads or changes the two members below.
  std::mutex mu;
  // The e-mail of the latest sign-in. There is a single account for all clients, so a new sign-in
  // changes what /v1/me tells everyone.
  std::string email = kDefaultEmail;
  std::map<std::string, std::string> google_codes;  // one-time code -> e-mail
};

Json user_of(const std::string& email) {
  return Json{{"email", email}, {"name", kUserName}, {"plan", "local"}};
}

// Built once and kept for the life of the process, so references and pointers into it, such as the
// one find_model returns, stay valid.
const Json& model_catalogue() {
  static const Json catalogue = {
      {"models",
       Json::array({
           Json{{"id", "echo-small"},
                {"label", "Echo small"},
                {"capabilities", {{"vision", true}, {"reasoning", false}, {"stt", false}}},
                {"capabilitySource", "admin"},
                {"contextLength", 32000},
                {"isDefault", true}},
           Json{{"id", "echo-large"},
                {"label", "Echo large"},
                {"capabilities", {{"vision", true}, {"reasoning", true}, {"stt", false}}},
                {"capabilitySource", "metadata"},
                {"contextLength", 128000}},
           Json{{"id", "echo-text"},
                {"label", "Echo text only"},
                {"capabilities", {{"vision", false}, {"reasoning", false}, {"stt", false}}},
                {"capabilitySource", "probe"},
                {"contextLength", 8000}},
       })},
      // One more model the service has that cannot chat (a speech model), hence not listed.
      {"total", 4},
  };
  return catalogue;
}

// Compares JSON values, so an id that is null or not a string matches no model and gives nullptr.
const Json* find_model(const Json& id) {
  for (const Json& m : model_catalogue()["models"]) {
    if (m["id"] == id) return &m;
  }
  return nullptr;
}

// The answer to one question: what reached the back end, in markdown.
std::string answer_text(const Json& body) {
  // The answer names each kind of input only if it arrived, so a user can see from the text
  // whether pictures, context, history, résumé and job description were really sent.
  const std::string question = trim(json_string_or_empty(body, "question"));
  const std::string mode = json_string_or_empty(body, "chatMode");
  const std::string model = json_string(body, "model").value_or(kDefaultModel);
  std::vector<std::string> received;
  if (const Json* images = json_array(body, "images"); images && !images->empty()) {
    std::vector<std::string> pictures;
    for (const Json& image : *images) pictures.push_back(describe_picture(image));
    received.push_back(std::to_string(images->size()) +
                       (images->size() == 1 ? " picture: " : " pictures: ") + join(pictures, ", "));
  }
  if (const std::string context = json_string_or_empty(body, "attachmentContext");
      !context.empty()) {
    received.push_back(std::to_string(char_count(context)) + " characters of attached context");
  }
  if (const Json* history = json_array(body, "conversationHistory"); history && !history->empty()) {
    received.push_back(std::to_string(history->size()) + " earlier messages");
  }
  if (const Json* resume = json_object(body, "resumeData")) {
    received.push_back(
        "your r\xC3\xA9sum\xC3\xA9 (" +
        std::to_string(split_words(json_string_or_empty(*resume, "rawText")).size()) + " words)");
  }
  if (const std::string jd = json_string_or_empty(body, "jobDescription"); !is_blank(jd)) {
    received.push_back("the job description (" + std::to_string(split_words(jd).size()) +
                       " words)");
  }
  std::string text = "**Echo from the fake back end** (" + (mode.empty() ? "general" : mode) +
                     " mode, model " + model +
                     ")\n\nYou asked: " + (question.empty() ? std::string("(nothing)") : question) +
                     "\n\n";
  if (!received.empty()) text += "I also received " + join(received, "; ") + ".\n\n";
  text += "No AI was asked: this answer only shows what reached the back end.";
  return text;
}

Reply stream_answer(const Json& body) {
  const std::string text = answer_text(body);
  Reply reply = Reply::stream();
  // Word by word, spaced so that a short answer takes a couple of seconds and a long one no more
  // than about five: the overlay shows text arriving either way.
  std::vector<std::string> pieces;
  // Each piece after the first begins with its space ("You", " asked:"), so the chunks put
  // together give the text exactly, line breaks included. Searching from `at + 1` steps over that
  // leading space.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(' ', at + 1);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  // The gap is 5000 ms shared among the pieces, at most 40 ms each: 100 pieces would get 50 and
  // are held to 40, about 4 seconds in all, while 500 pieces get 10 ms each, about 5 seconds.
  // Above 5000 pieces the division gives 0 and there is no pause.
  const Millis gap(
      std::clamp<long>(5000 / static_cast<long>(std::max<std::size_t>(1, pieces.size())), 0, 40));
  for (const std::string& piece : pieces) {
    reply.write(sse_line(Json{{"type", "chunk"}, {"text", piece}})).pause(gap);
  }
  const std::string model = json_string(body, "model").value_or(kDefaultModel);
  // The token counts are rough figures: the size of the compact request in bytes divided by 4,
  // rounded up (10 bytes count as 3), and the number of chunks sent.
  return reply
      .write(sse_line(Json{{"type", "done"},
                           {"model", model},
                           {"usage",
                            {{"inputTokens", (dump_compact(body).size() + 3) / 4},
                             {"outputTokens", pieces.size()}}}}))
      .write(sse_done());
}

Json parse_resume(const std::string& file_name, const std::string& bytes) {
  // The bytes come from a file of unknown encoding and go back inside JSON, which has to be valid
  // UTF-8, so they are repaired before anything is counted or cut.
  const std::string text = trim(repair_utf8(bytes));
  std::string name;
  // The first line that is not blank is taken as the name; trimming also removes the "\r" of a
  // Windows line end. An empty text leaves the name empty.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    name = trim(std::string_view(text).substr(at, end - at));
    if (!name.empty()) break;
    at = end + 1;
  }
  return Json{{"parsed", true},
              {"fileName", file_name},
              {"name", name},
              {"rawText", text},
              {"wordCount", split_words(text).size()},
              {"charCount", char_count(text)},
              {"preview", first_sentences(text, 3, 200)}};
}

// Documents that need a real parser; the rest is read as text.
bool is_document(const std::string& file_name) {
  const std::string lower = to_lower_ascii(file_name);
  for (const char* ext : {".pdf", ".doc", ".docx"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

bool offers_token(const RecordedRequest& req, const std::string& token) {
  // "bearer, <token>": the token travels as the second sub-protocol offered.
  const std::string offer = req.header("sec-websocket-protocol").value_or("");
  bool bearer = false, ours = false;
  std::size_t at = 0;
  // Both items must be in the list, but their order does not matter and further ones are ignored.
  // The items are trimmed, so "bearer,dev-token" and "bearer, dev-token" count the same.
  while (at <= offer.size()) {
    std::size_t end = offer.find(',', at);
    if (end == std::string::npos) end = offer.size();
    const std::string item = trim(std::string_view(offer).substr(at, end - at));
    bearer |= item == "bearer";
    ours |= item == token;
    at = end + 1;
  }
  return bearer && ours;
}

}  // namespace

// ------------------------------------------------------------------ speech

SpeechHearing::SpeechHearing(int sample_rate)
    : frame_samples_(static_cast<std::size_t>(std::max(4, sample_rate / 4))) {}

// Takes mono 16-bit little-endian samples in portions of any size and returns the messages they
// cause. An odd last byte waits in `carry_` and an unfinished frame in `samples_`, so the result
// does not depend on how the audio was cut up: 5 bytes give two samples and leave one byte. At
// 16000 Hz a frame is 4000 samples, a quarter of a second.
std::vector<Json> SpeechHearing::hear(std::string_view pcm) {
  std::vector<Json> out;
  carry_.append(pcm);
  std::size_t at = 0;
  for (; at + 2 <= carry_.size(); at += 2) {
    samples_.push_back(static_cast<std::int16_t>(read_le(carry_, at, 2)));
    if (samples_.size() == frame_samples_) {
      // Summed as double, since the squares of a whole frame can exceed 32 bits. The root of the
      // mean is the loudness that decides between voice and silence.
      double sum = 0;
      for (std::int16_t s : samples_) sum += static_cast<double>(s) * s;
      frame(std::sqrt(sum / static_cast<double>(samples_.size())) >= kVoicedRms, out);
      samples_.clear();
    }
  }
  carry_.erase(0, at);
  return out;
}

// Ends the hearing as silence would: the words said so far become final. Samples short of a full
// frame are not judged.
std::vector<Json> SpeechHearing::finish() {
  std::vector<Json> out;
  settle(out);
  return out;
}

// Moves the script on by a quarter second. Four voiced frames say one sentence: the first three
// give growing interim texts, the fourth the final one. `speaking_` stays true across sentences,
// so speechStarted is sent once per stretch of speech and not once per sentence.
void SpeechHearing::frame(bool voiced, std::vector<Json>& out) {
  if (!voiced) {
    // The first silent frame after speech closes the utterance; further ones give only an empty
    // interim transcript.
    if (speaking_) {
      settle(out);
    } else {
      out.push_back({{"type", "transcript"}, {"transcript", ""}, {"isFinal", false}});
    }
    return;
  }
  if (!speaking_) out.push_back({{"type", "speechStarted"}});
  speaking_ = true;
  const std::vector<std::string> words = split_words(kHeardSentences[sentence_]);
  if (++frames_in_sentence_ == 4) {
    out.push_back(
        {{"type", "transcript"}, {"transcript", kHeardSentences[sentence_]}, {"isFinal", true}});
    sentence_ = (sentence_ + 1) % kHeardSentences.size();
    frames_in_sentence_ = 0;
    return;
  }
  // The share of the words rounded up, so even the first frame shows at least one. For the five
  // words of the first sentence the three frames show (5+3)/4 = 2, (10+3)/4 = 3 and (15+3)/4 = 4.
  const std::size_t shown = (frames_in_sentence_ * words.size() + 3) / 4;
  out.push_back({{"type", "transcript"},
                 {"transcript", join({words.begin(), words.begin() + shown}, " ")},
                 {"isFinal", false}});
}

// Closes a stretch of speech. A half-said sentence is made final with the words shown so far and
// its rest is never said, as the script goes on to the next sentence: two voiced frames and a
// silence give "Thanks for joining", then utteranceEnd. With nothing pending it adds no message,
// so it can be called again.
void SpeechHearing::settle(std::vector<Json>& out) {
  if (frames_in_sentence_ > 0) {
    const std::vector<std::string> words = split_words(kHeardSentences[sentence_]);
    // Must stay the same formula as in frame(), so that the final text equals the last interim
    // one.
    const std::size_t shown = (frames_in_sentence_ * words.size() + 3) / 4;
    out.push_back({{"type", "transcript"},
                   {"transcript", join({words.begin(), words.begin() + shown}, " ")},
                   {"isFinal", true}});
    sentence_ = (sentence_ + 1) % kHeardSentences.size();
    frames_in_sentence_ = 0;
  }
  if (speaking_) out.push_back({{"type", "utteranceEnd"}});
  speaking_ = false;
}

// Hears a whole clip at once and joins its final texts. With 1.5 seconds of loud sound there are
// six frames: four say the first sentence and two give "Could you walk me through a". Silence is a
// success with an empty text; for a clip that cannot be read, `ok` is false and the text holds the
// message for the user.
HeardClip hear_wav(std::string_view wav) {
  const HeardClip not_wav{false, "The audio is not a 16-bit PCM WAV file"};
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return not_wav;
  int channels = 0, rate = 0, bits = 0;
  std::string_view data;
  bool have_data = false;
  // Walks the chunks, each an id of 4 bytes, a size of 4 bytes and the contents; unknown ones are
  // skipped. The format is judged only after the loop, so the order of "fmt " and "data" does not
  // matter.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const std::string_view id = wav.substr(at, 4);
    // A size that reaches past the end is cut to what is there, which keeps the reads in range and
    // lets a file with an overlong data size still be heard.
    const std::size_t size = std::min<std::size_t>(read_le(wav, at + 4, 4), wav.size() - at - 8);
    const std::string_view body = wav.substr(at + 8, size);
    if (id == "fmt " && size >= 16) {
      const std::uint32_t format = read_le(body, 0, 2);
      // The format tag must be 1, plain PCM, or 0xFFFE, the extensible form of the header.
      if (format != 1 && format != 0xFFFE) return not_wav;
      channels = static_cast<int>(read_le(body, 2, 2));
      rate = static_cast<int>(read_le(body, 4, 4));
      bits = static_cast<int>(read_le(body, 14, 2));
    } else if (id == "data") {
      data = body;
      have_data = true;
    }
    // Chunks start at even offsets, so an odd size is followed by a padding byte.
    at += 8 + size + (size & 1);
  }
  // A rate too big for an int turns negative in the cast and is refused here as well.
  if (!have_data || channels < 1 || bits != 16 || rate < 1000) return not_wav;
  std::string mono;
  const std::size_t step = 2 * static_cast<std::size_t>(channels);
  // Keeps the first channel only: with two channels the step is 4 bytes, of which the first 2 are
  // copied. An incomplete last step is left out.
  for (std::size_t at = 0; at + step <= data.size(); at += step) mono.append(data.substr(at, 2));
  SpeechHearing hearing(rate);
  std::vector<Json> messages = hearing.hear(mono);
  for (Json& m : hearing.finish()) messages.push_back(std::move(m));
  std::vector<std::string> finals;
  for (const Json& m : messages) {
    if (json_true(m, "isFinal")) finals.push_back(json_string_or_empty(m, "transcript"));
  }
  return HeardClip{true, join(finals, " ")};
}

// ------------------------------------------------------------------ routes

void serve_try_backend(FakeBackend& backend, const TryBackendOptions& options) {
  // The routes outlive this call, so the handlers hold copies of the token and shared pointers to
  // the state, not references to locals.
  const std::string token = options.token;
  const std::string version =
      options.update_version.empty() ? std::string(APP_VERSION) : options.update_version;
  auto users = std::make_shared<Users>();
  const auto authorised = [token](const RecordedRequest& req) {
    // The whole header value has to match, including the word "Bearer" and the single space.
    return req.header("authorization") == "Bearer " + token;
  };
  const auto unauthorised = [] { return error_reply(401, "Invalid or expired token"); };
  // An authorised route whose handler takes the request's JSON object body.
  const auto on_json = [&backend, authorised, unauthorised](
                           std::string method, std::string path,
                           std::function<Reply(const Json& body)> handle) {
    // The stored handler captures its helpers by value; only on_json itself, which is used during
    // setup, refers to `backend`.
    backend.on(std::move(method), std::move(path),
               [authorised, unauthorised, handle](const RecordedRequest& req) {
                 // The token is checked before the body, so a request that lacks both gets 401 and
                 // not 400.
                 if (!authorised(req)) return unauthorised();
                 std::optional<Json> body = req.json();
                 // A GET carries no body, so an empty object takes its place and passes the check
                 // below.
                 if (req.method == "GET") body = Json::object();
                 if (!body || !body->is_object()) {
                   return error_reply(400, "The request body must be a JSON object");
                 }
                 return handle(*body);
               });
  };

  // Public routes: health, sign-in and its pages.
  backend.on("GET", "/health", Reply::json(200, Json{{"ok", true}}));
  backend.on("GET", "/v1/registration", Reply::json(200, Json{{"google", true}}));
  backend.on("GET", "/register",
             html_page("Register",
                       "This fake back end needs no account: sign in in the program "
                       "with any e-mail address and password."));
  backend.on("GET", "/topup",
             html_page("Top up", "This fake back end is free: there is no credit to buy."));
  backend.on("POST", "/v1/login", [users, token](const RecordedRequest& req) {
    const Json body = req.json().value_or(Json());
    const std::string email = trim(json_string_or_empty(body, "email"));
    // Any password will do as long as there is one. The e-mail counts as missing if it is only
    // white space.
    if (email.empty() || json_string_or_empty(body, "password").empty()) {
      return error_reply(400, "E-mail and password are required");
    }
    std::lock_guard lock(users->mu);
    users->email = email;
    Json reply = user_of(email);
    reply["token"] = token;
    return Reply::json(200, reply);
  });
  backend.on("POST", "/v1/password/forgot", [](const RecordedRequest& req) {
    if (trim(json_string_or_empty(req.json().value_or(Json()), "email")).empty()) {
      return error_reply(400, "Enter your e-mail address");
    }
    return Reply::json(200, Json{{"ok", true}});
  });
  // The browser page of Google sign-in: signs in as the default user at once and sends the
  // browser back to the program's loopback listener, which is always on 127.0.0.1.
  backend.on("GET", "/auth/google", [users](const RecordedRequest& req) {
    const std::string port_text = query_member(req.query, "port");
    const std::string nonce = query_member(req.query, "nonce");
    int port = 0;
    // The limit of five digits keeps std::stoi from overflowing. `port` stays 0 for anything else,
    // so the range check below covers bad text, "0" and "99999" alike.
    const bool digits = !port_text.empty() && port_text.size() <= 5 &&
                        std::all_of(port_text.begin(), port_text.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    if (digits) port = std::stoi(port_text);
    if (port < 1 || port > 65535 || nonce.empty()) {
      return Reply::html(400, "<!DOCTYPE html><p>This sign-in link lacks its port or nonce.</p>");
    }
    const std::string code = new_uuid_hex();
    {
      // The code is stored before the redirect is built, so it can be redeemed as soon as the
      // browser follows the link. The inner block frees the lock early.
      std::lock_guard lock(users->mu);
      users->google_codes[code] = kDefaultEmail;
    }
    // The nonce goes back as it came: the listener compares it byte for byte after decoding,
    // so it is sent encoded the way it was received (hex digits need no encoding).
    std::string nonce_query;
    // The unsigned type matters: `c >> 4` and `c & 15` must both give an index from 0 to 15. A
    // nonce "a/b" is sent as "a%2Fb".
    for (unsigned char c : nonce) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        nonce_query += static_cast<char>(c);
      } else {
        static const char* hex = "0123456789ABCDEF";
        nonce_query += '%';
        nonce_query += hex[c >> 4];
        nonce_query += hex[c & 15];
      }
    }
    return Reply::redirect(302, "http://127.0.0.1:" + std::to_string(port) +
                                    "/?nonce=" + nonce_query + "&code=" + code);
  });
  backend.on("POST", "/v1/auth/google/redeem", [users, token](const RecordedRequest& req) {
    const std::string code = json_string_or_empty(req.json().value_or(Json()), "code");
    std::lock_guard lock(users->mu);
    auto it = users->google_codes.find(code);
    if (code.empty() || it == users->google_codes.end()) {
      return error_reply(400, "This sign-in code is not valid or was used already");
    }
    users->email = it->second;
    // A code works once. It is removed under the same lock that found it, so two redeems at the
    // same time cannot both succeed; the e-mail is copied first because erasing makes `it`
    // invalid.
    users->google_codes.erase(it);
    Json reply = user_of(users->email);
    reply["token"] = token;
    return Reply::json(200, reply);
  });

  // The account and the models.
  on_json("GET", "/v1/me", [users](const Json&) {
    std::lock_guard lock(users->mu);
    return Reply::json(200, user_of(users->email));
  });
  on_json("GET", "/v1/models", [](const Json&) { return Reply::json(200, model_catalogue()); });
  on_json("POST", "/v1/models/probe", [](const Json& body) {
    // A request without a model looks up null, which matches nothing, so it gets 404 like an
    // unknown name.
    const Json* model = find_model(json_member_or_null(body, "model"));
    if (!model) return error_reply(404, "No such model");
    const Json& caps = (*model)["capabilities"];
    return Reply::json(200, Json{{"model", (*model)["id"]},
                                 {"vision", caps["vision"]},
                                 {"reasoning", caps["reasoning"]}});
  });
  on_json("POST", "/v1/ask", [](const Json& body) { return stream_answer(body); });

  // Speech.
  on_json("GET", "/v1/stt/realtime", [](const Json&) {
    return Reply::json(200, Json{{"enabled", true}, {"model", "fake-stream"}, {"language", "en"}});
  });
  on_json("POST", "/v1/transcribe", [](const Json& body) {
    const auto wav = base64_decode(json_string_or_empty(body, "audio"));
    if (!wav || wav->empty()) return error_reply(400, "No audio");
    HeardClip heard = hear_wav(*wav);
    // When the clip cannot be read, `heard.text` is the error message and not a transcript.
    if (!heard.ok) return error_reply(400, heard.text);
    return Reply::json(200, Json{{"text", heard.text},
                                 {"engine", "fake"},
                                 {"providerId", "fake-clip"},
                                 {"language", json_string(body, "language").value_or("auto")}});
  });
  // One hearing per open socket; the socket callbacks all run on the server's thread.
  auto hearings = std::make_shared<std::map<const WsSession*, SpeechHearing>>();
  WsScript speech;
  speech.protocols = {"bearer"};
  speech.accept = [token](const RecordedRequest& req) {
    // 0 accepts the socket; 401 refuses the upgrade before a session is opened.
    return offers_token(req, token) ? 0 : 401;
  };
  speech.on_open = [hearings](WsSession& s) {
    // The hearing is in place before "ready" is sent, as the client may start sending audio on
    // that message.
    hearings->emplace(&s, SpeechHearing());
    s.send_text(dump_compact(Json{{"type", "ready"}}));
  };
  speech.on_message = [hearings](WsSession& s, const WsMessage& m) {
    auto it = hearings->find(&s);
    if (it == hearings->end()) return;
    // Binary messages are audio. Among the text messages only one of type "CloseStream" has an
    // effect; the others give no reply.
    const bool closing = !m.binary && json_string_or_empty(parse_json(m.data).value_or(Json()),
                                                           "type") == "CloseStream";
    std::vector<Json> out;
    if (m.binary) out = it->second.hear(m.data);
    // The words still pending are sent as final before the socket is closed, so the client gets
    // the end of the last sentence.
    if (closing) out = it->second.finish();
    for (const Json& message : out) s.send_text(dump_compact(message));
    if (closing) s.close(1000);
  };
  // The map is keyed by the session's address, which a later session may get again; an entry left
  // behind would make emplace keep the old hearing.
  speech.on_closed = [hearings](WsSession& s, int) { hearings->erase(&s); };
  backend.on_websocket("/v1/stt/stream", std::move(speech));

  // The tools.
  on_json("POST", "/v1/fetch-url", [](const Json& body) {
    const std::string url = trim(json_string_or_empty(body, "url"));
    const std::string lower = to_lower_ascii(url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
      return error_reply(400, "Enter an http:// or https:// address");
    }
    return Reply::json(
        200, Json{{"url", url},
                  {"title", "Stand-in for " + url},
                  {"text", "This text stands in for the page at " + url +
                               ". The fake back end fetches nothing from the network; the real "
                               "service returns the page's readable text here, and the next "
                               "question carries it as context."}});
  });
  on_json("POST", "/v1/tidy", [](const Json& body) {
    const auto text = json_string(body, "text");
    if (!text || is_blank(*text)) return error_reply(400, "Nothing to tidy");
    return Reply::json(200, Json{{"tidied", tidy_text(*text)}});
  });
  on_json("POST", "/v1/summarize", [](const Json& body) {
    const std::string text = json_string_or_empty(body, "text");
    if (is_blank(text)) return error_reply(400, "Paste a job description first");
    return Reply::json(200, Json{{"summary", "In short: " + first_sentences(text, 2, 280)}});
  });
  on_json("POST", "/v1/resume/parse", [](const Json& body) {
    const std::string file_name = json_string_or_empty(body, "fileName");
    const auto bytes = base64_decode(json_string_or_empty(body, "data"));
    // Checked before the file type, so an empty .pdf gets 400 and not 422.
    if (!bytes || bytes->empty()) return error_reply(400, "No file data provided");
    if (is_document(file_name)) {
      return error_reply(422,
                         "The fake back end reads text files only: save the document as .txt or "
                         ".md to try it");
    }
    return Reply::json(200, parse_resume(file_name, *bytes));
  });
  on_json("POST", "/v1/resume/enhance", [](const Json& body) {
    const std::string text = json_string_or_empty(body, "rawText");
    if (is_blank(text)) return error_reply(400, "Upload a r\xC3\xA9sum\xC3\xA9 first");
    return Reply::json(
        200, Json{{"enhanced", "Summary: " + first_sentences(text, 2, 280) + " (" +
                                   std::to_string(split_words(text).size()) + " words in all)"}});
  });

  // Updates: the manifest, and the one published file.
  Json manifest = {{"version", version}, {"notes", ""}, {"artifacts", Json::array()}};
  if (!options.update_file.empty()) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The form with an error code returns false for a path that cannot be examined, so each such
    // case ends in the one message below. The exception leaves serve_try_backend with the routes
    // above already registered.
    if (!fs::is_regular_file(options.update_file, ec)) {
      throw std::runtime_error("update file: cannot read " + options.update_file);
    }
    // Read once: the checksum and the download use the same bytes, so they agree even if the file
    // changes while the server runs.
    const std::string bytes = read_file(options.update_file);
    // Only the last part of the path is published, in the URL and in the notes, not the directory
    // it lies in.
    const std::string file = fs::path(options.update_file).filename().string();
    std::string ext = fs::path(file).extension().string();
    // The extension comes with its dot, which the manifest leaves out: "app.tar.gz" gives "gz".
    if (!ext.empty()) ext.erase(0, 1);
    manifest["notes"] = "Published by the fake back end from " + file + ".";
    manifest["artifacts"].push_back(Json{{"os", "linux"},
                                         {"arch", "x64"},
                                         {"ext", ext},
                                         {"kind", "installer"},
                                         {"file", file},
                                         {"url", backend.base_url() + "/downloads/" + file},
                                         {"sha256", sha256_hex(bytes)},
                                         {"version", version}});
    backend.on("GET", "/downloads/" + file, Reply::text(200, bytes, "application/octet-stream"));
  }
  // Registered last, because the reply is built from the manifest as it stands at this point.
  backend.on("GET", "/downloads/latest.json", Reply::json(200, manifest));
}

}  // namespace vantrelo::testing
