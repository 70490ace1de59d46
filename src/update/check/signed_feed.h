#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/check/rfc3339.h"
#include "update/signature/key_rotation.h"
#include "update/signature/minisign.h"

namespace corvanta {

// The feed is the manifest plus a detached minisign signature published beside it, at the
// manifest's address with ".minisig" added to its path. The signature's trusted comment is the
// feed statement, "corvanta-feed <sequence> <expires>", which the manifest repeats as
// "sequence" and "expires"; a key rotation statement may follow the signature in the same file
// (see parse_feed_signature). Everything here is checked before a byte of the manifest is read.
inline constexpr std::string_view kFeedSignatureSuffix = ".minisig";
inline constexpr std::size_t kMaxFeedSignatureBytes = 16 * 1024;
inline constexpr std::string_view kFeedStatementPrefix = "corvanta-feed ";

// What the signed trusted comment of a feed says.
struct FeedStatement {
  std::uint64_t sequence = 0;  // only grows from one published feed to the next
  std::chrono::sys_seconds expires{};
  std::string expires_text;  // as written, RFC 3339

  friend bool operator==(const FeedStatement&, const FeedStatement&) = default;
};

// Reads "corvanta-feed <sequence> <expires>"; anything else is not a feed statement (an archive's
// signature, say), so a signature made for something else never passes as a feed's.
Result<FeedStatement> parse_feed_statement(std::string_view trusted_comment);

// The feed's signature file: the four lines of the minisign signature of the manifest, then
// optionally a key rotation statement (key_rotation.h), signed by a key the copy already trusts.
struct FeedSignature {
  minisign::Signature feed;
  std::optional<KeyRotation> rotation;
};

Result<FeedSignature> parse_feed_signature(std::string_view text);

// A key a rotation statement made trusted, as the copy keeps it.
struct RotatedKey {
  std::string key_line;
  std::uint64_t sequence = 0;  // of the statement that made it trusted
  // The statements that lead from the built-in key to this one, oldest first: the one that made
  // it trusted, after those of the rotated keys that signed it. The privileged install step,
  // which keeps no state, checks them itself from its own built-in key.
  std::vector<std::string> statements;

  friend bool operator==(const RotatedKey&, const RotatedKey&) = default;
};

// What a copy trusts: the key built into it, which stays the root, and at most one key that a
// rotation statement handed over. A newer statement replaces that key, so the one before stops
// being trusted; a build with another built-in key ends the rotation kept under the old one.
struct FeedTrust {
  minisign::PublicKey built_in;
  std::optional<RotatedKey> rotated;
};

struct VerifiedFeed {
  FeedStatement statement;
  // Set when the feed was signed by a key its rotation statement just handed over; kept once
  // the feed is accepted.
  std::optional<RotatedKey> rotation;
};

// Verifies the manifest bytes `feed` against the signature file's text: signed by a trusted key,
// or by the new key of a rotation statement that a trusted key signed and that is newer than the
// rotation the copy keeps. The trusted comment must be a feed statement.
Result<VerifiedFeed> verify_feed(std::string_view feed, std::string_view signature_text,
                                 const FeedTrust& trust);

// A feed is refused when its sequence is lower than the highest one this copy accepted (an old
// feed replayed) or when it has expired (a feed held back to hide newer releases).
Result<void> check_feed_freshness(const FeedStatement& statement, std::uint64_t highest_accepted,
                                  std::chrono::system_clock::time_point now);

// The key an archive's signature is checked with: the rotated key when the signature names it,
// else the built-in one. Both come and go as the Base64 of a minisign public-key file, the form
// the settings carry.
std::string archive_verification_key(std::string_view archive_signature_base64,
                                     std::string_view built_in_base64,
                                     const std::optional<RotatedKey>& rotated);

// Texts of the refusals; each names what was wrong, so the maker can tell them apart.
inline constexpr std::string_view kFeedMissingSignatureText =
    "The update feed is not signed: {} answered {}. This copy installs only from a signed feed.";
inline constexpr std::string_view kFeedNoContentText =
    "The update endpoint answered 204 No Content instead of a signed feed. This copy takes "
    "\"no update\" only from a signed feed.";

}  // namespace corvanta
