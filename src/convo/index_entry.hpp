#pragma once
// One conversation's entry in the index: its summary as the compact JSON text it has in
// "index.json", with the members the store sorts, finds and sweeps by read out once. Writing the
// index joins these texts and reading it splits the file's array into them, so neither builds a
// JSON value for each conversation; a summary is parsed only when it is handed out.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vantrelo {

class IndexEntry {
 public:
  // What the entry's "messageCount" says.
  enum class Count : std::uint8_t {
    kNone,      // missing or not a number: says nothing about the record
    kPositive,  // an integer of 1 or more
    kOther,     // any other number (0, negative, fractional, too large)
  };

  // The entry of a summary (any JSON value; the store's own are objects).
  explicit IndexEntry(const Json& summary);

  // The summary's compact JSON text, as "index.json" holds it.
  std::string_view text() const { return text_; }
  Json summary() const;
  // The "id" member when it is a string.
  std::optional<std::string_view> id() const;
  bool has_id(std::string_view id) const { return id_is_string_ && id_ == id; }
  // "updatedAt" when it is a string, else empty: the index is newest first by it.
  std::string_view sort_key() const { return sort_key_; }
  Count count() const { return count_; }

 private:
  friend class IndexTextReader;
  IndexEntry() = default;

  std::shared_ptr<const void> owner_;  // holds the bytes the views below point into
  std::string_view text_, id_, sort_key_;
  bool id_is_string_ = false;
  Count count_ = Count::kNone;
};

using SummaryList = std::vector<IndexEntry>;

// The text of "index.json" for the list: a JSON array of the entries' texts.
std::string index_text(const SummaryList& list);
// The entries of the text of "index.json", or none when it is not JSON (as parse_json judges it,
// nesting limit included) or not an array.
std::optional<SummaryList> read_index_text(std::string text);

}  // namespace vantrelo
