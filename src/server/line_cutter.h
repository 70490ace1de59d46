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
class LineCutter {
 public:
  // Appends freshly read bytes.
  void feed(std::string_view bytes);
  // The next complete line, or nullopt when more data is needed.
  std::optional<std::string> next_line();
  // At end of stream: the unterminated rest, if any. Leaves the cutter empty.
  std::optional<std::string> finish();

 private:
  std::string m_buffer;
  // Start of the unconsumed data in m_buffer.
  std::size_t m_start = 0;
  // Length of the unconsumed prefix already known to hold neither terminator, so a long line
  // arriving in many reads is scanned once.
  std::size_t m_scanned = 0;
};

}  // namespace corvanta
