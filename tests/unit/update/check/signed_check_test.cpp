// The check over HTTPS with signed feeds: what it refuses, what it keeps, whom it offers a
// staged release.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "https_test_server.h"
#include "install_fixtures.h"
#include "update/check/update_check.h"
#include "update/check/update_state.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {
namespace {

using json = nlohmann::json;
using testing::HttpsTestServer;
using testing::MinisignKeys;
using testing::TestCertificates;

// The feeds below use the key linux-x86_64, which this triple reaches as its second fallback,
// after linux-x86_64-app.
constexpr PlatformTriple kLinux{"linux", "x86_64", "app"};
// One year after the fixed clock in check(), so the feeds stay valid whatever the real date is.
constexpr std::string_view kExpires = "2030-01-01T00:00:00Z";

// Files served by path; anything else is 404.
class FeedServer {
 public:
  // The handler runs on the server's side while the test thread changes the maps, so both take the
  // same lock. It keeps a pointer to this object, which therefore must not move.
  FeedServer()
      : m_server(TestCertificates::get().server_cert, TestCertificates::get().server_key,
                 [this](const httplib::Request& request, httplib::Response& response) {
                   std::lock_guard lock(m_mutex);
                   // A status set with answer() wins over a file at the same path.
                   if (auto status = m_statuses.find(request.path); status != m_statuses.end()) {
                     response.status = status->second;
                     return;
                   }
                   auto it = m_files.find(request.path);
                   if (it == m_files.end()) {
                     response.status = 404;
                     return;
                   }
                   response.set_content(it->second, "application/json");
                 }) {}

  // Replaces what was there before, which lets a test publish feed after feed at one address
  // between checks.
  void put(const std::string& path, std::string content) {
    std::lock_guard lock(m_mutex);
    m_files[path] = std::move(content);
  }
  void answer(const std::string& path, int status) {
    std::lock_guard lock(m_mutex);
    m_statuses[path] = status;
  }
  std::string url(const std::string& path) const { return m_server.url(path); }

 private:
  std::mutex m_mutex;
  std::map<std::string, std::string> m_files;
  std::map<std::string, int> m_statuses;
  // Declared last, so the mutex and the maps exist before the first request can arrive and outlive
  // the server on destruction.
  HttpsTestServer m_server;
};

// The defaults describe a valid feed with a release newer than the 2.0.8 that check() reports, so
// a test names just the fields it is about.
struct Feed {
  std::uint64_t sequence = 10;
  std::string version = "2.1.0";
  std::string expires = std::string(kExpires);
  json extra = json::object();  // rollout fields
};

// The same feed gives the same bytes each time, because the JSON object keeps its keys sorted. A
// test that signs the text separately depends on this.
std::string manifest_text(const Feed& feed) {
  json document = {{"version", feed.version},
                   {"sequence", feed.sequence},
                   {"expires", feed.expires},
                   {"platforms",
                    {{"linux-x86_64",
                      {{"url", "https://downloads.example.com/c.tar.gz"},
                       {"signature", testing::base64("archive signature")}}}}}};
  // Merges at the top level, so a "platforms" value in extra replaces the whole table built above.
  document.update(feed.extra);
  return document.dump();
}

// Each test gets its own built-in key and state file. Checks within one test share that file, so
// an accepted feed affects the ones after it.
class SignedCheck : public ::testing::Test {
 protected:
  // Publishes `feed` signed by `signer` (with `statement` after the signature) at `path`.
  void publish(FeedServer& server, const Feed& feed, const MinisignKeys& signer,
               const std::string& path = "/latest.json", const std::string& statement = "") {
    // Built once and used for both files, because the signature has to cover exactly the bytes
    // that are served.
    const std::string text = manifest_text(feed);
    server.put(path, text);
    // The signature sits beside the manifest with .minisig added to its path. Its signed comment
    // repeats the sequence and expiry, for example "corvanta-feed 10 2030-01-01T00:00:00Z", and a
    // rotation statement may follow.
    server.put(
        path + ".minisig",
        signer.sign(text, false, fmt::format("corvanta-feed {} {}", feed.sequence, feed.expires)) +
            statement);
  }

  // Builds the statement by which the old key vouches for the new one: a comment, the new key's
  // line, and the old key's signature over that line. The signed comment also carries the sequence
  // and the new key's id.
  std::string rotation(const MinisignKeys& from, const MinisignKeys& to, std::uint64_t sequence) {
    const auto id = minisign::key_id_text(minisign::parse_public_key(to.public_key_text())->key_id);
    return "untrusted comment: rotation\n" + to.public_key_line() + "\n" +
           from.sign(to.public_key_line(), false,
                     fmt::format("corvanta-key-rotation {} {}", sequence, id));
  }

  // Settings and environment are built afresh for every call, so the state file is all that one
  // check passes to the next. Giving another built_in key acts as a different build using the same
  // state.
  Result<std::optional<PendingUpdate>> check(std::vector<std::string> endpoints,
                                             const CheckOptions& options = {},
                                             const MinisignKeys* built_in = nullptr) {
    UpdaterSettings settings{
        .endpoints = std::move(endpoints),
        .pubkey = testing::base64((built_in ? *built_in : m_built_in).public_key_text()),
        .ca_file = {},
        .accept_unsigned_feeds = false};
    // The clock stands at the start of 2029 to make expiry predictable, and the test certificate
    // authority is named so that the local server's certificate is accepted.
    CheckEnvironment environment{
        .current_version = "2.0.8",
        .executable_path = "/opt/Corvanta/corvanta",
        .platform = kLinux,
        .http = {.ca_bundle_file = TestCertificates::get().ca_file.string()},
        .diagnostics = nullptr,
        .state_file = m_state_file,
        .now = [] { return std::chrono::sys_days{std::chrono::year{2029} / 1 / 1}; }};
    return check_for_update(settings, options, environment);
  }

  // "No update" also counts as accepted here, because it is a value and not an error. The marker
  // text lets the test go on after the failed expectation.
  std::string refusal(const Result<std::optional<PendingUpdate>>& result) {
    EXPECT_FALSE(result);
    return result ? std::string("(accepted)") : result.error().message;
  }

  // Reads the file anew each time, so the tests see what was really written and not a copy in
  // memory.
  UpdateState state() const { return load_update_state(m_state_file); }

  MinisignKeys m_built_in;
  // Must stay above m_state_file, whose initial value is built from this directory.
  testing::TempDir m_dir;
  std::filesystem::path m_state_file = m_dir.path() / "Corvanta/update-state.json";
};

// The steps build on each other: sequence 10 is accepted early on, and every later refusal is
// measured against it.
TEST_F(SignedCheck, EachRefusalHasItsOwnTextAndTheCurrentStateStays) {
  FeedServer server;
  MinisignKeys stranger;
  const std::string endpoint = server.url("/latest.json");

  // Served without a .minisig file, so the request for the signature gets the 404 that the message
  // quotes.
  server.put("/latest.json", manifest_text({}));
  EXPECT_EQ(refusal(check({endpoint})),
            "The update feed is not signed: " + server.url("/latest.json.minisig") +
                " answered 404. This copy installs only from a signed feed.");

  // The signature is well made, but its key is neither built in nor introduced by a rotation.
  publish(server, {}, stranger);
  EXPECT_NE(refusal(check({endpoint})).find("which this copy does not trust"), std::string::npos);

  publish(server, {.sequence = 10}, m_built_in);
  auto accepted = check({endpoint});
  ASSERT_TRUE(accepted) << accepted.error().message;
  ASSERT_TRUE(*accepted);
  EXPECT_EQ((*accepted)->version, "2.1.0");
  EXPECT_EQ(state().feed_sequence, 10u);

  // Correctly signed and not expired, so the lower sequence is the sole reason left to refuse it.
  publish(server, {.sequence = 9}, m_built_in);
  EXPECT_EQ(refusal(check({endpoint})),
            "The update feed's sequence 9 is lower than 10, the highest this copy has accepted: "
            "an older feed is being served.");

  // The sequence goes up to 11 so that it passes, and the expiry lies one second before the fixed
  // clock.
  publish(server, {.sequence = 11, .expires = "2028-12-31T23:59:59Z"}, m_built_in);
  EXPECT_EQ(refusal(check({endpoint})), "The update feed expired at 2028-12-31T23:59:59Z.");

  // The manifest must repeat its signed statement.
  publish(server, {.sequence = 12}, m_built_in);
  // Replaces just the signature. It is valid for the served bytes, but its signed comment says 13
  // where the manifest says 12.
  server.put("/latest.json.minisig", m_built_in.sign(manifest_text({.sequence = 12}), false,
                                                     fmt::format("corvanta-feed 13 {}", kExpires)));
  EXPECT_EQ(refusal(check({endpoint})),
            "The update feed's \"sequence\" and \"expires\" differ from its signed statement.");

  // An unsigned "no update" is refused as well, and the next endpoint asked.
  FeedServer empty;
  empty.answer("/latest.json", 204);
  EXPECT_EQ(refusal(check({empty.url("/latest.json")})),
            "The update endpoint answered 204 No Content instead of a signed feed. This copy "
            "takes \"no update\" only from a signed feed.");
  // Sequences 11 and 12 were refused and must leave no trace, or a refused feed could block good
  // ones with lower numbers.
  EXPECT_EQ(state().feed_sequence, 10u);
}

TEST_F(SignedCheck, ARefusedFeedMovesOnToTheNextEndpoint) {
  FeedServer mirror;
  FeedServer origin;
  publish(origin, {.sequence = 20}, m_built_in);
  // Raises the highest accepted sequence to 20, which makes the mirror's 5 stale.
  ASSERT_TRUE(check({origin.url("/latest.json")}));

  publish(mirror, {.sequence = 5, .version = "2.0.9"}, m_built_in);  // a stale mirror
  // The origin still serves sequence 20, equal to the stored one. Equal is accepted and lower is
  // refused, otherwise a second check of an unchanged feed would fail.
  auto result = check({mirror.url("/latest.json"), origin.url("/latest.json")});
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, "2.1.0");

  // Every endpoint refused: the last refusal is the answer.
  auto both = check({origin.url("/missing.json"), mirror.url("/latest.json")});
  EXPECT_NE(refusal(both).find("sequence 5 is lower than 20"), std::string::npos);
}

TEST_F(SignedCheck, ARotationIsKeptAndItsKeyVerifiesArchivesItSigned) {
  FeedServer server;
  MinisignKeys next;
  const std::string endpoint = server.url("/latest.json");
  const std::string statement = rotation(m_built_in, next, 30);
  // The new key signs this feed, so the statement from the built-in key is what makes it
  // acceptable.
  publish(server, {.sequence = 30}, next, "/latest.json", statement);

  auto found = check({endpoint});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  const UpdateState kept = state();
  ASSERT_TRUE(kept.rotated_key);
  EXPECT_EQ(kept.rotated_key->key_line, next.public_key_line());
  // The state also records the built-in key from which the rotation started, so a build with
  // another key can tell that the rotation is not its own.
  EXPECT_EQ(
      kept.rotation_root,
      minisign::key_id_text(minisign::parse_public_key(m_built_in.public_key_text())->key_id));
  EXPECT_EQ(kept.feed_sequence, 30u);
  EXPECT_EQ(kept.rotated_key->statements, std::vector<std::string>{statement});
  // An archive the built-in key signed needs no statement.
  EXPECT_TRUE((*found)->key_rotation.empty());

  // From now on the new key signs feeds alone, and its archives are checked with it.
  Feed feed{.sequence = 31};
  const std::string archive_signature = testing::base64(next.sign("archive"));
  // Replaces the default platform table, so the archive signature offered now comes from the new
  // key.
  feed.extra["platforms"] = {
      {"linux-x86_64",
       {{"url", "https://downloads.example.com/c.tar.gz"}, {"signature", archive_signature}}}};
  // Published without the statement: trust in the new key has to come from the saved state.
  publish(server, feed, next);
  auto again = check({endpoint});
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->pubkey, public_key_file_base64(next.public_key_line()));
  // The install carries the statement along, for the privileged step to check itself.
  EXPECT_EQ((*again)->key_rotation, std::vector<std::string>{statement});
  // Verifies with the key taken from the update itself, which shows that the key passed on really
  // matches the archive's signature.
  EXPECT_TRUE(
      minisign::verify(*minisign::parse_public_key(*decode_signature_file((*again)->pubkey)),
                       *minisign::parse_signature(next.sign("archive")), "archive"));

  // A build with another built-in key starts from that key alone.
  MinisignKeys other_build;
  // The state file still holds the rotated key, but its root is a different built-in key, so it
  // does not count and the feed's signer is unknown.
  EXPECT_NE(refusal(check({endpoint}, {}, &other_build)).find("does not trust"), std::string::npos);
}

TEST_F(SignedCheck, AStagedReleaseReachesCopiesInsideTheShareAndAHaltStopsIt) {
  FeedServer server;
  const std::string endpoint = server.url("/latest.json");
  // The bucket is not known beforehand, so at 50 percent either outcome is right, and the test
  // asks just that the check succeeds.
  publish(server, {.sequence = 40, .extra = {{"rollout", 50}}}, m_built_in);
  ASSERT_TRUE(check({endpoint}));
  const auto bucket = state().rollout_bucket;
  ASSERT_TRUE(bucket) << "the bucket is drawn at the first staged release";

  // At a share equal to the bucket this copy is just outside; one more and it is inside.
  publish(server, {.sequence = 41, .extra = {{"rollout", *bucket}}}, m_built_in);
  auto outside = check({endpoint});
  ASSERT_TRUE(outside) << outside.error().message;
  EXPECT_FALSE(*outside);
  // The same feed is offered when the caller asks to ignore the rollout, so the share was what
  // held it back.
  auto asked = check({endpoint}, CheckOptions{.ignore_rollout = true});
  ASSERT_TRUE(asked) << asked.error().message;
  EXPECT_TRUE(*asked);

  publish(server, {.sequence = 42, .extra = {{"rollout", *bucket + 1}}}, m_built_in);
  auto inside = check({endpoint});
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_TRUE(*inside);
  // The bucket is drawn once and kept; a new draw at each check would move a copy in and out of
  // the share.
  EXPECT_EQ(state().rollout_bucket, bucket);

  // At share 0 even bucket 0 is outside, so the offer can be explained by the critical flag alone.
  publish(server, {.sequence = 43, .extra = {{"rollout", 0}, {"critical", true}}}, m_built_in);
  auto critical = check({endpoint});
  ASSERT_TRUE(critical && *critical);

  // A halt outranks both a full share and the request to ignore the rollout.
  publish(server, {.sequence = 44, .extra = {{"rollout", 100}, {"halted", true}}}, m_built_in);
  for (bool ignore : {false, true}) {
    auto halted = check({endpoint}, CheckOptions{.ignore_rollout = ignore});
    ASSERT_TRUE(halted) << halted.error().message;
    EXPECT_FALSE(*halted);
  }
  // A feed that offers nothing has still been accepted, so its sequence counts and older feeds
  // cannot undo the halt.
  EXPECT_EQ(state().feed_sequence, 44u);
}

}  // namespace
}  // namespace corvanta
