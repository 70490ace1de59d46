/*
 * Checks how trust moves from a root key to later keys through a chain of signed statements, and
 * which key an archive is then verified with. A helper builds statements from generated key pairs,
 * and the tests pass them in chains that hold or are broken in one particular way. The first test
 * follows chains directly and pins the error for each break; the second picks a key from a
 * signature and a chain, then verifies the archive with it.
 */
#include "update/signature/key_rotation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_fixtures.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {
namespace {

using testing::MinisignKeys;

// `from` hands trust to `to`, in the form the release tool writes.
std::string statement(const MinisignKeys& from, const MinisignKeys& to, std::uint64_t sequence) {
  // The new key's line is both carried in the text and signed by the old key. The signed comment
  // repeats the sequence and the new key's id, for example "corvanta-key-rotation 10" and then the
  // id, which ties both to that key.
  return "untrusted comment: corvanta key rotation\n" + to.public_key_line() + "\n" +
         from.sign(to.public_key_line(), false,
                   fmt::format("corvanta-key-rotation {} {}", sequence, to.key_id()));
}

class KeyRotationChain : public ::testing::Test {
 protected:
  // Valid chains run from m_root to m_second to m_third; m_stranger signs or replaces links to
  // break them.
  MinisignKeys m_root;
  MinisignKeys m_second;
  MinisignKeys m_third;
  MinisignKeys m_stranger;
};

TEST_F(KeyRotationChain, LeadsFromTheRootKeyOnlyThroughStatementsEachKeySigned) {
  // An empty chain is a success holding no value, which callers must tell apart from an error: the
  // outer result is checked first, then the inner one.
  auto none = follow_key_rotations(m_root.public_key(), {});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);

  const std::vector<std::string> chain = {statement(m_root, m_second, 10),
                                          statement(m_second, m_third, 20)};
  auto followed = follow_key_rotations(m_root.public_key(), chain);
  ASSERT_TRUE(followed) << followed.error().message;
  ASSERT_TRUE(*followed);
  // The result describes the last link only: its key, sequence 20 and full text, with nothing of
  // statement 10.
  EXPECT_EQ((*followed)->key.key_id, m_third.public_key().key_id);
  EXPECT_EQ((*followed)->key_line, m_third.public_key_line());
  EXPECT_EQ((*followed)->sequence, 20u);
  EXPECT_EQ((*followed)->text, chain[1]);

  std::string forged = statement(m_root, m_second, 10);
  // Only the carried key line changes; the signature and its comment still speak of m_second, so
  // the two disagree.
  forged.replace(forged.find(m_second.public_key_line()), m_second.public_key_line().size(),
                 m_stranger.public_key_line());
  std::string bent = statement(m_root, m_second, 10);
  // The search starts before the closing newline, so it finds the one that precedes the last line.
  const auto last_line = bent.rfind('\n', bent.size() - 2) + 1;
  // Picking 'B' when the character is already 'A' guarantees a change, and both are valid base64,
  // so the line still decodes and fails as a signature.
  bent[last_line + 3] = bent[last_line + 3] == 'A' ? 'B' : 'A';  // the global signature
  std::vector<std::string> too_long;
  // The loop makes one statement more than the limit. From the second on, the links are also
  // signed by the wrong key, so the expected message shows that the length is checked first.
  for (std::size_t i = 0; i <= kMaxKeyRotations; ++i)
    too_long.push_back(statement(m_root, m_second, i + 1));

  struct Case {
    std::string name;
    std::vector<std::string> chain;
    std::string error;
  };
  // A wrong signer on the first statement is measured against the root key, on later ones against
  // the key handed over just before. Sequences must strictly rise: 10 after 10 is refused. Cutting
  // at 60 characters leaves the first line and part of the key line, hence 2 lines.
  const std::vector<Case> cases = {
      {"a stranger's statement",
       {statement(m_stranger, m_second, 10)},
       "The key rotation statement is signed by the key " + m_stranger.key_id() +
           ", which this copy does not trust."},
      {"a chain that does not start at the root",
       {statement(m_second, m_third, 20)},
       "The key rotation statement is signed by the key " + m_second.key_id() +
           ", which this copy does not trust."},
      {"a link signed by another key than the one before",
       {statement(m_root, m_second, 10), statement(m_stranger, m_third, 20)},
       "The key rotation statement 20 is signed by the key " + m_stranger.key_id() +
           ", not by the key " + m_second.key_id() + " that the statement before it handed over."},
      {"a later statement that is not newer",
       {statement(m_root, m_second, 10), statement(m_second, m_third, 10)},
       "The key rotation statement 10 is not newer than the statement 10 before it."},
      {"a key line swapped",
       {forged},
       "The key rotation statement names another key than the one it carries."},
      {"a signature changed", {bent}, "The key rotation statement's signature does not verify: "},
      {"half a statement",
       {statement(m_root, m_second, 10).substr(0, 60)},
       "The key rotation statement has 2 lines; it must have 6."},
      {"too many", too_long,
       fmt::format("The chain of {} key rotation statements is longer than {}.",
                   kMaxKeyRotations + 1, kMaxKeyRotations)},
  };
  for (const auto& c : cases) {
    auto refused = follow_key_rotations(m_root.public_key(), c.chain);
    ASSERT_FALSE(refused) << c.name;
    // Compares only the beginning, because the message for a changed signature goes on with a
    // reason that is not pinned here.
    EXPECT_EQ(refused.error().message.substr(0, c.error.size()), c.error) << c.name;
  }
}

// The key an archive is checked with: the chain's last key for what it signed, the root key for
// the rest; a key the chain replaced verifies nothing.
TEST_F(KeyRotationChain, ChoosesTheArchiveKeyOnlyThroughAChainThatHolds) {
  const std::string root_key = testing::base64(m_root.public_key_text());
  const std::string archive = "archive bytes";
  const std::vector<std::string> chain = {statement(m_root, m_second, 10),
                                          statement(m_second, m_third, 20)};
  struct Case {
    std::string name;
    const MinisignKeys* signer;
    std::vector<std::string> chain;
    bool verifies;
  };
  // With the full chain, m_root and m_third verify but m_second, the middle key, does not. With
  // chain[0] alone trust ends at m_second, so a signature by m_third fails.
  const std::vector<Case> cases = {
      {"the root key, no chain", &m_root, {}, true},
      {"the root key, with a chain", &m_root, chain, true},
      {"the chain's last key", &m_third, chain, true},
      {"a key the chain replaced", &m_second, chain, false},
      {"the last key without its chain", &m_third, {}, false},
      {"the last key after part of its chain", &m_third, {chain[0]}, false},
  };
  for (const auto& c : cases) {
    const std::string signature = testing::base64(c.signer->sign(archive));
    // Choosing a key succeeds even for signers that are not accepted; their refusal comes from the
    // verification that follows.
    auto key = archive_key_through_rotations(signature, root_key, c.chain);
    ASSERT_TRUE(key) << c.name << ": " << key.error().message;
    EXPECT_EQ(verify_update_signature(archive, signature, *key).has_value(), c.verifies) << c.name;
  }
  // A chain that does not hold is refused before any key is chosen.
  const std::vector<std::string> stranger_chain = {statement(m_stranger, m_third, 20)};
  // The archive is signed by the very key the statement names, so the refusal can only come from
  // who signed the statement.
  auto refused = archive_key_through_rotations(testing::base64(m_third.sign(archive)), root_key,
                                               stranger_chain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The key rotation statement is signed by the key " +
                                         m_stranger.key_id() + ", which this copy does not trust.");
}

}  // namespace
}  // namespace corvanta
