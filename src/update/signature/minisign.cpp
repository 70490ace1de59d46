/*
 * Reads minisign public keys and signatures from their text form and checks signatures with
 * libsodium. The parsers split the text into lines, decode the Base64 ones and cut the resulting
 * blobs at fixed offsets once their size is known to be right. verify then takes the parsed values
 * and demands that the key id, the signature of the data and the global signature over the trusted
 * comment hold. DataHasher serves the prehashed form: data goes in through update, piece by piece
 * if need be, and finish gives the digest that verify accepts in place of the data. Until verify
 * succeeds, a parsed trusted comment is just unproven text.
 */
#include "update/signature/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/base64.h"

namespace corvanta::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two bytes of algorithm, eight of key id and the key itself, 42 in all; the signature blob has
// the same head before its 64 bytes, 74 in all. The offsets 2 and 10 in the parsers follow from
// this layout.
constexpr std::size_t kKeyBlobSize = 2 + 8 + 32;
constexpr std::size_t kSignatureBlobSize = 2 + 8 + 64;

// DataHasher casts its m_state bytes to this libsodium type, so a library whose state has another
// size must stop the build rather than corrupt memory.
static_assert(sizeof(crypto_generichash_blake2b_state) == 384);
static_assert(kDigestSize == crypto_generichash_blake2b_BYTES_MAX);

// The lambda returns normally even when sodium_init fails, so call_once counts the attempt as done
// and later calls do not repeat it.
void ensure_sodium() {
  static std::once_flag once;
  // sodium_init only fails when no entropy source exists, which verification does not need.
  std::call_once(once, [] {
    if (sodium_init() < 0) return;
  });
}

Error invalid(std::string_view what, std::string_view detail) {
  return Error{Error::Kind::InvalidInput, fmt::format("Invalid {}: {}", what, detail)};
}

// Copies exactly N bytes without looking at the length of the source, so callers must have checked
// the blob's size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

// The bytes 01 02 03 04 05 06 07 08 become "0807060504030201". Each byte keeps its leading zero,
// which matters because key rotation compares this text as well as showing it.
std::string key_id_text(const KeyId& id) {
  // Shown the way the key's own comment shows it: a little-endian number in hexadecimal.
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

// The lines are views into the text, which must outlive them. "a\r\n\nb\n\n" gives "a", an empty
// line and "b": blank lines in between are kept, so they count towards the line totals the parsers
// check.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line end runs to the end of the text; start then moves past the size
    // and ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // Blank lines after the content carry nothing.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Result<PublicKey> parse_public_key_line(std::string_view line) {
  auto blob = decode_base64(line);
  if (!blob) return std::unexpected(invalid("public key", blob.error().message));
  // Checked before the blob is cut up, since the copies below read up to byte 42.
  if (blob->size() != kKeyBlobSize)
    return std::unexpected(invalid(
        "public key", fmt::format("the key is {} bytes long, not {}", blob->size(), kKeyBlobSize)));
  if (blob->compare(0, 2, "Ed") != 0)
    return std::unexpected(invalid("public key", "unsupported key algorithm"));
  PublicKey key;
  copy_bytes(key.key_id, std::string_view(*blob).substr(2, 8));
  copy_bytes(key.key, std::string_view(*blob).substr(10, 32));
  return key;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(invalid("public key", "the first line must be an untrusted comment"));
  if (lines.size() < 2) return std::unexpected(invalid("public key", "the key line is missing"));
  if (lines.size() > 2)
    return std::unexpected(invalid("public key", "unexpected text after the key line"));
  return parse_public_key_line(lines[1]);
}

Result<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(invalid("signature", "the first line must be an untrusted comment"));
  if (lines.size() < 4)
    return std::unexpected(invalid("signature", "the signature must have four lines"));
  if (lines.size() > 4)
    return std::unexpected(invalid("signature", "unexpected text after the global signature"));

  auto blob = decode_base64(lines[1]);
  if (!blob) return std::unexpected(invalid("signature", blob.error().message));
  if (blob->size() != kSignatureBlobSize)
    return std::unexpected(invalid(
        "signature",
        fmt::format("the signature is {} bytes long, not {}", blob->size(), kSignatureBlobSize)));
  Signature signature;
  // The case of the second letter decides what was signed: "ED" the BLAKE2b digest of the data,
  // "Ed" the data itself. verify picks its message by this value.
  if (blob->compare(0, 2, "ED") == 0) {
    signature.algorithm = Algorithm::Prehashed;
  } else if (blob->compare(0, 2, "Ed") == 0) {
    signature.algorithm = Algorithm::Legacy;
  } else {
    return std::unexpected(invalid("signature", "unsupported signature algorithm"));
  }
  copy_bytes(signature.key_id, std::string_view(*blob).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*blob).substr(10, 64));

  if (!lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(invalid("signature", "the third line must be a trusted comment"));
  // Stored byte for byte without the prefix, since the global signature covers the comment in
  // exactly this form.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));

  auto global = decode_base64(lines[3]);
  if (!global) return std::unexpected(invalid("signature", global.error().message));
  if (global->size() != signature.global_signature.size())
    return std::unexpected(
        invalid("signature", fmt::format("the global signature is {} bytes long, not {}",
                                         global->size(), signature.global_signature.size())));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

// No key is given, so this is a plain hash. The digest length is fixed here and has to match the
// one finish asks for.
DataHasher::DataHasher() {
  ensure_sodium();
  crypto_generichash_blake2b_init(
      reinterpret_cast<crypto_generichash_blake2b_state*>(m_state.data()), nullptr, 0, kDigestSize);
}

void DataHasher::update(std::string_view bytes) {
  crypto_generichash_blake2b_update(
      reinterpret_cast<crypto_generichash_blake2b_state*>(m_state.data()),
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the hash: the final call uses up the state, so update calls must come before it and another
// digest needs a new hasher.
Digest DataHasher::finish() {
  Digest digest{};
  crypto_generichash_blake2b_final(
      reinterpret_cast<crypto_generichash_blake2b_state*>(m_state.data()), digest.data(),
      digest.size());
  return digest;
}

// A prehashed signature needs either the data or its digest; when a digest is passed, the data is
// not read. A legacy signature ignores the digest and needs the complete data in memory.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data,
                    const Digest* digest) {
  ensure_sodium();
  // The id is a label and proves nothing by itself; comparing it first lets a wrong key be
  // reported as such instead of as damaged data.
  if (key.key_id != signature.key_id)
    return fail(Error::Kind::InvalidInput,
                fmt::format("The signature was made with the key {}, but the trusted key is {}.",
                            key_id_text(signature.key_id), key_id_text(key.key_id)));

  int verified = -1;
  if (signature.algorithm == Algorithm::Prehashed) {
    // Declared outside the inner block because digest may point to it when the signature is
    // checked below.
    Digest computed{};
    if (!digest) {
      DataHasher hasher;
      hasher.update(data);
      computed = hasher.finish();
      digest = &computed;
    }
    verified = crypto_sign_verify_detached(signature.signature.data(), digest->data(),
                                           digest->size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(),
                                           reinterpret_cast<const unsigned char*>(data.data()),
                                           data.size(), key.key.data());
  }
  if (verified != 0)
    return fail(Error::Kind::InvalidInput,
                "Signature verification failed: the data does not match its signature.");

  // The global signature covers the 64 signature bytes followed directly by the comment, so a
  // 10-byte comment makes a 74-byte message. This ties the comment to this one signature: moved to
  // another, it would fail here.
  std::string signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return fail(Error::Kind::InvalidInput,
                "Signature verification failed: the trusted comment does not match its signature.");
  return {};
}

}  // namespace corvanta::minisign
