/*
 * Parses, prints and orders semantic versions. Parsing moves a Reader once from left to right over
 * the text, through three numbers, an optional pre-release part and an optional build part, and
 * anything left over is an error. Ordering compares the numbers first, then the pre-release
 * identifiers, then the build identifiers, and uses the same identifier rules for both lists.
 */
#include "base/semantic_version.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "base/try.h"

namespace corvanta {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not a number, although all_of alone would accept it.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// A character as an error message shows it; control and non-ASCII bytes as escapes so that a
// hostile manifest cannot smuggle raw bytes into a page's error text.
std::string describe_char(char c) {
  auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", byte);
}

// Pre-release identifiers forbid leading zeros on numbers and may be followed by build
// metadata; build identifiers allow leading zeros and end the text.
enum class IdentifierRules { PreRelease, Build };

// A cursor over text that it only borrows, so the text must outlive it. peek and advance do not
// check the end; callers test at_end first. After an error the position is wherever reading
// stopped, and the Reader is not used further.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  bool at_end() const { return m_pos == m_text.size(); }
  char peek() const { return m_text[m_pos]; }
  void advance() { ++m_pos; }

  Result<std::uint64_t> number(std::string_view what) {
    if (at_end())
      return fail(Error::Kind::InvalidInput,
                  fmt::format("unexpected end of input while parsing {}", what));
    if (!is_digit(peek()))
      return fail(Error::Kind::InvalidInput, fmt::format("unexpected character {} while parsing {}",
                                                         describe_char(peek()), what));
    std::size_t start = m_pos;
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    while (!at_end() && is_digit(peek())) {
      auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
      // 1844674407370955161 a next digit of 5 gives exactly the maximum and passes, while for 6
      // the limit drops to 1844674407370955160 and the number is refused.
      if (value > (kMax - digit) / 10)
        return fail(Error::Kind::InvalidInput,
                    fmt::format("value of {} exceeds the largest 64-bit number", what));
      value = value * 10 + digit;
      advance();
    }
    // A lone "0" is valid, while "01" is refused. The digits are read first, so a number that is
    // too large is reported as such even with a leading zero.
    if (m_pos - start > 1 && m_text[start] == '0')
      return fail(Error::Kind::InvalidInput, fmt::format("invalid leading zero in {}", what));
    return value;
  }

  // `what` names the part just read, because the message says what the unexpected character came
  // after.
  Result<void> expect(char wanted, std::string_view what) {
    if (at_end())
      return fail(Error::Kind::InvalidInput,
                  fmt::format("unexpected end of input while parsing {}", what));
    if (peek() != wanted)
      return fail(Error::Kind::InvalidInput,
                  fmt::format("unexpected character {} after {}", describe_char(peek()), what));
    advance();
    return {};
  }

  // Dot-separated identifiers up to the end, or up to a "+" when the build part may follow.
  Result<std::vector<std::string>> identifiers(std::string_view what, IdentifierRules rules) {
    std::vector<std::string> result;
    while (true) {
      std::size_t start = m_pos;
      while (!at_end() && is_identifier_char(peek())) advance();
      std::string_view identifier = m_text.substr(start, m_pos - start);
      // The "+" is left unread for the caller, which uses it to recognise the build part. Inside
      // build metadata a second "+" is an ordinary unexpected character.
      bool ends_part = at_end() || (rules == IdentifierRules::PreRelease && peek() == '+');
      if (!ends_part && peek() != '.')
        return fail(
            Error::Kind::InvalidInput,
            fmt::format("unexpected character {} while parsing {}", describe_char(peek()), what));
      // Catches "1.0.0-" as well as "1.0.0-a..b". A trailing dot, as in "1.0.0-a.", also ends
      // here, because the dot is skipped and the next round finds nothing.
      if (identifier.empty())
        return fail(Error::Kind::InvalidInput, fmt::format("empty identifier segment in {}", what));
      if (rules == IdentifierRules::PreRelease && all_digits(identifier) && identifier.size() > 1 &&
          identifier[0] == '0')
        return fail(Error::Kind::InvalidInput, fmt::format("invalid leading zero in {}", what));
      result.emplace_back(identifier);
      if (ends_part) break;
      // Only a dot can be here, as the other cases have returned or left the loop.
      advance();
    }
    return result;
  }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

// Orders two all-digit strings by their numeric value without converting them, so identifiers
// of any length compare correctly.
std::weak_ordering compare_digit_strings(std::string_view left, std::string_view right) {
  auto strip = [](std::string_view s) {
    auto first = s.find_first_not_of('0');
    // Zeros alone become empty text, so "0" and "00" are equal and rank below any other number.
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  left = strip(left);
  right = strip(right);
  // Without leading zeros the longer number is the larger, so "10" ranks above "9". At equal
  // length, character order is numeric order.
  if (left.size() != right.size()) return left.size() <=> right.size();
  return left.compare(right) <=> 0;
}

// Numbers compare by value and rank below identifiers with a letter or hyphen; the rest compare
// byte by byte. So "2" is below "10", "10" is below "alpha", and "RC" is below "alpha" because
// capitals have smaller codes.
std::weak_ordering compare_identifier(std::string_view left, std::string_view right) {
  bool left_numeric = all_digits(left);
  bool right_numeric = all_digits(right);
  if (left_numeric && right_numeric) return compare_digit_strings(left, right);
  if (left_numeric) return std::weak_ordering::less;
  if (right_numeric) return std::weak_ordering::greater;
  return left.compare(right) <=> 0;
}

// The first differing pair decides. If the shared part is equal, the longer list ranks higher:
// "alpha" is below "alpha.1".
std::weak_ordering compare_identifier_lists(const std::vector<std::string>& left,
                                            const std::vector<std::string>& right) {
  std::size_t shared = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto order = compare_identifier(left[i], right[i]); order != 0) return order;
  }
  return left.size() <=> right.size();
}

}  // namespace

// The parts must be read in this order, as the Reader never steps back. All three numbers are
// required, so "1.2" fails at the end of the input.
Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  if (text.empty())
    return fail(Error::Kind::InvalidInput, "empty string, expected a semantic version");
  Reader reader(text);
  SemanticVersion version;

  version.major = TRY(reader.number("major version number"));
  TRY(reader.expect('.', "major version number"));
  version.minor = TRY(reader.number("minor version number"));
  TRY(reader.expect('.', "minor version number"));
  version.patch = TRY(reader.number("patch version number"));

  if (!reader.at_end() && reader.peek() == '-') {
    reader.advance();
    version.pre_release =
        TRY(reader.identifiers("pre-release identifier", IdentifierRules::PreRelease));
  }
  // Build metadata may follow the patch number directly, as in "1.2.3+5", or come after a
  // pre-release, as in "1.2.3-rc.1+5".
  if (!reader.at_end() && reader.peek() == '+') {
    reader.advance();
    version.build = TRY(reader.identifiers("build metadata", IdentifierRules::Build));
  }
  if (!reader.at_end())
    return fail(Error::Kind::InvalidInput,
                fmt::format("unexpected character {} after patch version number",
                            describe_char(reader.peek())));
  return version;
}

// Drops every leading "v", so "v1.2.3" reads as 1.2.3. Text of nothing but "v" becomes empty and
// gets the error for empty text.
Result<SemanticVersion> parse_release_version(std::string_view text) {
  auto first = text.find_first_not_of('v');
  return parse_semantic_version(first == std::string_view::npos ? std::string_view{}
                                                                : text.substr(first));
}

std::string to_string(const SemanticVersion& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre_release.empty()) text += fmt::format("-{}", fmt::join(version.pre_release, "."));
  if (!version.build.empty()) text += fmt::format("+{}", fmt::join(version.build, "."));
  return text;
}

// Ranks 1.0.0-rc.2 below 1.0.0-rc.10, that below 1.0.0, and that below 1.0.0+1. Equivalent does
// not mean identical: build "01" and "1" tie, because leading zeros do not count.
std::weak_ordering compare_versions(const SemanticVersion& left, const SemanticVersion& right) {
  if (left.major != right.major) return left.major <=> right.major;
  if (left.minor != right.minor) return left.minor <=> right.minor;
  if (left.patch != right.patch) return left.patch <=> right.patch;

  // A release ranks above its own pre-releases.
  if (left.pre_release.empty() != right.pre_release.empty())
    return left.pre_release.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  if (auto order = compare_identifier_lists(left.pre_release, right.pre_release); order != 0)
    return order;

  // Build metadata breaks the remaining tie, so a rebuild of the same release counts as newer.
  if (left.build.empty() != right.build.empty())
    return left.build.empty() ? std::weak_ordering::less : std::weak_ordering::greater;
  return compare_identifier_lists(left.build, right.build);
}

// Strict, so a candidate that ties with the current version is not newer.
bool is_newer(const SemanticVersion& candidate, const SemanticVersion& current) {
  return compare_versions(candidate, current) > 0;
}

// Asks only whether the two are unequal, so an older candidate counts as well; it uses the type's
// own comparison, not compare_versions.
bool differs(const SemanticVersion& candidate, const SemanticVersion& current) {
  return candidate != current;
}

}  // namespace corvanta
