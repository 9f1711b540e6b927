/*
 * Turns the text of a question into a short one-line title. Image markup is taken out first and
 * its alt texts set aside; then the lines are tried in order until one still has text once its
 * markers are stripped. The alt texts and the fixed title serve only when no line does.
 */
#include "convo/title.hpp"

#include <vector>

#include "convo/records.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace vantrelo {

namespace {

const Regex& image_markup() {
  static const Regex re(R"(!\[([^\]]*)\]\([^)]*\))");
  return re;
}

std::string remove_double_asterisks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Only pairs go, so "***a***" becomes "*a*".
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      i += 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = next_char(text, i);
    if (is_white_space(c)) {
      // A space is owed only once there is output and is written only before the next character,
      // so white space at either end vanishes.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string strip_title_lead(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    char32_t c = next_char(text, next);
    // `i` moves only past accepted characters, so the one that ends the run is kept whole: "> ##
    // Plan" gives "Plan".
    if (c != '#' && c != '>' && !is_white_space(c)) break;
    i = next;
  }
  return std::string(text.substr(i));
}

std::string remove_backticks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '`') out += c;
  }
  return out;
}

std::string derive_conversation_title(std::string_view text) {
  std::vector<std::string> alt_texts;
  std::string remaining = image_markup().replace_all(text, [&](const RegexMatch& m) {
    std::string alt = trim(m.group(text, 1));
    if (!alt.empty()) alt_texts.push_back(std::move(alt));
    return std::string();
  });

  std::string candidate;
  std::string_view rest = remaining;
  for (;;) {
    std::size_t lf = rest.find('\n');
    std::string_view piece = rest.substr(0, lf);
    // Asterisks go before the lead, so that "**# Hi**" becomes "# Hi" and then "Hi".
    std::string line = trim(strip_title_lead(remove_backticks(remove_double_asterisks(piece))));
    if (!line.empty()) {
      candidate = std::move(line);
      break;
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (candidate.empty()) {
    candidate = alt_texts.empty() ? std::string(kNewChatTitle) : "Image: " + alt_texts.front();
  }

  std::string title = collapse_white_space(candidate);
  // A title of 61 characters keeps 57 and gains the one-character ellipsis.
  if (char_count(title) > kMaxDerivedTitleChars) {
    title = cut_chars(title, kMaxDerivedTitleChars - 3) + "\u2026";
  }
  if (title.empty()) return std::string(kNewChatTitle);
  return title;
}

}  // namespace vantrelo
