// Feeds arbitrary bytes to the readers of minisign public-key and signature files, the two
// files an update brings from outside. The first byte chooses the reader; with both, the rest
// is split into key, signature and data at the first two form feeds and the verifier runs on
// whatever parsed. Besides crashes and sanitizer reports it checks the parsed fields' shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/signature/minisign.h"

namespace {

using namespace corvanta;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_signature(const minisign::Signature& signature) {
  // The trusted comment is one line; a line break would let it claim more than was signed. A
  // carriage return inside the line is one of its signed bytes, not a break.
  require(signature.trusted_comment.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (mode == 0) {
    (void)minisign::parse_public_key(input);
    return 0;
  }
  if (mode == 1) {
    if (auto signature = minisign::parse_signature(input)) check_signature(*signature);
    return 0;
  }
  const std::size_t first = input.find('\f');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = input.find('\f', first + 1);
  if (second == std::string_view::npos) return 0;
  auto key = minisign::parse_public_key(input.substr(0, first));
  auto signature = minisign::parse_signature(input.substr(first + 1, second - first - 1));
  if (!key || !signature) return 0;
  check_signature(*signature);
  const std::string_view signed_data = input.substr(second + 1);
  auto verified = minisign::verify(*key, *signature, signed_data);
  minisign::DataHasher hasher;
  hasher.update(signed_data);
  const minisign::Digest digest = hasher.finish();
  // A digest computed ahead of time must give the same verdict as hashing the data.
  require(minisign::verify(*key, *signature, signed_data, &digest).has_value() ==
          verified.has_value());
  return 0;
}
