// Feeds arbitrary output to the cutter of server lines, in reads of fuzzer-chosen sizes and
// with a small line limit so that the limit is reached within short inputs. Besides crashes
// and sanitizer reports it checks that the pieces hold every byte in order, that none exceeds
// the limit, that a piece never splits a UTF-8 sequence of valid input, and that a piece ends
// at a terminator unless the limit or the end of the stream cut it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "server/line_cutter.h"
#include "server/white_space.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanta;
  if (size < 2) return 0;
  const std::size_t limit = 4 + data[0] % 60;
  const std::size_t read_size = 1 + data[1] % 97;
  const std::string_view output(reinterpret_cast<const char*>(data + 2), size - 2);

  LineCutter cutter(limit);
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < output.size(); at += read_size) {
    cutter.feed(output.substr(at, read_size));
    while (auto piece = cutter.next_line()) pieces.push_back(std::move(*piece));
  }
  const std::size_t full_pieces = pieces.size();
  if (auto rest = cutter.finish()) pieces.push_back(std::move(*rest));
  require(!cutter.finish().has_value());

  std::string joined;
  const bool valid = is_valid_utf8(output);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    require(!piece.empty() && piece.size() <= limit);
    if (valid) require(is_valid_utf8(piece));
    const char last = piece.back();
    if (i < full_pieces && last != '\n' && last != '\r')
      require(piece.size() + 3 >= limit || trim_trailing_white_space(piece) == piece);
    joined += piece;
  }
  require(joined == output);
  return 0;
}
