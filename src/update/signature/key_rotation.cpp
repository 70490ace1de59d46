/*
 * Extends trust from a root key to newer keys through signed statements, and picks the key an
 * archive is to be checked with. A statement's text is split into lines, parsed into a KeyRotation
 * and then checked by follow_key_rotations, which carries the last accepted statement forward as
 * the signer of the next. Parsing alone proves nothing, so a KeyRotation straight from
 * parse_key_rotation must not be relied on. archive_key_through_rotations joins these steps for
 * keys and signatures that arrive as Base64.
 */
#include "update/signature/key_rotation.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "base/base64.h"
#include "base/try.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";

std::unexpected<Error> refused(std::string text) {
  return fail(Error::Kind::InvalidInput, std::move(text));
}

std::string join_lines(std::span<const std::string_view> lines) {
  std::string text;
  for (const auto line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

Result<std::uint64_t> rotation_sequence(const minisign::Signature& signature,
                                        const minisign::PublicKey& new_key) {
  const std::string_view comment = signature.trusted_comment;
  const auto wrong = [] {
    return refused(
        "The key rotation statement does not have the form \"corvanta-key-rotation "
        "<sequence> <key id>\".");
  };
  const auto statement = parse_sequenced_statement(comment, kRotationStatementPrefix);
  if (!statement) return wrong();
  // The id in the signed comment must match the carried key's id digit for digit, in the
  // upper-case form key_id_text writes, so a statement cannot describe one key and hand over
  // another.
  if (statement->rest != minisign::key_id_text(new_key.key_id))
    return refused("The key rotation statement names another key than the one it carries.");
  return statement->sequence;
}

}  // namespace

// With the prefix "corvanta-key-rotation ", the comment "corvanta-key-rotation 7 AB" gives
// sequence 7 and rest "AB". The rest is a view into the comment, which must outlive the result.
std::optional<SequencedStatement> parse_sequenced_statement(std::string_view comment,
                                                            std::string_view prefix) {
  if (!comment.starts_with(prefix)) return std::nullopt;
  const auto rest = comment.substr(prefix.size());
  const auto space = rest.find(' ');
  const auto number = rest.substr(0, space);
  if (space == std::string_view::npos || number.empty() || number.front() == '+')
    return std::nullopt;
  std::uint64_t sequence = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), sequence);
  // from_chars stops at the first character that is not a digit, so "12x" fails on the end
  // pointer; a number too large for 64 bits fails on the error code.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return SequencedStatement{.sequence = sequence, .rest = rest.substr(space + 1)};
}

// The exact line count is checked first because lines[0], lines[1] and subspan(2) rely on it.
Result<KeyRotation> parse_key_rotation(std::span<const std::string_view> lines) {
  if (lines.size() != kRotationStatementLines)
    return refused(fmt::format("The key rotation statement has {} lines; it must have {}.",
                               lines.size(), kRotationStatementLines));
  if (!lines[0].starts_with(kUntrustedPrefix))
    return refused("The key rotation statement must start with an untrusted comment.");
  // No TRY inside an aggregate: leaving an initialiser early skips the destructors of the
  // members already made.
  KeyRotation rotation;
  rotation.text = join_lines(lines);
  // Kept without its line end: these are the bytes follow_key_rotations checks the signature
  // against.
  rotation.key_line = std::string(lines[1]);
  rotation.key = TRY(minisign::parse_public_key_line(lines[1]));
  rotation.signature = TRY(minisign::parse_signature(join_lines(lines.subspan(2))));
  rotation.sequence = TRY(rotation_sequence(rotation.signature, rotation.key));
  return rotation;
}

Result<KeyRotation> parse_key_rotation(std::string_view text) {
  const std::vector<std::string_view> lines = minisign::split_lines(text);
  return parse_key_rotation(std::span<const std::string_view>(lines));
}

Result<std::optional<KeyRotation>> follow_key_rotations(const minisign::PublicKey& root,
                                                        std::span<const std::string> statements) {
  if (statements.size() > kMaxKeyRotations)
    return refused(fmt::format("The chain of {} key rotation statements is longer than {}.",
                               statements.size(), kMaxKeyRotations));
  std::optional<KeyRotation> last;
  for (const auto& text : statements) {
    KeyRotation rotation = TRY(parse_key_rotation(text));
    // This reference may point into last, so last is replaced at the very end of the pass, after
    // the checks that use the signer.
    const minisign::PublicKey& signer = last ? last->key : root;
    if (rotation.signature.key_id != signer.key_id) {
      const std::string by = minisign::key_id_text(rotation.signature.key_id);
      if (!last)
        return refused(fmt::format(
            "The key rotation statement is signed by the key {}, which this copy does not trust.",
            by));
      return refused(fmt::format(
          "The key rotation statement {} is signed by the key {}, not by the key {} that the "
          "statement before it handed over.",
          rotation.sequence, by, minisign::key_id_text(signer.key_id)));
    }
    // verify also covers the trusted comment from which the sequence was read, so it has to come
    // before the sequences are compared.
    if (auto checked = minisign::verify(signer, rotation.signature, rotation.key_line); !checked)
      return refused("The key rotation statement's signature does not verify: " +
                     checked.error().message);
    // Equal sequences are refused too: after 5, a statement with 5 or 4 fails and one with 6
    // passes. The first statement has nothing to be compared with.
    if (last && rotation.sequence <= last->sequence)
      return refused(
          fmt::format("The key rotation statement {} is not newer than the statement {} before it.",
                      rotation.sequence, last->sequence));
    last = std::move(rotation);
  }
  return last;
}

Result<std::string> archive_key_through_rotations(std::string_view signature_base64,
                                                  std::string_view built_in_base64,
                                                  std::span<const std::string> statements) {
  // Without statements the built-in text goes back undecoded. Past this point follow_key_rotations
  // either fails or yields a value, which is what makes last-> below valid.
  if (statements.empty()) return std::string(built_in_base64);
  const std::string root_text = TRY(decode_signature_file(built_in_base64));
  const minisign::PublicKey root = TRY(minisign::parse_public_key(root_text));
  const std::optional<KeyRotation> last = TRY(follow_key_rotations(root, statements));
  const std::string signature_text = TRY(decode_signature_file(signature_base64));
  const minisign::Signature signature = TRY(minisign::parse_signature(signature_text));
  // Just the end of the chain is offered: if the root hands over to A and A to B, a signature
  // naming B gets B's key, while one naming A gets the built-in key. The id merely selects a key;
  // the archive's signature is not verified here.
  if (signature.key_id == last->key.key_id) return public_key_file_base64(last->key_line);
  return std::string(built_in_base64);
}

// The heading starts with the prefix minisign::parse_public_key requires, so the result can be
// decoded and parsed as a key file.
std::string public_key_file_base64(std::string_view key_line) {
  return encode_base64(
      fmt::format("untrusted comment: corvanta rotated update key\n{}\n", key_line));
}

}  // namespace corvanta
