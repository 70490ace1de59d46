#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/signature/minisign.h"

namespace corvanta {

// A statement handing trust to a new key: the new key's line, signed by a key already trusted,
// with the trusted comment "corvanta-key-rotation <sequence> <new key id>". Written as six
// lines: an untrusted comment, the new key's line and the four lines of the minisign signature
// of that line (the form the feed's signature file carries after the feed's own signature).
inline constexpr std::string_view kRotationStatementPrefix = "corvanta-key-rotation ";
inline constexpr std::size_t kRotationStatementLines = 6;

struct KeyRotation {
  std::string text;  // the six lines, each ended by "\n"
  std::string key_line;
  minisign::PublicKey key;
  minisign::Signature signature;
  std::uint64_t sequence = 0;
};

// Reads a statement from its six lines; its signature is not checked here.
// A signed statement of the form "<prefix><sequence> <rest>", as feeds and key rotations carry
// one: its sequence and what follows the space. Nothing for any other form.
struct SequencedStatement {
  std::uint64_t sequence = 0;
  std::string_view rest;
};
std::optional<SequencedStatement> parse_sequenced_statement(std::string_view comment,
                                                            std::string_view prefix);

Result<KeyRotation> parse_key_rotation(std::span<const std::string_view> lines);
Result<KeyRotation> parse_key_rotation(std::string_view text);

// The most statements a chain may hold: rotations are rare, and each one under the same
// built-in key adds one.
inline constexpr std::size_t kMaxKeyRotations = 16;

// Follows a chain of statements from `root`: the first must be signed by `root`, each later one
// by the key the one before handed over, and each must be newer than the one before. Answers
// the last statement, which names the key the chain ends with; nothing for an empty chain.
Result<std::optional<KeyRotation>> follow_key_rotations(const minisign::PublicKey& root,
                                                        std::span<const std::string> statements);

// The key that checks an archive's signature when the built-in key (`built_in_base64`, the Base64
// of a public-key file) may have handed trust on through `statements`: the chain's last key when
// the signature names it, else the built-in key. Refused when the chain does not verify from the
// built-in key. The answer is the Base64 of a public-key file, as the built-in key's.
Result<std::string> archive_key_through_rotations(std::string_view signature_base64,
                                                  std::string_view built_in_base64,
                                                  std::span<const std::string> statements);

// The Base64 of a public-key file holding `key_line`.
std::string public_key_file_base64(std::string_view key_line);

}  // namespace corvanta
