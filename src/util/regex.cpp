#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include "util/text.hpp"

namespace vantrelo {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  unsigned groups = 0;
};

std::string_view RegexMatch::group(std::string_view subject, std::size_t i) const {
  if (i >= groups.size() || !groups[i]) return {};
  return subject.substr(groups[i]->first, groups[i]->second - groups[i]->first);
}

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (!(flags & kDollarNewline)) options |= PCRE2_DOLLAR_ENDONLY;
  if (flags & kCaseless) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &err, &offset, nullptr);
  if (!impl_->code) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    std::fprintf(stderr, "[regex] bad pattern at %zu: %s\n", static_cast<std::size_t>(offset),
                 reinterpret_cast<char*>(msg));
    std::abort();
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // a no-op where JIT is missing
  uint32_t count = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  impl_->groups = count;
}

Regex::~Regex() {
  if (impl_ && impl_->code) pcre2_code_free(impl_->code);
}

namespace {

// The defaults (32 KiB of JIT stack, 20 MiB of interpreter heap) fail deep backtracking on
// large subjects, which would read as "no match"; such a match is retried with room to spare.
struct RoomyContext {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(64 * 1024, 256 * 1024 * 1024, nullptr);
  RoomyContext() {
    pcre2_set_heap_limit(context, 1024 * 1024);  // KiB
    if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~RoomyContext() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
};

int run_match(const pcre2_code* code, std::string_view subject, std::size_t offset,
              uint32_t options, pcre2_match_data* md) {
  auto run = [&](pcre2_match_context* ctx) {
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                       options, md, ctx);
  };
  int rc = run(nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_HEAPLIMIT) {
    thread_local RoomyContext roomy;
    rc = run(roomy.context);
  }
  return rc;
}

struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
  pcre2_match_data* md;
};
}  // namespace

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t offset) const {
  // Subjects come from users: invalid UTF-8 must not be an error path that skips checks, so
  // the caller's text is matched as is and a UTF error counts as "no match".
  return find_in(subject, offset, false);
}

std::optional<RegexMatch> Regex::find_in(std::string_view subject, std::size_t offset,
                                         bool utf8_checked) const {
  if (offset > subject.size()) return std::nullopt;
  MatchData data(impl_->code);
  int rc = run_match(impl_->code, subject, offset, utf8_checked ? PCRE2_NO_UTF_CHECK : 0, data.md);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
  RegexMatch m;
  m.start = ov[0];
  m.end = ov[1];
  m.groups.resize(impl_->groups + 1);
  for (unsigned i = 0; i <= impl_->groups; ++i) {
    if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
      m.groups[i] = std::make_pair(static_cast<std::size_t>(ov[2 * i]),
                                   static_cast<std::size_t>(ov[2 * i + 1]));
  }
  return m;
}

bool Regex::search(std::string_view subject) const { return find(subject).has_value(); }

bool Regex::full_match(std::string_view subject) const {
  MatchData data(impl_->code);
  int rc = run_match(impl_->code, subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, data.md);
  return rc >= 0;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  // PCRE2 would check the rest of the text on every match, which is quadratic in the number
  // of matches: check it once here. Every later offset is a character boundary.
  if (!is_valid_utf8(subject)) return out;
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    auto m = find_in(subject, offset, true);
    if (!m) break;
    out.push_back(*m);
    if (m->end == m->start) {
      // Step over one whole character after an empty match.
      if (m->end >= subject.size()) break;
      offset = m->end + 1;
      while (offset < subject.size() &&
             (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80)
        ++offset;
    } else {
      offset = m->end;
    }
  }
  return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& fn) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& m : find_all(subject)) {
    out.append(subject.substr(last, m.start - last));
    out.append(fn(m));
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](const RegexMatch&) { return std::string(replacement); });
}

}  // namespace vantrelo
