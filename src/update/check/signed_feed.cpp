/*
 * Decides whether an update feed may be believed, and which key an archive is to be verified with.
 * verify_feed parses the signature text, finds a trusted signer by key id, directly or through one
 * key rotation statement, verifies the feed's bytes, and only then reads the sequence and expiry
 * from the trusted comment. It neither stores a new key nor judges age: the caller receives the
 * rotation in the result, and check_feed_freshness is a separate step that needs the highest
 * accepted sequence and the current time.
 */
#include "update/check/signed_feed.h"

#include <fmt/format.h>

#include <vector>

#include "base/base64.h"
#include "base/try.h"

namespace corvanta {

namespace {

std::unexpected<Error> refused(std::string text) {
  return fail(Error::Kind::InvalidInput, std::move(text));
}

// Subtracting the offset turns local time into UTC: 12:00 at +02:00 (120 minutes) is 10:00 UTC. A
// fraction of a second is dropped. The date must be a valid one, as parse_rfc3339 ensures.
std::chrono::sys_seconds to_sys_seconds(const OffsetDateTime& time) {
  using namespace std::chrono;
  const sys_days day = year{time.year} / month{static_cast<unsigned>(time.month)} /
                       std::chrono::day{static_cast<unsigned>(time.day)};
  return sys_seconds{day} + hours{time.hour} + minutes{time.minute} + seconds{time.second} -
         minutes{time.offset_minutes};
}

}  // namespace

Result<FeedStatement> parse_feed_statement(std::string_view trusted_comment) {
  const auto wrong = [] {
    return refused(
        "The update feed's signature does not carry a feed statement (\"corvanta-feed "
        "<sequence> <expires>\").");
  };
  const auto statement = parse_sequenced_statement(trusted_comment, kFeedStatementPrefix);
  if (!statement) return wrong();
  const auto expires_text = statement->rest;
  // The timestamp has to fill the whole rest of the comment, because parse_rfc3339 rejects
  // trailing characters.
  const auto expires = parse_rfc3339(expires_text);
  if (!expires) return wrong();
  return FeedStatement{.sequence = statement->sequence,
                       .expires = to_sys_seconds(*expires),
                       .expires_text = std::string(expires_text)};
}

Result<FeedSignature> parse_feed_signature(std::string_view text) {
  const auto lines = minisign::split_lines(text);
  if (lines.size() != 4 && lines.size() != 10)
    return refused(fmt::format(
        "The update feed's signature file has {} lines; it must have 4, or 10 with a key "
        "rotation statement.",
        lines.size()));
  // No TRY inside the aggregates below: leaving an initialiser early skips the destructors of
  // the members already made.
  const std::span<const std::string_view> all(lines);
  FeedSignature signature;
  std::string feed_text;
  // The first four lines are joined again into a signature text of their own; the other six, if
  // there are any, go to the rotation parser.
  for (const auto line : all.first(4)) (feed_text += line) += '\n';
  signature.feed = TRY(minisign::parse_signature(feed_text));
  if (lines.size() == 4) return signature;
  signature.rotation = TRY(parse_key_rotation(all.subspan(4)));
  return signature;
}

Result<VerifiedFeed> verify_feed(std::string_view feed, std::string_view signature_text,
                                 const FeedTrust& trust) {
  const FeedSignature signature = TRY(parse_feed_signature(signature_text));

  std::optional<minisign::PublicKey> rotated;
  if (trust.rotated) rotated = TRY(minisign::parse_public_key_line(trust.rotated->key_line));
  // Finds a key by its id alone, which proves nothing until a signature verifies with it. The
  // pointers lead into `trust` and `rotated`, so both must outlive `signer`.
  const auto trusted = [&](const minisign::KeyId& id) -> const minisign::PublicKey* {
    if (id == trust.built_in.key_id) return &trust.built_in;
    if (rotated && id == rotated->key_id) return &*rotated;
    return nullptr;
  };

  const minisign::PublicKey* signer = trusted(signature.feed.key_id);
  std::optional<RotatedKey> handed_over;
  // A rotation statement counts only when the feed's signer is not trusted yet. If it is, a
  // statement in the file is ignored and the result carries no rotation.
  if (!signer) {
    const auto& rotation = signature.rotation;
    // The statement must introduce the very key that signed the feed.
    if (!rotation || rotation->key.key_id != signature.feed.key_id)
      return refused(
          fmt::format("The update feed is signed by the key {}, which this copy does not trust.",
                      minisign::key_id_text(signature.feed.key_id)));
    const minisign::PublicKey* statement_signer = trusted(rotation->signature.key_id);
    if (!statement_signer)
      return refused(fmt::format(
          "The key rotation statement is signed by the key {}, which this copy does not trust.",
          minisign::key_id_text(rotation->signature.key_id)));
    if (auto checked = minisign::verify(*statement_signer, rotation->signature, rotation->key_line);
        !checked)
      return refused("The key rotation statement's signature does not verify: " +
                     checked.error().message);
    // The sequence must rise strictly, whichever key signed the statement: with rotation 3 kept,
    // another 3 is refused and 4 passes. This stops an old statement from bringing back an earlier
    // key.
    if (trust.rotated && rotation->sequence <= trust.rotated->sequence)
      return refused(fmt::format(
          "The key rotation statement {} is not newer than the rotation {} this copy keeps.",
          rotation->sequence, trust.rotated->sequence));
    signer = &rotation->key;
    // A statement of the rotated key continues the chain that made that key trusted; one of the
    // built-in key starts a new chain.
    std::vector<std::string> statements;
    // Comparing addresses tells which key signed. Any signer other than the built-in one came from
    // `rotated`, so trust.rotated holds a value here. With [s1] kept, a new s2 gives [s1, s2] if
    // the rotated key signed it, and [s2] if the built-in key did.
    if (statement_signer != &trust.built_in) statements = trust.rotated->statements;
    statements.push_back(rotation->text);
    handed_over = RotatedKey{.key_line = rotation->key_line,
                             .sequence = rotation->sequence,
                             .statements = std::move(statements)};
  }

  // A handed-over key also has to verify the feed itself before the rotation is returned.
  if (auto checked = minisign::verify(*signer, signature.feed, feed); !checked)
    return refused("The update feed's signature does not verify: " + checked.error().message);
  auto statement = TRY(parse_feed_statement(signature.feed.trusted_comment));
  return VerifiedFeed{.statement = std::move(statement), .rotation = std::move(handed_over)};
}

Result<void> check_feed_freshness(const FeedStatement& statement, std::uint64_t highest_accepted,
                                  std::chrono::system_clock::time_point now) {
  // An equal sequence passes, so the same feed can be fetched again: with 7 accepted, 7 is fine
  // and 6 is refused.
  if (statement.sequence < highest_accepted)
    return refused(fmt::format(
        "The update feed's sequence {} is lower than {}, the highest this copy has accepted: an "
        "older feed is being served.",
        statement.sequence, highest_accepted));
  // The moment of expiry already counts as expired.
  if (now >= statement.expires)
    return refused(fmt::format("The update feed expired at {}.", statement.expires_text));
  return {};
}

// Chooses a key by comparing ids and verifies nothing. The rotated key is returned only when the
// archive's signature names it; with no rotation, unreadable input or another id, the built-in key
// is the answer.
std::string archive_verification_key(std::string_view archive_signature_base64,
                                     std::string_view built_in_base64,
                                     const std::optional<RotatedKey>& rotated) {
  if (!rotated) return std::string(built_in_base64);
  auto key = minisign::parse_public_key_line(rotated->key_line);
  auto text = decode_base64(archive_signature_base64);
  if (!key || !text) return std::string(built_in_base64);
  auto signature = minisign::parse_signature(*text);
  if (signature && signature->key_id == key->key_id)
    return public_key_file_base64(rotated->key_line);
  return std::string(built_in_base64);
}

}  // namespace corvanta
