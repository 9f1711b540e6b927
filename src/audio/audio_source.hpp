#pragma once
// The two audio sources of capture and speech: "system" (the monitor of the default output,
// the other side of a call) and "mic" (the default input, the user).
#include <string_view>

#include "util/json.hpp"

namespace vantrelo {

enum class AudioSource { System, Mic };

// "system" or "mic".
std::string_view audio_source_name(AudioSource source);

// A loopback channel's argument: "mic" for the string "mic" or an object whose "source" is the
// string "mic"; "system" for anything else (exact, case-sensitive).
AudioSource parse_audio_source(const Json& value);

// A speech channel's argument: "mic" only for the JSON string "mic", else "system".
AudioSource speech_source_name(const Json& value);

}  // namespace vantrelo
