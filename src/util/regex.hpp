#pragma once
// PCRE2 with UTF and UCP, compiled once per pattern object. `$` matches only at the very end
// unless the pattern asks otherwise (DOLLAR_ENDONLY), unlike PCRE's default.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelo {

struct RegexMatch {
  std::size_t start = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  // Groups as [start, end) byte offsets; unset groups are nullopt.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
  std::string_view group(std::string_view subject, std::size_t i) const;
};

class Regex {
 public:
  enum Flags : unsigned {
    kNone = 0,
    kCaseless = 1,
    kMultiline = 2,
    kDotAll = 4,
    kDollarNewline = 8
  };
  // Aborts on a bad pattern: patterns are program constants.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool search(std::string_view subject) const;
  bool full_match(std::string_view subject) const;  // anchored at both ends
  std::optional<RegexMatch> find(std::string_view subject, std::size_t offset = 0) const;
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every match with what `fn` returns for it.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const RegexMatch&)>& fn) const;
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  // With `utf8_checked` the subject is known to be valid UTF-8 and `offset` to be a character
  // boundary, so PCRE2 skips its own check.
  std::optional<RegexMatch> find_in(std::string_view subject, std::size_t offset,
                                    bool utf8_checked) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrelo
