/*
 * Maps the two audio sources to names and back; parse_audio_source unwraps an object's "source"
 * and leaves the comparison to speech_source_name, so both channels share one rule and one
 * fallback.
 */
#include "audio/audio_source.hpp"

namespace vantrelo {

std::string_view audio_source_name(AudioSource source) {
  return source == AudioSource::Mic ? "mic" : "system";
}

AudioSource speech_source_name(const Json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == "mic" ? AudioSource::Mic
                                                                           : AudioSource::System;
}

AudioSource parse_audio_source(const Json& value) {
  if (value.is_string()) return speech_source_name(value);
  if (const Json* source = json_member(value, "source")) return speech_source_name(*source);
  return AudioSource::System;
}

}  // namespace vantrelo
