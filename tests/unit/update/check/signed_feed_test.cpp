/*
 * Checks how an update feed earns trust: its signature's trusted comment must carry a sequence and
 * an expiry, the signing key must be the built-in one or one reached from it through signed
 * rotation statements, and the sequence must not fall below the highest accepted. Helpers build
 * signature texts from separate key pairs; tests pass them to the parser and the verifier, and
 * hand a rotation that was accepted back in as the kept key of a later check. The remaining tests
 * cover which key checks an archive, how the state survives on disk, and whether a staged release
 * is offered to this copy. Refusals are matched by message text, so rewording an error breaks
 * tests here.
 */
#include "update/check/signed_feed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "base/base64.h"
#include "install_fixtures.h"
#include "update/check/rollout.h"
#include "update/check/update_state.h"

namespace corvanta {
namespace {

using testing::MinisignKeys;
using namespace std::chrono_literals;

constexpr std::string_view kFeed = R"({"version":"2.1.0","sequence":7})";
constexpr std::string_view kExpires = "2030-01-01T00:00:00Z";

// The sequence and expiry travel in the minisign trusted comment, which is itself signed, so they
// cannot be altered without the signing key. The sequence inside the JSON of kFeed is separate
// text: passing another `sequence` changes only the comment.
std::string feed_signature(const MinisignKeys& signer, std::string_view feed,
                           std::uint64_t sequence = 7, std::string_view expires = kExpires) {
  return signer.sign(std::string(feed), false,
                     fmt::format("corvanta-feed {} {}", sequence, expires));
}

// `from` hands trust to `to`, as the release tool writes it after the feed's signature.
std::string rotation(const MinisignKeys& from, const MinisignKeys& to, std::uint64_t sequence,
                     std::string named_id = "") {
  // By default the comment names the key being handed over. Another id gives a correctly signed
  // statement whose comment and key line disagree.
  if (named_id.empty()) named_id = to.key_id();
  // Six lines: a comment, the new key's line, then the four lines of a minisign signature over
  // that key line. The feed's signature ends in a newline, so the two texts can simply be joined,
  // which makes a file of ten lines.
  return "untrusted comment: corvanta key rotation\n" + to.public_key_line() + "\n" +
         from.sign(to.public_key_line(), false,
                   fmt::format("corvanta-key-rotation {} {}", sequence, named_id));
}

TEST(FeedStatement, ReadsSequenceAndExpiryAndRefusesEveryOtherComment) {
  auto statement = parse_feed_statement("corvanta-feed 1797588011 2027-01-17T10:00:11+01:00");
  ASSERT_TRUE(statement) << statement.error().message;
  EXPECT_EQ(statement->sequence, 1797588011u);
  // The text keeps its offset as written, whereas `expires` is converted to UTC.
  EXPECT_EQ(statement->expires_text, "2027-01-17T10:00:11+01:00");
  // 2027-01-17T10:00:11Z is 1800180011; an hour east of UTC is an hour earlier.
  EXPECT_EQ(statement->expires.time_since_epoch().count(), 1800180011 - 3600);

  // The first two are comments of other kinds; each of the rest breaks the form in one way: a
  // missing field, a sign before the number, a sequence above 18446744073709551615 (the largest
  // 64-bit value), a day February does not have, an expiry that is no timestamp, a second space.
  for (const char* comment : {
           "corvanta 2.1.0 linux-x86_64 2026-12-18T10:00:07Z",  // an archive's signature
           "timestamp:1700000000\tfile:latest.json",            // minisign's default
           "corvanta-feed 12",
           "corvanta-feed 2027-01-17T10:00:11Z",
           "corvanta-feed +12 2027-01-17T10:00:11Z",
           "corvanta-feed -1 2027-01-17T10:00:11Z",
           "corvanta-feed 99999999999999999999 2027-01-17T10:00:11Z",
           "corvanta-feed 12 2027-02-30T10:00:11Z",
           "corvanta-feed 12 tomorrow",
           "corvanta-feed  12 2027-01-17T10:00:11Z",
       }) {
    auto refused = parse_feed_statement(comment);
    EXPECT_FALSE(refused) << comment;
    // EXPECT_FALSE lets the loop go on after a failure, so the error is read only when there is
    // one and the other comments are still tried.
    if (!refused) {
      EXPECT_NE(refused.error().message.find("does not carry a feed statement"), std::string::npos);
    }
  }
}

// The parser is given no trusted key, so it can judge the layout and whether a rotation's comment
// agrees with its key line, but not whether old_key may hand over at all. That is left to
// verify_feed.
TEST(FeedSignatureFile, HoldsTheFeedSignatureAndAtMostOneRotationStatement) {
  MinisignKeys old_key;
  MinisignKeys new_key;
  const std::string signature = feed_signature(new_key, kFeed);
  auto plain = parse_feed_signature(signature);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->rotation);

  auto rotated = parse_feed_signature(signature + rotation(old_key, new_key, 5));
  ASSERT_TRUE(rotated) << rotated.error().message;
  ASSERT_TRUE(rotated->rotation);
  EXPECT_EQ(rotated->rotation->sequence, 5u);
  EXPECT_EQ(rotated->rotation->key_line, new_key.public_key_line());
  EXPECT_EQ(rotated->rotation->key.key_id, new_key.public_key().key_id);

  struct Case {
    std::string text;
    std::string error_part;
  };
  // Four signature lines plus one stray line make the 5 of the second case. In the last case
  // substr(41) cuts exactly the rotation's first line, 40 characters and its newline, and another
  // line takes its place, so the line count stays right and only the wrong prefix can be refused.
  const std::vector<Case> cases = {
      {"", "has 0 lines"},
      {signature + "untrusted comment: half a statement\n", "has 5 lines"},
      {signature + rotation(old_key, new_key, 5, old_key.key_id()), "names another key"},
      {signature + "trusted comment: x\n" + rotation(old_key, new_key, 5).substr(41),
       "must start with an untrusted comment"},
  };
  for (const auto& c : cases) {
    auto refused = parse_feed_signature(c.text);
    ASSERT_FALSE(refused) << c.error_part;
    EXPECT_NE(refused.error().message.find(c.error_part), std::string::npos)
        << refused.error().message;
  }
}

// googletest builds a new fixture object for each test, so keys are not shared between tests.
// m_second and m_third become trusted only through rotation statements, and no statement ever
// hands trust to m_stranger.
class VerifyFeed : public ::testing::Test {
 protected:
  MinisignKeys m_built_in;
  MinisignKeys m_second;
  MinisignKeys m_third;
  MinisignKeys m_stranger;

  // Without an argument this is a copy that has not followed a rotation yet; with one, a copy that
  // kept a key from an earlier feed. The built-in key is present either way, because a rotation
  // may start from it again.
  FeedTrust trust(std::optional<RotatedKey> rotated = std::nullopt) {
    return FeedTrust{.built_in = m_built_in.public_key(), .rotated = std::move(rotated)};
  }
};

TEST_F(VerifyFeed, AcceptsOnlyTheBytesATrustedKeySigned) {
  auto verified = verify_feed(kFeed, feed_signature(m_built_in, kFeed), trust());
  ASSERT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(verified->statement.sequence, 7u);
  EXPECT_FALSE(verified->rotation);

  struct Case {
    std::string feed;
    std::string signature;
    std::string error;
  };
  // Same length and same sequence as kFeed, with one digit changed, so nothing but the signature
  // check can tell the two apart.
  const std::string changed = R"({"version":"9.1.0","sequence":7})";
  const std::vector<Case> cases = {
      {changed, feed_signature(m_built_in, kFeed),
       "The update feed's signature does not verify: Signature verification failed: the data "
       "does not match its signature."},
      {std::string(kFeed), feed_signature(m_stranger, kFeed),
       "The update feed is signed by the key " + m_stranger.key_id() +
           ", which this copy does not trust."},
      // A correct signature of the same bytes made for something else is no feed statement.
      {std::string(kFeed), m_built_in.sign(std::string(kFeed)),
       "The update feed's signature does not carry a feed statement (\"corvanta-feed <sequence> "
       "<expires>\")."},
  };
  for (const auto& c : cases) {
    auto refused = verify_feed(c.feed, c.signature, trust());
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message, c.error);
  }
}

TEST_F(VerifyFeed, ARotationStatementFromATrustedKeyHandsTrustToTheNewKey) {
  const std::string signed_by_second = feed_signature(m_second, kFeed);
  const std::string to_second = rotation(m_built_in, m_second, 10);
  // trust() knows the built-in key alone. The feed's signature by m_second counts only because the
  // appended statement, signed by the built-in key, brings m_second in.
  auto first = verify_feed(kFeed, signed_by_second + to_second, trust());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->rotation);
  // The statement is kept with the key, as written, for whoever must check it again.
  EXPECT_EQ(*first->rotation, (RotatedKey{m_second.public_key_line(), 10, {to_second}}));

  // Kept, the key signs feeds on its own, and it may hand over to the next key in turn; the
  // chain from the built-in key then holds both statements.
  const RotatedKey kept = *first->rotation;
  // The same signature without its statement now passes on the strength of `kept`. Nothing new was
  // handed over, so the result reports no rotation to keep.
  auto alone = verify_feed(kFeed, signed_by_second, trust(kept));
  ASSERT_TRUE(alone) << alone.error().message;
  EXPECT_FALSE(alone->rotation);
  const std::string to_third = rotation(m_second, m_third, 20);
  auto next = verify_feed(kFeed, feed_signature(m_third, kFeed) + to_third, trust(kept));
  ASSERT_TRUE(next) << next.error().message;
  // Comparing the optional itself, without dereferencing it, makes a missing rotation a plain test
  // failure.
  EXPECT_EQ(next->rotation, (RotatedKey{m_third.public_key_line(), 20, {to_second, to_third}}));
  // Replays the chain from the built-in key alone: statement 10 is signed by the built-in key and
  // yields m_second, statement 20 is signed by m_second and yields m_third. The order matters,
  // since 20 could not be checked before 10 has introduced its signer.
  auto followed = follow_key_rotations(m_built_in.public_key(), next->rotation->statements);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ((*followed)->key.key_id, m_third.public_key().key_id);
  // The built-in key stays the root: it may rotate too, and its statement starts a new chain.
  const std::string from_root = rotation(m_built_in, m_third, 21);
  // 21 is above the kept 10, so the statement counts as newer. The list is replaced and not
  // extended: to_second is no longer needed once the built-in key names m_third directly.
  auto rerooted = verify_feed(kFeed, feed_signature(m_third, kFeed) + from_root, trust(kept));
  ASSERT_TRUE(rerooted) << rerooted.error().message;
  EXPECT_EQ(rerooted->rotation, (RotatedKey{m_third.public_key_line(), 21, {from_root}}));
}

TEST_F(VerifyFeed, RefusesRotationsItCannotTraceToATrustedKey) {
  const RotatedKey second{m_second.public_key_line(), 10, {rotation(m_built_in, m_second, 10)}};
  struct Case {
    std::string name;
    std::string signature;
    std::optional<RotatedKey> kept;
    std::string error;
  };
  // In the replay case the kept rotation and the statement both carry 10, so an equal sequence is
  // already too old. In the last case the statement itself is valid, but it hands over to m_second
  // while the feed is signed by m_third.
  const std::vector<Case> cases = {
      {"statement by a stranger",
       feed_signature(m_third, kFeed) + rotation(m_stranger, m_third, 30), std::nullopt,
       "The key rotation statement is signed by the key " + m_stranger.key_id() +
           ", which this copy does not trust."},
      // A copy that missed one rotation follows it; one that missed two does not.
      {"statement by a key only a missed rotation trusted",
       feed_signature(m_third, kFeed) + rotation(m_second, m_third, 20), std::nullopt,
       "The key rotation statement is signed by the key " + m_second.key_id() +
           ", which this copy does not trust."},
      {"an old statement replayed",
       feed_signature(m_third, kFeed) + rotation(m_built_in, m_third, 10), second,
       "The key rotation statement 10 is not newer than the rotation 10 this copy keeps."},
      {"a statement for another key than the feed's",
       feed_signature(m_third, kFeed) + rotation(m_built_in, m_second, 40), std::nullopt,
       "The update feed is signed by the key " + m_third.key_id() +
           ", which this copy does not trust."},
  };
  for (const auto& c : cases) {
    auto refused = verify_feed(kFeed, c.signature, trust(c.kept));
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message, c.error) << c.name;
  }

  // The statement's own signature must hold: a statement whose key line was swapped.
  std::string swapped = feed_signature(m_third, kFeed) + rotation(m_built_in, m_second, 40);
  // Only the key line is exchanged. The signed comment still names m_second's id, so the refusal
  // is about that mismatch. The feed's own signature comes from m_third and holds no key line, so
  // find() lands in the statement.
  swapped.replace(swapped.find(m_second.public_key_line()), m_second.public_key_line().size(),
                  m_third.public_key_line());
  auto forged = verify_feed(kFeed, swapped, trust());
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().message.find("names another key"), std::string::npos)
      << forged.error().message;
}

TEST(FeedFreshness, RefusesALowerSequenceAndAnExpiredFeed) {
  const auto statement = *parse_feed_statement("corvanta-feed 20 2030-01-01T00:00:00Z");
  // One day before the expiry, so the checks that use it turn on the sequence alone.
  const auto before = std::chrono::sys_days{std::chrono::year{2029} / 12 / 31};
  EXPECT_TRUE(check_feed_freshness(statement, 19, before));
  EXPECT_TRUE(check_feed_freshness(statement, 20, before));  // the same feed fetched again
  auto lower = check_feed_freshness(statement, 21, before);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message,
            "The update feed's sequence 20 is lower than 21, the highest this copy has accepted: "
            "an older feed is being served.");
  // The clock stands exactly at the expiry, which already counts as expired. With 0 as the highest
  // accepted sequence the other rule cannot be what refuses the feed.
  auto expired = check_feed_freshness(statement, 0, statement.expires);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "The update feed expired at 2030-01-01T00:00:00Z.");
}

TEST(ArchiveKey, TheRotatedKeyOnlyForArchivesItSigned) {
  MinisignKeys built_in;
  MinisignKeys rotated;
  const std::string built_in_b64 = testing::base64(built_in.public_key_text());
  // The statements are left empty on purpose: the choice depends on which key signed the archive,
  // and the chain behind the kept key is not replayed for it.
  const RotatedKey kept{rotated.public_key_line(), 3, {}};
  const std::string by_rotated = testing::base64(rotated.sign("archive"));
  const std::string by_built_in = testing::base64(built_in.sign("archive"));

  const std::string chosen = archive_verification_key(by_rotated, built_in_b64, kept);
  EXPECT_NE(chosen, built_in_b64);
  // The chosen key verifies what the rotated key signed, through the archive's own verifier.
  auto chosen_key = minisign::parse_public_key(*decode_base64(chosen));
  ASSERT_TRUE(chosen_key);
  EXPECT_EQ(chosen_key->key_id, rotated.public_key().key_id);
  // The built-in key is the fallback: for its own signatures, when no rotated key is kept, and for
  // a signature that cannot be decoded. The choice itself reports no error.
  EXPECT_EQ(archive_verification_key(by_built_in, built_in_b64, kept), built_in_b64);
  EXPECT_EQ(archive_verification_key(by_rotated, built_in_b64, std::nullopt), built_in_b64);
  EXPECT_EQ(archive_verification_key("not base64", built_in_b64, kept), built_in_b64);
}

TEST(UpdateStateFile, KeptPrivateAndWhole) {
  testing::TempDir dir;
  // Neither the file nor its folders exist yet, so loading has to give a default state and the
  // first change has to create the folders.
  const auto file = dir.path() / "state/Corvanta/update-state.json";
  EXPECT_EQ(load_update_state(file), UpdateState{});

  // The callback edits the state in place and the call returns the state it stored, which the next
  // load must equal.
  auto written = change_update_state(file, [](UpdateState& state) {
    state.feed_sequence = 42;
    state.rollout_bucket = 7;
    // This line is far too short for a minisign key, yet it must come back unchanged: the state
    // file keeps the key as text.
    state.rotated_key = RotatedKey{"RWQkeyline", 9, {"statement 1\n", "statement 2\n"}};
    state.rotation_root = "0123456789ABCDEF";
  });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(load_update_state(file), *written);
  struct stat file_status {};
  struct stat folder_status {};
  ASSERT_EQ(::stat(file.c_str(), &file_status), 0);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &folder_status), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits. Only the owner
  // may read or write the file or enter its folder.
  EXPECT_EQ(file_status.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_status.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));

  // Concurrent checks of one process never lose each other's writes.
  std::vector<std::thread> threads;
  // Eight threads add one ten times each, so 42 must become 122. If loading and saving were not
  // one guarded step, two threads could read the same number and one increment would vanish.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j)
        ASSERT_TRUE(change_update_state(file, [](UpdateState& state) { ++state.feed_sequence; }));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load_update_state(file).feed_sequence, 42u + 80u);

  // A damaged file reads as a fresh copy's state and is replaced by the next write.
  testing::write_file(file, "{\"feedSequence\": ");
  EXPECT_EQ(load_update_state(file), UpdateState{});
  ASSERT_TRUE(change_update_state(file, [](UpdateState& state) { state.feed_sequence = 3; }));
  EXPECT_EQ(load_update_state(file).feed_sequence, 3u);
}

TEST(Rollout, ABucketBelowTheShareIsOfferedAndAHaltStopsEveryone) {
  struct Case {
    std::optional<std::uint32_t> rollout;
    bool critical;
    bool halted;
    std::optional<std::uint32_t> bucket;
    bool ignore_share;
    bool offered;
  };
  // The rows fix the precedence: a halt wins over everything, then a critical release or the
  // user's request skips the share, and only then is the bucket compared. The comparison is
  // strict, so a share of 10 covers buckets 0 to 9 and a share of 0 covers none.
  const Case cases[] = {
      {std::nullopt, false, false, std::nullopt, false, true},  // no staging: everyone
      {10, false, false, 9, false, true},
      {10, false, false, 10, false, false},
      {0, false, false, 0, false, false},
      {100, false, false, 99, false, true},
      {10, false, false, std::nullopt, false, false},  // no bucket kept: waits for all
      {10, true, false, 50, false, true},              // critical: everyone at once
      {10, false, false, 50, true, true},              // the user asked
      {10, false, true, 5, false, false},              // halted
      {10, true, true, 5, true, false},                // a halt beats both
      {std::nullopt, false, true, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    UpdateManifest manifest;
    manifest.rollout = c.rollout;
    manifest.critical = c.critical;
    manifest.halted = c.halted;
    // 999 in the failure text stands for an empty optional.
    EXPECT_EQ(offered_to_this_copy(manifest, c.bucket, c.ignore_share), c.offered)
        << "rollout " << c.rollout.value_or(999) << " bucket " << c.bucket.value_or(999)
        << " critical " << c.critical << " halted " << c.halted << " ignore " << c.ignore_share;
  }
  std::set<std::uint32_t> drawn;
  for (int i = 0; i < 200; ++i) {
    const auto bucket = draw_rollout_bucket();
    ASSERT_LT(bucket, kRolloutBuckets);
    drawn.insert(bucket);
  }
  // Catches a draw that is constant or stuck in a narrow range. Over 100 equally likely buckets,
  // 200 draws would hit about 87 different ones, so 50 leaves ample room for chance.
  EXPECT_GT(drawn.size(), 50u);
}

}  // namespace
}  // namespace corvanta
