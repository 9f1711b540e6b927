#pragma once
// The answers the crash writer streams: always the same words, so that what a kill left of one
// can be told from a torn or mixed-up text.
#include <string>

namespace vantrelo::testing {

inline constexpr int kAnswerWords = 24;

inline std::string answer_word(int k) { return "w" + std::to_string(k) + " "; }

inline std::string whole_answer() {
  std::string text;
  for (int k = 0; k < kAnswerWords; ++k) text += answer_word(k);
  return text;
}

}  // namespace vantrelo::testing
