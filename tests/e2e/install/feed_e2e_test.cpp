// The signed feed from end to end: a real bundle of the shell, its update endpoint on
// 127.0.0.1 and pages asking the updater, as a maker's feed and an attacker's meet them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "headless_session.h"
#include "https_test_server.h"
#include "install_fixtures.h"
#include "update/install/bundle_marker.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kKeys = CORVANTA_E2E_KEYS;
// Feed URLs and the expected refusal texts are built from this origin, and Endpoint listens on the
// same port.
const std::string kOrigin = "https://127.0.0.1:" + std::to_string(CORVANTA_E2E_UPDATE_PORT);
constexpr std::string_view kFuture = "2099-01-01T00:00:00Z";

// Returns the status of std::system, which is 0 only when the shell ran the command and it exited
// with 0; callers compare it with nothing else.
int run(const std::string& command) {
  return std::system(command.c_str());
}

// Signs `data` with the secret key file `key` and the trusted comment `comment`.
std::string sign_with(const fs::path& key, const std::string& data, const std::string& comment,
                      const fs::path& work) {
  // Each call reuses the same three file names in `work`, so one signing must be complete and read
  // back before the next begins.
  testing::write_file(work / "data", data);
  testing::write_file(work / "comment", comment);
  // The comment reaches minisign through a file and a quoted $(cat), so the shell does not
  // interpret what it contains. The paths stand in single quotes and must not contain one
  // themselves.
  EXPECT_EQ(run(fmt::format("minisign -S -s '{}' -m '{}' -x '{}' -t \"$(cat '{}')\" >/dev/null",
                            key.string(), (work / "data").string(), (work / "data.sig").string(),
                            (work / "comment").string())),
            0);
  return testing::read_file(work / "data.sig");
}

// Returns the second line of a minisign public key file, the base64 key below the untrusted
// comment. Without a final newline the length runs past the end and substr cuts it to what is
// there.
std::string key_line(const std::string& public_key_text) {
  const auto start = public_key_text.find('\n') + 1;
  return public_key_text.substr(start, public_key_text.find('\n', start) - start);
}

// Gives the key id as minisign prints it. The decoded blob holds two algorithm bytes, then the id
// in bytes 2 to 9, least significant first, so the loop walks backwards: bytes 01 02 03 04 05 06
// 07 08 become "0807060504030201". The text must hold valid base64, since the decoded result is
// dereferenced unchecked.
std::string key_id(const std::string& public_key_text) {
  const std::string blob = *decode_base64(key_line(public_key_text));
  std::string id;
  for (int i = 9; i >= 2; --i) id += fmt::format("{:02X}", static_cast<unsigned char>(blob[i]));
  return id;
}

// The update endpoint on the fixed test port: files by path, replaced as the test goes.
class Endpoint {
 public:
  Endpoint()
      : m_server(
            kKeys / "server.pem", kKeys / "server.key",
            [this](const httplib::Request& request, httplib::Response& response) {
              // Requests are answered while the test may be replacing files, so lookup and copy
              // happen under the same lock as put and remove.
              std::lock_guard lock(m_mutex);
              auto it = m_files.find(request.path);
              if (it == m_files.end()) {
                // A path that was never put, or was removed, answers 404; the unsigned case
                // expects that number in the refusal.
                response.status = 404;
                return;
              }
              response.set_content(it->second, "application/octet-stream");
            },
            CORVANTA_E2E_UPDATE_PORT) {}

  void put(const std::string& path, std::string content) {
    std::lock_guard lock(m_mutex);
    m_files[path] = std::move(content);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_files.erase(path);
  }
  // A folder tools/release wrote: its feed and its archive.
  void publish(const fs::path& out) {
    // Each put locks on its own, so a feed and its signature change in two steps. Publish between
    // checks, not during one, or the shell could fetch a mismatched pair.
    put("/latest.json", testing::read_file(out / "latest.json"));
    put("/latest.json.minisig", testing::read_file(out / "latest.json.minisig"));
    for (const auto& entry : fs::directory_iterator(out))
      if (entry.path().extension() == ".gz")
        put("/download/" + entry.path().filename().string(), testing::read_file(entry.path()));
  }

 private:
  std::mutex m_mutex;
  std::map<std::string, std::string> m_files;
  // Declared last so that the mutex and the map exist before the handler can use them, and outlive
  // the server on destruction.
  testing::HttpsTestServer m_server;
};

// One run of the old (2.0.8) bundle with its state in the test's own folder.
class Shell {
 public:
  // Runs whatever version the bundle folder holds at that moment, so after an install the same
  // paths start 2.1.0. Passing the same `state` again makes a later run continue from what an
  // earlier one remembered.
  Shell(const fs::path& bundle, const fs::path& state)
      : m_session({.executable = bundle / "corvanta",
                   .env = {{"XDG_STATE_HOME", state.string()}},
                   .cwd = bundle.parent_path(),
                   .args = {}}) {
    EXPECT_TRUE(m_session.wait_for_op("ready", 30s));
    // The hand-over to the server's page starts a new page, which ends the splash page's handles.
    EXPECT_TRUE(m_session.wait_for_op("navigate", 30s)) << "the server's page never came";
  }
  // Quits through the tray menu and waits for the exit, so that a Shell created after this one's
  // scope does not overlap with it on the same bundle and state.
  ~Shell() {
    if (m_quit) return;
    m_session.send({{"op", "tray-menu"}, {"id", "quit"}});
    m_session.wait_exit(30s);
  }

  // Sends one request under a fresh id. A missing answer fails the test but still returns a
  // refusal-shaped object, so callers can read "ok" and "error" without a special case.
  json invoke(const std::string& key, const json& args) {
    auto result = testing::invoke_from_app_page(m_session, m_next_id++, key, args, 60s);
    EXPECT_TRUE(result) << key << " was not answered";
    return result ? *result : json{{"ok", false}, {"error", "no answer"}};
  }
  // For requests that must succeed: a refusal fails the test with the whole answer in the message,
  // and a missing value comes back as null.
  json value(const std::string& key, const json& args) {
    auto result = invoke(key, args);
    EXPECT_TRUE(result.value("ok", false)) << key << ": " << result.dump();
    return result.value("value", json());
  }
  // The version a check offers, "null" for none, or the refusal's text.
  std::string check(const json& options = json::object()) {
    // A refusal does not fail the test here, because offers, no offer and refusals are all
    // compared as one string.
    auto result = invoke("plugin:updater|check", options);
    if (!result.value("ok", false)) return result.value("error", "?");
    const json value = result.value("value", json());
    return value.is_null() ? "null" : value.value("version", "?");
  }

  testing::HeadlessSession& session() { return m_session; }
  void ended() { m_quit = true; }

 private:
  testing::HeadlessSession m_session;
  int m_next_id = 1;
  bool m_quit = false;
};

// Gives each test its own copy of the old bundle, a state folder and an endpoint. A test publishes
// a feed, lets a Shell check it, then compares the answer with what state() reads from disk.
class FeedEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_bundle.parent_path());
    fs::copy(CORVANTA_E2E_OLD_BUNDLE, m_bundle, fs::copy_options::recursive);
  }

  // A feed offering 2.1.0, signed with `key` (the built-in test key unless given), with
  // `statement` after its signature.
  void publish(std::uint64_t sequence, json extra = json::object(),
               std::string expires = std::string(kFuture), const fs::path& key = {},
               const std::string& statement = "") {
    // The archive signature is a placeholder and no archive is served: tests using this helper
    // only check, and never download.
    json feed = {{"version", "2.1.0"},
                 {"sequence", sequence},
                 {"expires", expires},
                 {"platforms",
                  {{"linux-x86_64",
                    {{"url", kOrigin + "/download/corvanta-2.1.0-linux-x86_64.tar.gz"},
                     {"signature", testing::base64("no archive here")}}}}}};
    // Keys in `extra` are added or replace those above. The signature's comment below takes
    // sequence and expiry from the arguments, so `extra` should not change those two.
    feed.update(extra);
    // The signature covers these exact bytes, so the same string is both served and signed.
    const std::string text = feed.dump();
    m_endpoint.put("/latest.json", text);
    m_endpoint.put("/latest.json.minisig",
                   sign_with(key.empty() ? kKeys / "update.key" : key, text,
                             fmt::format("corvanta-feed {} {}", sequence, expires), m_root.path()) +
                       statement);
  }

  json state() const {
    return json::parse(testing::read_file(m_state / "Corvanta/update-state.json"), nullptr, false);
  }

  // The paths below are initialised from m_root, so it must stay declared before them.
  testing::TempDir m_root;
  fs::path m_bundle = m_root.path() / "apps/Corvanta";
  fs::path m_state = m_root.path() / "state";
  Endpoint m_endpoint;
};

TEST_F(FeedEndToEnd, EveryFeedItCannotTrustIsRefusedWithItsOwnText) {
  testing::MinisignKeys stranger;
  testing::MinisignKeys next;
  const fs::path next_key = next.secret_key_file();
  const std::string built_in_text = testing::read_file(kKeys / "update.pub");
  Shell shell(m_bundle, m_state);

  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string answer;
  };
  // The order matters, since all cases share one shell and one state: "accepted" records sequence
  // 1000, which the 999 case is then measured against.
  const std::vector<Case> cases = {
      {"unsigned",
       [&] {
         publish(1000);
         m_endpoint.remove("/latest.json.minisig");
       },
       "The update feed is not signed: " + kOrigin +
           "/latest.json.minisig answered 404. This copy installs only from a signed feed."},
      {"signed by another key",
       [&] { publish(1000, json::object(), std::string(kFuture), stranger.secret_key_file()); },
       "The update feed is signed by the key " + key_id(stranger.public_key_text()) +
           ", which this copy does not trust."},
      {"accepted", [&] { publish(1000); }, "2.1.0"},
      {"sequence lower", [&] { publish(999); },
       "The update feed's sequence 999 is lower than 1000, the highest this copy has accepted: "
       "an older feed is being served."},
      {"expired", [&] { publish(1001, json::object(), "2020-01-01T00:00:00Z"); },
       "The update feed expired at 2020-01-01T00:00:00Z."},
      {"rotation statement by another key",
       [&] {
         const std::string line = key_line(next.public_key_text());
         const std::string statement =
             "untrusted comment: rotation\n" + line + "\n" +
             sign_with(stranger.secret_key_file(), line,
                       fmt::format("corvanta-key-rotation 1002 {}", key_id(next.public_key_text())),
                       m_root.path());
         // The feed is signed by `next`, which only the statement could vouch for. The statement
         // is signed by the stranger, so the expected text names the stranger's key and not the
         // feed's.
         publish(1002, json::object(), std::string(kFuture), next_key, statement);
       },
       "The key rotation statement is signed by the key " + key_id(stranger.public_key_text()) +
           ", which this copy does not trust."},
  };
  for (const auto& c : cases) {
    c.publish();
    EXPECT_EQ(shell.check(), c.answer) << c.name;
  }
  // The copy runs on as it was, and remembers only the feed it accepted.
  EXPECT_EQ(shell.value("plugin:app|version", json::object()), "2.0.8");
  // Still 1000 after feeds 1001 and 1002, so a refused feed does not raise the remembered
  // sequence.
  EXPECT_EQ(state().value("feedSequence", 0u), 1000u);
  EXPECT_FALSE(state().contains("rotatedKey"));
  EXPECT_NE(key_id(built_in_text), key_id(next.public_key_text()));
}

TEST_F(FeedEndToEnd, ARotatedKeySignsTheNextReleaseAndItInstalls) {
  testing::MinisignKeys next;
  const fs::path out = m_root.path() / "release";
  fs::create_directories(out);
  ASSERT_EQ(run(fmt::format("'{}/tools/release' --bundle '{}' --out '{}' --url-base '{}/download' "
                            "--key '{}' --rotate-key '{}' --demo --notes 'New key.' >'{}/log' 2>&1",
                            CORVANTA_SOURCE_DIR, CORVANTA_E2E_NEW_BUNDLE, out.string(), kOrigin,
                            (kKeys / "update.key").string(), next.secret_key_file().string(),
                            m_root.path().string())),
            0)
      << testing::read_file(m_root.path() / "log");
  m_endpoint.publish(out);

  {
    // The block ends the old copy before the marker is read and the updated copy starts.
    Shell shell(m_bundle, m_state);
    auto summary = shell.value("plugin:updater|check", json::object());
    ASSERT_TRUE(summary.is_object()) << summary.dump();
    EXPECT_EQ(summary.value("version", ""), "2.1.0");
    EXPECT_EQ(state()["rotatedKey"].value("key", ""), key_line(next.public_key_text()));
    // The statement itself is kept as the feed carried it (after the feed's own four lines), for
    // the privileged install step, which checks it again from its own key.
    std::string statement = testing::read_file(out / "latest.json.minisig");
    for (int line = 0; line < 4; ++line) statement.erase(0, statement.find('\n') + 1);
    EXPECT_EQ(state()["rotatedKey"]["statements"], json::array({statement}));
    // The archive carries the new key's signature only; it verifies and installs.
    auto answer = shell.value("plugin:updater|download_and_install",
                              {{"rid", summary.value("rid", 0u)}, {"onEvent", "__CHANNEL__:1"}});
    // Null is the plain success; an old bundle that could not be deleted would be reported in an
    // object instead.
    EXPECT_TRUE(answer.is_null()) << answer.dump();
  }
  EXPECT_EQ(read_bundle_marker(m_bundle)->version, "2.1.0");

  // The installed copy keeps trusting the new key: a feed it alone signed is taken.
  json feed = json::parse(testing::read_file(out / "latest.json"));
  // One higher than the accepted sequence, so the feed is not taken for an older one. The changed
  // text needs a new signature, this time without a rotation statement.
  feed["sequence"] = feed.value("sequence", 0u) + 1;
  const std::string text = feed.dump();
  m_endpoint.put("/latest.json", text);
  m_endpoint.put("/latest.json.minisig",
                 sign_with(next.secret_key_file(), text,
                           fmt::format("corvanta-feed {} {}", feed.value("sequence", 0u),
                                       feed.value("expires", "")),
                           m_root.path()));
  Shell updated(m_bundle, m_state);
  EXPECT_EQ(updated.value("plugin:app|version", json::object()), "2.1.0");
  // "null" rather than a refusal text shows that the feed was accepted and merely offers nothing
  // newer than the running 2.1.0.
  EXPECT_EQ(updated.check(), "null");
}

TEST_F(FeedEndToEnd, AStagedReleaseKeepsItsBucketAcrossARestartAndAHaltStopsIt) {
  std::uint32_t bucket = 0;
  {
    Shell shell(m_bundle, m_state);
    publish(1, {{"rollout", 50}});
    // The answer depends on the bucket this copy gets, so it is not compared; the check is made to
    // have the bucket stored.
    shell.check();
    ASSERT_TRUE(state().contains("rolloutBucket")) << state().dump();
    bucket = state().value("rolloutBucket", 0u);
    // A share equal to the bucket leaves this copy just outside; one more takes it in.
    publish(2, {{"rollout", bucket}});
    EXPECT_EQ(shell.check(), "null");
    // A copy is included when its bucket is below the share: with bucket 37, a rollout of 37 gives
    // "null" and 38 gives "2.1.0". Sequences rise with each publish because a lower one would be
    // refused.
    publish(3, {{"rollout", bucket + 1}});
    EXPECT_EQ(shell.check(), "2.1.0");
  }
  Shell restarted(m_bundle, m_state);
  publish(4, {{"rollout", bucket}});
  EXPECT_EQ(restarted.check(), "null");
  // The same feed is offered once the caller asks to ignore the rollout, so the share alone held
  // it back.
  EXPECT_EQ(restarted.check({{"ignoreRollout", true}}), "2.1.0");
  publish(5, {{"rollout", bucket + 1}});
  EXPECT_EQ(restarted.check(), "2.1.0");
  // The default 999 makes a missing bucket fail the comparison, even when the bucket is 0.
  EXPECT_EQ(state().value("rolloutBucket", 999u), bucket);

  // A full rollout rules out the share as the reason for "null", leaving only the halt, which
  // ignoreRollout does not lift.
  publish(6, {{"rollout", 100}, {"halted", true}});
  EXPECT_EQ(restarted.check(), "null");
  EXPECT_EQ(restarted.check({{"ignoreRollout", true}}), "null");
}

}  // namespace
}  // namespace corvanta
