#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanta::minisign {

using KeyId = std::array<std::uint8_t, 8>;

// A public-key file: an untrusted comment line, then the Base64 of "Ed", the key id and the
// 32-byte Ed25519 key.
struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
  Legacy,     // "Ed": the signature covers the data itself
  Prehashed,  // "ED": the signature covers the BLAKE2b-512 digest of the data
};

// A signature file: untrusted comment, signature line, trusted comment, global signature.
struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// A key id the way minisign's own comments show it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

inline constexpr std::size_t kDigestSize = 64;
using Digest = std::array<std::uint8_t, kDigestSize>;

// The lines of a key or signature file without their terminators; a trailing carriage return is
// dropped, and so are blank lines after the content.
std::vector<std::string_view> split_lines(std::string_view text);

Result<PublicKey> parse_public_key(std::string_view text);
// The key's line alone (the Base64 of "Ed", the key id and the key), as public-key files hold it.
Result<PublicKey> parse_public_key_line(std::string_view line);
Result<Signature> parse_signature(std::string_view text);

// BLAKE2b-512 of data fed in pieces, so a download can be hashed while it arrives.
class DataHasher {
 public:
  DataHasher();
  void update(std::string_view bytes);
  Digest finish();

 private:
  alignas(64) std::array<unsigned char, 384> m_state{};
};

// Checks the key id, the signature over the data (or over `digest` for the pre-hashed
// algorithm, when the caller already has it) and the global signature over the signature and
// the trusted comment.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data,
                    const Digest* digest = nullptr);

}  // namespace corvanta::minisign
