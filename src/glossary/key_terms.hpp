#pragma once
// Key terms (names, products, technologies, acronyms) drawn from the user's own material, sent
// to the speech service to bias recognition.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/regex.hpp"

namespace vantrelo {

class ConfigStore;

inline constexpr std::size_t KEY_TERM_MAX_CHARS = 40;
inline constexpr std::size_t KEY_TERM_BUDGET = 400;
inline constexpr std::size_t KEY_TERM_MAX_COUNT = 50;

// The five candidate finders, compiled once per process on first use.
const std::array<const Regex*, 5>& init_key_term_patterns();

// The text the terms are drawn from: the résumé ("resumeData": a string as it is; an object's
// string "aiSummary" and "rawText" joined by "\n"; anything else empty), the job description,
// the custom instructions, the extra and the additional info, joined by "\n".
std::string key_term_text(const Json& resume_data, std::string_view job_description,
                          std::string_view custom_instructions, std::string_view extra_info,
                          std::string_view additional_info);

// The terms of `text`, in the order accepted: at most 50, each at most 40 characters, the sum of
// (characters + 2) at most 400.
std::vector<std::string> key_terms_from_text(std::string_view text);

// The terms of the current settings. Never fails.
std::vector<std::string> extract_key_terms(const ConfigStore& config);

}  // namespace vantrelo
