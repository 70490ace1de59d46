#include "bridge/glob_match.h"

#include <cstdint>
#include <vector>

#include "config/wildcard_pattern.h"

namespace corvanta::bridge {

namespace {

// Memoised on (pattern position, text position), so a pattern with many stars against a long
// address stays polynomial.
class Matcher {
 public:
  Matcher(std::string_view pattern, std::string_view text)
      : m_pattern(pattern),
        m_text(text),
        m_memo((pattern.size() + 1) * (text.size() + 1), kUnknown) {}

  bool match(std::size_t p, std::size_t t) {
    auto& memo = m_memo[p * (m_text.size() + 1) + t];
    if (memo == kUnknown) memo = compute(p, t) ? kYes : kNo;
    return memo == kYes;
  }

 private:
  static constexpr std::uint8_t kUnknown = 0, kNo = 1, kYes = 2;

  bool compute(std::size_t p, std::size_t t) {
    if (p == m_pattern.size()) return t == m_text.size();
    const char c = m_pattern[p];
    if (c == '*' && p + 1 < m_pattern.size() && m_pattern[p + 1] == '*') {
      // `**` stands alone between separators (the pattern was checked).
      if (p + 2 == m_pattern.size()) return true;
      // "**/rest": rest at this component or at the start of any later one.
      if (match(p + 3, t)) return true;
      for (std::size_t i = t; i < m_text.size(); ++i)
        if (m_text[i] == '/' && match(p + 3, i + 1)) return true;
      return false;
    }
    if (c == '*') {
      for (std::size_t i = t;; ++i) {
        if (match(p + 1, i)) return true;
        if (i == m_text.size() || m_text[i] == '/') return false;
      }
    }
    if (t == m_text.size()) return false;
    const char x = m_text[t];
    if (c == '?') return x != '/' && match(p + 1, t + 1);
    if (c == '[') {
      std::size_t j = p + 1;
      const bool negated = j < m_pattern.size() && m_pattern[j] == '!';
      if (negated) ++j;
      bool found = false;
      bool first = true;
      for (; j < m_pattern.size() && (first || m_pattern[j] != ']'); first = false) {
        if (j + 2 < m_pattern.size() && m_pattern[j + 1] == '-' && m_pattern[j + 2] != ']') {
          if (m_pattern[j] <= x && x <= m_pattern[j + 2]) found = true;
          j += 3;
        } else {
          if (m_pattern[j] == x) found = true;
          ++j;
        }
      }
      if (x == '/' || found == negated) return false;
      return match(j + 1, t + 1);
    }
    return c == x && match(p + 1, t + 1);
  }

  std::string_view m_pattern;
  std::string_view m_text;
  std::vector<std::uint8_t> m_memo;
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Labels and addresses longer than this are not legitimate; refusing them bounds the memo.
  constexpr std::size_t kMaxText = 64 * 1024;
  if (text.size() > kMaxText || !check_wildcard_pattern(pattern)) return false;
  return Matcher(pattern, text).match(0, 0);
}

}  // namespace corvanta::bridge
