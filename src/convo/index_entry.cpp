#include "convo/index_entry.hpp"

#include "util/text.hpp"

namespace vantrelo {

namespace {

// Own copies of an entry's text and members, for entries made from a JSON value.
struct HeldEntry {
  std::string text, id, sort_key;
};

IndexEntry::Count count_of(const Json& summary) {
  const Json* count = json_member(summary, "messageCount");
  if (!count || !count->is_number()) return IndexEntry::Count::kNone;
  auto n = as_int(*count);
  return n && *n >= 1 ? IndexEntry::Count::kPositive : IndexEntry::Count::kOther;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How deep the quick reading follows arrays and objects; deeper entries go to the parser.
constexpr std::size_t kQuickDepth = 32;

}  // namespace

IndexEntry::IndexEntry(const Json& summary) {
  auto held = std::make_shared<HeldEntry>();
  held->text = dump_compact(summary);
  const Json* id = json_member(summary, "id");
  id_is_string_ = id && id->is_string();
  if (id_is_string_) held->id = id->get<std::string>();
  const Json* stamp = json_member(summary, "updatedAt");
  if (stamp && stamp->is_string()) held->sort_key = stamp->get<std::string>();
  count_ = count_of(summary);
  text_ = held->text;
  id_ = held->id;
  sort_key_ = held->sort_key;
  owner_ = std::move(held);
}

Json IndexEntry::summary() const {
  // The text was written from a value or checked when read, so it parses.
  return parse_json(text_, kMaxStoredJsonDepth).value_or(Json());
}

std::optional<std::string_view> IndexEntry::id() const {
  if (!id_is_string_) return std::nullopt;
  return id_;
}

std::string index_text(const SummaryList& list) {
  std::size_t size = 2;
  for (const IndexEntry& e : list) size += e.text().size() + 1;
  std::string text;
  text.reserve(size);
  text += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) text += ',';
    text += list[i].text();
  }
  text += ']';
  return text;
}

// Reads the index's array in one pass without building values. It takes quickly only what it
// is sure the JSON parser accepts (strings without escapes or control characters and with valid
// UTF-8, integers of up to 18 digits, the three words, shallow nesting); an entry with anything
// else is cut out and given to the parser, and text that is not an array of entries at all is
// parsed whole, so the verdict and the values are always the parser's.
class IndexTextReader {
 public:
  explicit IndexTextReader(std::string text)
      : owner_(std::make_shared<const std::string>(std::move(text))), s_(*owner_) {}

  std::optional<SummaryList> read() {
    SummaryList list;
    // Enough for the store's own entries (never under 128 bytes), so the list is not moved
    // while it grows; what is not used is never touched.
    list.reserve(s_.size() / 128 + 1);
    skip_space();
    if (!take('[')) return read_parsed();
    skip_space();
    if (take(']')) return finish(std::move(list));
    for (;;) {
      const std::size_t start = pos_;
      IndexEntry entry;
      if (quick_entry(entry)) {
        entry.text_ = s_.substr(start, pos_ - start);
        entry.owner_ = owner_;
        list.push_back(std::move(entry));
      } else {
        pos_ = start;
        if (!skip_value() || !parsed_entry(s_.substr(start, pos_ - start), list))
          return read_parsed();
      }
      skip_space();
      if (take(',')) {
        skip_space();
        continue;
      }
      if (take(']')) return finish(std::move(list));
      return read_parsed();
    }
  }

 private:
  std::optional<SummaryList> finish(SummaryList list) {
    skip_space();
    if (pos_ != s_.size()) return read_parsed();
    return list;
  }

  // The parser's reading of the whole text.
  std::optional<SummaryList> read_parsed() const {
    auto value = parse_json(s_, kMaxStoredJsonDepth);
    if (!value || !value->is_array()) return std::nullopt;
    SummaryList list;
    list.reserve(value->size());
    for (const Json& summary : *value) list.emplace_back(summary);
    return list;
  }

  // The parser's reading of one entry (one level below the array).
  static bool parsed_entry(std::string_view text, SummaryList& list) {
    auto value = parse_json(text, kMaxStoredJsonDepth - 1);
    if (!value) return false;
    list.emplace_back(*value);
    return true;
  }

  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  void skip_space() {
    while (pos_ < s_.size() && is_json_space(s_[pos_])) ++pos_;
  }

  // A string at pos_ without escapes or control characters, in valid UTF-8; its content in `out`.
  bool quick_string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = pos_;
    bool high = false;
    for (; pos_ < s_.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out = s_.substr(start, pos_ - start);
        ++pos_;
        return !high || is_valid_utf8(out);
      }
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) high = true;
    }
    return false;
  }

  // An integer at pos_ of up to 18 digits, without fraction or exponent; whether it is 1 or more
  // in `positive`.
  bool quick_integer(bool& positive) {
    const bool negative = take('-');
    const std::size_t digits = pos_;
    if (at('0')) {
      ++pos_;
    } else {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const std::size_t n = pos_ - digits;
    if (n == 0 || n > 18) return false;
    if (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')) return false;
    }
    positive = !negative && s_[digits] != '0';
    return true;
  }

  bool quick_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool quick_value(std::size_t depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '"': {
        std::string_view ignored;
        return quick_string(ignored);
      }
      case '{':
        return quick_members(depth, nullptr);
      case '[':
        return quick_elements(depth);
      case 't':
        return quick_word("true");
      case 'f':
        return quick_word("false");
      case 'n':
        return quick_word("null");
      default: {
        bool ignored;
        return quick_integer(ignored);
      }
    }
  }

  bool quick_elements(std::size_t depth) {
    if (depth >= kQuickDepth || !take('[')) return false;
    skip_space();
    if (take(']')) return true;
    for (;;) {
      if (!quick_value(depth + 1)) return false;
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  // An object; with `entry`, its "id", "updatedAt" and "messageCount" are read out (the last of
  // a repeated member counts, as in the parser).
  bool quick_members(std::size_t depth, IndexEntry* entry) {
    if (depth >= kQuickDepth || !take('{')) return false;
    skip_space();
    if (take('}')) return true;
    for (;;) {
      std::string_view key;
      if (!quick_string(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (entry && (key == "id" || key == "updatedAt")) {
        std::string_view text;
        const bool is_string = at('"');
        if (is_string ? !quick_string(text) : !quick_value(depth + 1)) return false;
        if (key == "id") {
          entry->id_is_string_ = is_string;
          entry->id_ = text;
        } else {
          entry->sort_key_ = text;
        }
      } else if (entry && key == "messageCount") {
        const char c = pos_ < s_.size() ? s_[pos_] : '\0';
        if (c == '-' || (c >= '0' && c <= '9')) {
          bool positive = false;
          if (!quick_integer(positive)) return false;
          entry->count_ = positive ? IndexEntry::Count::kPositive : IndexEntry::Count::kOther;
        } else {
          if (!quick_value(depth + 1)) return false;
          entry->count_ = IndexEntry::Count::kNone;
        }
      } else if (!quick_value(depth + 1)) {
        return false;
      }
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return false;
      skip_space();
    }
  }

  bool quick_entry(IndexEntry& entry) {
    if (at('{')) return quick_members(1, &entry);
    return quick_value(1);
  }

  // Moves past the value at pos_ without judging it, to cut it out for the parser: strings are
  // skipped with their escapes, brackets counted. False when the text ends first.
  bool skip_value() {
    std::size_t depth = 0;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        for (++pos_; pos_ < s_.size() && s_[pos_] != '"'; ++pos_) {
          if (s_[pos_] == '\\') ++pos_;
        }
        if (pos_ >= s_.size()) return false;
        ++pos_;
      } else if (c == '[' || c == '{') {
        ++depth;
        ++pos_;
      } else if (c == ']' || c == '}') {
        if (depth == 0) return true;
        ++pos_;
        --depth;
      } else if (depth == 0 && (c == ',' || is_json_space(c))) {
        return true;
      } else {
        ++pos_;
      }
      if (depth == 0 && (c == '"' || c == ']' || c == '}')) return true;
    }
    return depth == 0 && pos_ > 0;
  }

  std::shared_ptr<const std::string> owner_;
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::optional<SummaryList> read_index_text(std::string text) {
  return IndexTextReader(std::move(text)).read();
}

}  // namespace vantrelo
