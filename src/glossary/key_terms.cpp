/*
 * Picks likely names and technical terms out of free text by their spelling alone: capitals,
 * digits and inner marks. The settings are joined into one text, five patterns run over it one
 * after the other, and their matches form one candidate list that is then cleaned, filtered and
 * cut to the limits in a single pass. The order of that list decides the outcome, because earlier
 * candidates use up the budget and accepted phrases shut out their own words.
 */
#include "glossary/key_terms.hpp"

#include <glib.h>

#include <algorithm>
#include <set>

#include "config/config_store.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

constexpr std::array<std::string_view, 91> KEY_TERM_STOP_WORDS = {
    "the",        "a",           "an",
    "this",       "that",        "these",
    "those",      "we",          "our",
    "i",          "my",          "he",
    "she",        "they",        "it",
    "in",         "on",          "at",
    "for",        "and",         "but",
    "or",         "to",          "of",
    "with",       "as",          "by",
    "from",       "when",        "while",
    "if",         "so",          "their",
    "your",       "his",         "her",
    "its",        "not",         "is",
    "are",        "was",         "were",
    "will",       "would",       "can",
    "could",      "should",      "may",
    "might",      "also",        "you",
    "me",         "experience",  "experienced",
    "skills",     "summary",     "work",
    "working",    "team",        "project",
    "projects",   "responsible", "responsibilities",
    "developed",  "managed",     "built",
    "led",        "role",        "company",
    "strong",     "years",       "year",
    "including",  "using",       "used",
    "various",    "other",       "about",
    "please",     "note",        "must",
    "previously", "hiring",      "looking",
    "required",   "expertise",   "knowledge",
    "ability",    "proven",      "familiar",
    "preferred"};

bool is_stop_word(std::string_view word) {
  return std::find(KEY_TERM_STOP_WORDS.begin(), KEY_TERM_STOP_WORDS.end(), word) !=
         KEY_TERM_STOP_WORDS.end();
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Runs of Unicode white space become one space; none at either end.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = next_char(s, i);
    if (is_white_space(c)) {
      // White space is only noted here and written before the next visible character, so a
      // trailing run leaves nothing; a leading run is dropped because `out` is still empty.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

// Non-ASCII bytes never count as kept characters, so trimming byte-wise stops on a character
// boundary.
std::string clean_candidate(std::string_view candidate) {
  std::string s = collapse_white_space(candidate);
  std::size_t begin = 0;
  while (begin < s.size() && !is_ascii_alnum(s[begin])) ++begin;
  std::size_t end = s.size();
  // These three marks may end a term, so "C++" stays whole, while at the start only a letter or
  // digit is kept.
  auto keep_at_end = [](char c) { return is_ascii_alnum(c) || c == '.' || c == '+' || c == '#'; };
  while (end > begin && !keep_at_end(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::vector<std::string> split_words(const std::string& term) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (true) {
    std::size_t space = term.find(' ', start);
    // Without a further space, `space` is npos and substr() cuts the huge count to the rest of the
    // term. This relies on single spaces: two in a row would give an empty word.
    words.push_back(term.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return words;
}

}  // namespace

// The order is part of the result: phrases come first so that their words are known before the
// single-word patterns deliver them. In turn they find, for example, "Machine Learning", "SQL",
// "Node.js" or "MP3", "JavaScript" and "Berlin". The patterns are function statics, so the
// pointers stay valid after the return.
const std::array<const Regex*, 5>& init_key_term_patterns() {
  static const Regex phrases(R"(\b[A-Z][A-Za-z0-9+#]*(?:\s+[A-Z][A-Za-z0-9+#]*){1,3}\b)");
  static const Regex acronyms(R"(\b[A-Z]{2,6}\b)");
  static const Regex marked(R"(\b[A-Za-z][A-Za-z0-9]*(?:[.+#][A-Za-z0-9+#]+|-?\d[A-Za-z0-9]*))");
  static const Regex inner_capitals(R"(\b[A-Z][a-z]+(?:[A-Z][a-z0-9]*)+\b)");
  static const Regex capitalised(R"(\b[A-Z][a-z]{2,}\b)");
  static const std::array<const Regex*, 5> patterns = {&phrases, &acronyms, &marked,
                                                       &inner_capitals, &capitalised};
  return patterns;
}

std::string key_term_text(const Json& resume_data, std::string_view job_description,
                          std::string_view custom_instructions, std::string_view extra_info,
                          std::string_view additional_info) {
  std::string resume;
  if (resume_data.is_string()) {
    resume = resume_data.get<std::string>();
  } else if (resume_data.is_object()) {
    std::optional<std::string> summary = json_string(resume_data, "aiSummary");
    std::optional<std::string> raw = json_string(resume_data, "rawText");
    if (summary && raw) {
      resume = *summary + "\n" + *raw;
    } else {
      resume = summary ? *summary : raw.value_or("");
    }
  }
  std::string text = resume;
  for (std::string_view part :
       {job_description, custom_instructions, extra_info, additional_info}) {
    text.push_back('\n');
    text.append(part);
  }
  return text;
}

std::vector<std::string> key_terms_from_text(std::string_view text) {
  std::vector<std::string> result;
  if (is_blank(text)) return result;

  std::vector<std::string> candidates;
  // Candidates are grouped by pattern before position: a phrase at the very end of the text still
  // comes before the first acronym, and takes its share of the budget first.
  for (const Regex* pattern : init_key_term_patterns()) {
    for (const RegexMatch& m : pattern->find_all(text)) {
      candidates.emplace_back(text.substr(m.start, m.end - m.start));
    }
  }

  std::set<std::string> accepted_keys;
  std::set<std::string> phrase_words;
  std::size_t total = 0;
  for (const std::string& candidate : candidates) {
    std::string term = clean_candidate(candidate);
    if (term.empty()) continue;
    std::vector<std::string> words = split_words(term);
    // Only one leading stop word goes: "The Data Platform" becomes "Data Platform", and "The
    // Kubernetes" becomes a single word, which the checks below then treat as one.
    if (words.size() >= 2 && is_stop_word(unicode_lower(words.front()))) {
      words.erase(words.begin());
      term.clear();
      for (const std::string& w : words) {
        if (!term.empty()) term.push_back(' ');
        term += w;
      }
    }
    const std::size_t chars = char_count(term);
    if (term.empty() || chars > KEY_TERM_MAX_CHARS) continue;
    std::string key = unicode_lower(term);
    if (words.size() == 1 && (is_stop_word(key) || phrase_words.count(key))) continue;
    if (accepted_keys.count(key)) continue;
    // Skipped, not stopped, since a shorter term may still fit: at a total of 385, a term of 14
    // characters would give 401 and is passed over, while one of 13 gives exactly 400.
    if (total + chars + 2 > KEY_TERM_BUDGET) continue;
    accepted_keys.insert(key);
    // Done only for an accepted phrase: after "Machine Learning" neither "Machine" nor "Learning"
    // gets in alone, but the words of a phrase dropped for its length or the budget still can.
    if (words.size() >= 2) {
      for (const std::string& w : words) phrase_words.insert(unicode_lower(w));
    }
    result.push_back(term);
    total += chars + 2;
    if (result.size() == KEY_TERM_MAX_COUNT) break;
  }
  return result;
}

std::vector<std::string> extract_key_terms(const ConfigStore& config) {
  return key_terms_from_text(key_term_text(
      get_config_value(config, "resumeData"), get_config_string(config, "jobDescription"),
      get_config_string(config, "customInstructions"), get_config_string(config, "extraInfo"),
      get_config_string(config, "additionalInfo")));
}

}  // namespace vantrelo
