#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

// Cuts a byte stream into lines the way the server's output is logged. A line ends just after
// the first line feed in the buffered data; only when there is no line feed at all does a
// carriage return end it, so "a\rb\n" stays one line while a progress figure ending in "\r"
// is delivered at once. Terminators stay in the line.
//
// A line longer than the limit is delivered in consecutive pieces of at most `limit` bytes, so
// memory stays bounded whatever the server prints. A piece ends before a UTF-8 sequence that
// it would split and before trailing white space (which the log would trim), so that the
// pieces together hold every byte and character of the line.
class LineCutter {
 public:
  static constexpr std::size_t kDefaultLimit = 1024 * 1024;

  explicit LineCutter(std::size_t limit = kDefaultLimit);

  // Appends freshly read bytes.
  void feed(std::string_view bytes);
  // The next complete line or piece, or nullopt when more data is needed.
  std::optional<std::string> next_line();
  // At end of stream: the unterminated rest, if any (at most the limit: next_line() has taken
  // every full piece). Leaves the cutter empty.
  std::optional<std::string> finish();

 private:
  std::size_t m_limit;
  std::string m_buffer;
  // Start of the unconsumed data in m_buffer.
  std::size_t m_start = 0;
  // Length of the unconsumed prefix already known to hold neither terminator, so a long line
  // arriving in many reads is scanned once.
  std::size_t m_scanned = 0;
};

// Where to cut `window` (a full limit's worth of an unterminated line): before a UTF-8
// sequence that does not fit, then before trailing white space, but never at zero.
std::size_t piece_length(std::string_view window);

}  // namespace corvanta
