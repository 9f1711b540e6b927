/*
 * Runs one table of JSON values through parse_audio_source and speech_source_name, which agree on
 * every row but one: an object whose source is exactly "mic" is Mic to the first and System to the
 * second.
 */
#include "audio/audio_source.hpp"

#include <gtest/gtest.h>

namespace vantrelo {
namespace {

TEST(AudioSource, ParsedExactly) {
  struct Case {
    Json value;
    AudioSource loopback;  // parse_audio_source
    AudioSource speech;    // speech_source_name
  } cases[] = {
      {"mic", AudioSource::Mic, AudioSource::Mic},
      {{{"source", "mic"}}, AudioSource::Mic, AudioSource::System},
      {{{"source", "MIC"}}, AudioSource::System, AudioSource::System},
      {{{"source", 1}}, AudioSource::System, AudioSource::System},
      {Json::object(), AudioSource::System, AudioSource::System},
      {nullptr, AudioSource::System, AudioSource::System},
      {"desktop", AudioSource::System, AudioSource::System},
      {"Mic", AudioSource::System, AudioSource::System},
      {" mic", AudioSource::System, AudioSource::System},
      {"system", AudioSource::System, AudioSource::System},
      {3, AudioSource::System, AudioSource::System},
      {Json::array({"mic"}), AudioSource::System, AudioSource::System},
  };
  // Matching is exact, so "MIC", "Mic" and " mic" all give System, and so do null, a number and an
  // array; no row expects an error.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_audio_source(c.value), c.loopback) << c.value.dump();
    EXPECT_EQ(speech_source_name(c.value), c.speech) << c.value.dump();
  }
  EXPECT_EQ(audio_source_name(AudioSource::Mic), "mic");
  EXPECT_EQ(audio_source_name(AudioSource::System), "system");
}

}  // namespace
}  // namespace vantrelo
