/*
 * Converts between RFC 3339 text and OffsetDateTime. Parsing moves a Cursor once from left to
 * right, first settling the shape of the text and then the ranges of the fields, so a malformed
 * offset is reported before a month of 13. Formatting applies the same field limits before it
 * writes anything. Both directions keep the local clock fields and the offset apart; nothing is
 * converted to UTC here.
 */
#include "update/check/rfc3339.h"

#include <fmt/format.h>

namespace corvanta {

namespace {

bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must already be within 1..12, since it indexes the table; both callers test it first.
// February has 29 days in 2000 and 2024, but 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[month - 1];
}

// A reading position that never passes the end of the text, which keeps the subtraction in
// digits() from wrapping. peek() has no bounds check of its own, so at_end() must be false before
// it is called.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : m_text(text) {}

  bool at_end() const { return m_pos == m_text.size(); }
  char peek() const { return m_text[m_pos]; }

  // Takes exactly `count` ASCII digits, with no sign or space. On failure neither the position nor
  // `out` changes.
  bool digits(std::size_t count, int& out) {
    if (m_text.size() - m_pos < count) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = m_text[m_pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    m_pos += count;
    out = value;
    return true;
  }

  bool literal(char wanted) {
    if (at_end() || peek() != wanted) return false;
    ++m_pos;
    return true;
  }

  bool either(char upper, char lower) { return literal(upper) || literal(lower); }

  // Up to nine significant digits of a fraction; further digits are read and dropped.
  bool fraction(std::uint32_t& nanos) {
    std::size_t count = 0;
    std::uint32_t value = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      if (count < 9) value = value * 10 + static_cast<std::uint32_t>(peek() - '0');
      ++count;
      ++m_pos;
    }
    if (count == 0) return false;
    // Scales a short fraction up to nanoseconds: ".25" gives 25 with a count of 2, and seven
    // multiplications by ten make it 250000000. With nine or more digits the loop does not run,
    // and nothing is rounded.
    for (std::size_t i = count; i < 9; ++i) value *= 10;
    nanos = value;
    return true;
  }

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

std::unexpected<Error> invalid(std::string_view what) {
  return fail(Error::Kind::InvalidInput, fmt::format("invalid RFC 3339 date-time: {}", what));
}

}  // namespace

Result<OffsetDateTime> parse_rfc3339(std::string_view text) {
  Cursor cursor(text);
  OffsetDateTime value;
  if (!cursor.digits(4, value.year) || !cursor.literal('-') || !cursor.digits(2, value.month) ||
      !cursor.literal('-') || !cursor.digits(2, value.day))
    return invalid("malformed date");
  if (!cursor.either('T', 't')) return invalid("missing time separator");
  if (!cursor.digits(2, value.hour) || !cursor.literal(':') || !cursor.digits(2, value.minute) ||
      !cursor.literal(':') || !cursor.digits(2, value.second))
    return invalid("malformed time");
  // Without a "." the fraction is skipped and nanosecond stays 0; a "." with no digit after it is
  // an error.
  if (cursor.literal('.') && !cursor.fraction(value.nanosecond))
    return invalid("malformed fraction of a second");

  if (cursor.either('Z', 'z')) {
    value.offset_minutes = 0;
  } else {
    int sign = 0;
    if (cursor.literal('+')) {
      sign = 1;
    } else if (cursor.literal('-')) {
      sign = -1;
    } else {
      return invalid("missing offset");
    }
    int hours = 0;
    int minutes = 0;
    if (!cursor.digits(2, hours) || !cursor.literal(':') || !cursor.digits(2, minutes))
      return invalid("malformed offset");
    if (hours > 23 || minutes > 59) return invalid("offset out of range");
    // The sign covers hours and minutes together: "-05:30" becomes -(5 * 60 + 30) = -330.
    value.offset_minutes = sign * (hours * 60 + minutes);
  }
  if (!cursor.at_end()) return invalid("trailing characters");

  // The month comes first because the day check looks up its length. The fields were read as plain
  // digits and cannot be negative, so the clock needs upper limits only.
  if (value.month < 1 || value.month > 12) return invalid("month out of range");
  if (value.day < 1 || value.day > days_in_month(value.year, value.month))
    return invalid("day out of range");
  if (value.hour > 23) return invalid("hour out of range");
  if (value.minute > 59) return invalid("minute out of range");
  if (value.second > 59) return invalid("second out of range");
  return value;
}

Result<std::string> format_rfc3339(const OffsetDateTime& value) {
  // The || chain stops at the first failure, so days_in_month sees only a valid month.
  if (value.year < 0 || value.year > 9999 || value.month < 1 || value.month > 12 || value.day < 1 ||
      value.day > days_in_month(value.year, value.month) || value.hour < 0 || value.hour > 23 ||
      value.minute < 0 || value.minute > 59 || value.second < 0 || value.second > 59 ||
      value.nanosecond > 999'999'999 || value.offset_minutes < -(23 * 60 + 59) ||
      value.offset_minutes > 23 * 60 + 59)
    return fail(Error::Kind::InvalidInput, "date-time cannot be written in RFC 3339 form");

  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", value.year, value.month,
                                 value.day, value.hour, value.minute, value.second);
  if (value.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 becomes "050000000" and, once trimmed,
    // ".05". The value is non-zero, so a digit always remains.
    std::string fraction = fmt::format("{:09}", value.nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  if (value.offset_minutes == 0) {
    text += 'Z';
  } else {
    // Dividing the magnitude keeps minus signs out of both parts: -330 gives 5 and 30, written
    // "-05:30". The sign is taken from the offset itself, so -30 is still written "-00:30".
    int magnitude = value.offset_minutes < 0 ? -value.offset_minutes : value.offset_minutes;
    text += fmt::format("{}{:02}:{:02}", value.offset_minutes < 0 ? '-' : '+', magnitude / 60,
                        magnitude % 60);
  }
  return text;
}

}  // namespace corvanta
