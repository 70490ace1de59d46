// Feeds arbitrary bytes to the reader of a feed's signature file (the feed signature and an
// optional key rotation statement) and of its feed statement, then verifies the rest of the
// input as the feed under a fixed key that also signed the seed. Split at the first form feed:
// signature file, then feed. Besides crashes and sanitizer reports it checks that whatever was
// accepted names a trusted key or the statement's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/check/signed_feed.h"

namespace {

using namespace corvanta;

void require(bool condition) {
  if (!condition) std::abort();
}

// The key of the seed in corpus/feed-signature.
const FeedTrust& trust() {
  static const FeedTrust trust{.built_in = *minisign::parse_public_key(
                                   "untrusted comment: minisign public key\n"
                                   "RWQ0f3cQlKX1tEAAQanWXYkiEKkKDpGB/beuGk+vaVzBbWeVRodNgtSq\n"),
                               .rotated = std::nullopt};
  return trust;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parse_feed_statement(input);
  const std::size_t split = input.find('\f');
  if (split == std::string_view::npos) {
    (void)parse_feed_signature(input);
    return 0;
  }
  const std::string_view signature = input.substr(0, split);
  auto parsed = parse_feed_signature(signature);
  auto verified = verify_feed(input.substr(split + 1), signature, trust());
  if (!verified) return 0;
  require(parsed.has_value());
  // Trust comes from the built-in key, or from a statement it signed for the feed's own key.
  if (verified->rotation) {
    require(parsed->rotation.has_value());
    require(parsed->rotation->signature.key_id == trust().built_in.key_id);
    require(parsed->rotation->key.key_id == parsed->feed.key_id);
  } else {
    require(parsed->feed.key_id == trust().built_in.key_id);
  }
  return 0;
}
