#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "headless_session.h"
#include "https_test_server.h"
#include "install_fixtures.h"
#include "platform/privileged_runner.h"
#include "update/install/bundle_marker.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path kKeys = CORVANTA_E2E_KEYS;

std::string source_path(const std::string& relative) {
  return std::string(CORVANTA_SOURCE_DIR) + "/" + relative;
}

// What a maker does: tools/release over the new version's bundle, signed with the throwaway
// key whose public half both test builds carry.
fs::path release(const fs::path& bundle, const fs::path& out, const std::string& url_base) {
  const std::string command =
      "'" + source_path("tools/release") + "' --bundle '" + bundle.string() + "' --out '" +
      out.string() + "' --url-base '" + url_base + "' --key '" + (kKeys / "update.key").string() +
      "' --notes 'Faster start.' >'" + (out / "release.log").string() + "' 2>&1";
  fs::create_directories(out);
  EXPECT_EQ(std::system(command.c_str()), 0) << testing::read_file(out / "release.log");
  return out;
}

// The installed bundle holds exactly what the released archive holds.
void expect_same_as_released(const fs::path& bundle, const fs::path& archive) {
  const fs::path unpacked = archive.parent_path() / "unpacked";
  fs::create_directories(unpacked);
  ASSERT_EQ(
      std::system(("tar -xzf '" + archive.string() + "' -C '" + unpacked.string() + "'").c_str()),
      0);
  EXPECT_EQ(testing::list_tree(bundle), testing::list_tree(unpacked / "Corvanta"));
  for (const char* program : {"corvanta", "corvanta-shell"})
    EXPECT_EQ(testing::read_file(bundle / program),
              testing::read_file(unpacked / "Corvanta" / program))
        << program;
  fs::remove_all(unpacked);
}

class Page {
 public:
  explicit Page(testing::HeadlessSession& session) : m_session(session) {}

  // A request from the app origin's page in the main window, as the bridge script sends it.
  json invoke(const std::string& key, const json& args) {
    const int id = m_next_id++;
    m_session.send({{"op", "invoke"},
                    {"url", "corvanta://localhost/splash.html"},
                    {"label", "main"},
                    {"key", key},
                    {"args", args},
                    {"id", id}});
    auto result = m_session.wait_for(
        [&](const json& r) {
          return testing::is_op(r, "invoke-result") && r.value("id", -1) == id;
        },
        60s);
    EXPECT_TRUE(result) << key << " was not answered";
    return result ? *result : json{{"ok", false}, {"error", "no answer"}};
  }

  json value(const std::string& key, const json& args) {
    auto result = invoke(key, args);
    EXPECT_TRUE(result.value("ok", false)) << key << ": " << result.dump();
    return result.value("value", json());
  }

 private:
  testing::HeadlessSession& m_session;
  int m_next_id = 1;
};

TEST(InstallEndToEnd, ChecksDownloadsInstallsAndRelaunchesIntoTheNewVersion) {
  testing::TempDir root;
  const fs::path apps = root.path() / "apps";
  const fs::path bundle = apps / "Corvanta";
  fs::create_directories(apps);
  fs::copy(CORVANTA_E2E_OLD_BUNDLE, bundle, fs::copy_options::recursive);
  testing::write_file(apps / "notes.txt", "mine");

  const std::string origin = "https://127.0.0.1:" + std::to_string(CORVANTA_E2E_UPDATE_PORT);
  const fs::path out =
      release(CORVANTA_E2E_NEW_BUNDLE, root.path() / "release", origin + "/download");
  const std::string archive = testing::read_file(out / "corvanta-2.1.0-linux-x86_64.tar.gz");
  const std::string manifest = testing::read_file(out / "latest.json");
  testing::HttpsTestServer server(
      kKeys / "server.pem", kKeys / "server.key",
      [&](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/latest.json") {
          response.set_content(manifest, "application/json");
        } else if (request.path == "/download/corvanta-2.1.0-linux-x86_64.tar.gz") {
          response.set_content(archive, "application/gzip");
        } else {
          response.status = 404;
        }
      },
      CORVANTA_E2E_UPDATE_PORT);

  testing::HeadlessSession session({
      .executable = bundle / "corvanta",
      .env = {},
      .cwd = root.path(),
      .args = {"--from-test"},
  });
  ASSERT_TRUE(session.wait_for_op("ready", 30s));
  Page page(session);
  EXPECT_EQ(page.value("plugin:app|version", json::object()), "2.0.8");

  auto summary = page.value("plugin:updater|check", json::object());
  ASSERT_TRUE(summary.is_object()) << summary.dump();
  EXPECT_EQ(summary.value("version", ""), "2.1.0");
  EXPECT_EQ(summary.value("currentVersion", ""), "2.0.8");
  EXPECT_EQ(summary.value("body", ""), "Faster start.");
  const auto update_rid = summary.value("rid", 0u);

  auto bytes_rid =
      page.value("plugin:updater|download", {{"rid", update_rid}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(bytes_rid.is_number_unsigned()) << bytes_rid.dump();
  EXPECT_TRUE(
      page.value("plugin:updater|install", {{"updateRid", update_rid}, {"bytesRid", bytes_rid}})
          .is_null());

  // The old copy ends; the new one starts on the same standard input and error.
  session.send({{"op", "invoke"},
                {"url", "corvanta://localhost/splash.html"},
                {"label", "main"},
                {"key", "plugin:process|restart"},
                {"args", json::object()}});
  ASSERT_TRUE(session.wait_exit(30s));
  ASSERT_TRUE(session.wait_for_op("ready", 30s)) << "the new version did not start";
  EXPECT_EQ(page.value("plugin:app|version", json::object()), "2.1.0");

  EXPECT_EQ(read_bundle_marker(bundle)->version, "2.1.0");
  expect_same_as_released(bundle, out / "corvanta-2.1.0-linux-x86_64.tar.gz");
  EXPECT_EQ(testing::read_file(apps / "notes.txt"), "mine");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(apps))
    entries.push_back(entry.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"Corvanta", "notes.txt"}));

  session.send({{"op", "tray-menu"}, {"id", "quit"}});
  auto ended = session.wait_for_op("exit", 30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->value("code", -1), 0);
}

// The privileged step is the installed shell itself in its fixed argument form; here it is
// started directly instead of through pkexec (the test already runs with the rights it needs).
class PrivilegedStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(apps);
    fs::copy(CORVANTA_E2E_OLD_BUNDLE, bundle, fs::copy_options::recursive);
    release(CORVANTA_E2E_NEW_BUNDLE, out, "https://127.0.0.1/download");
    archive = testing::read_file(out / "corvanta-2.1.0-linux-x86_64.tar.gz");
    signature =
        json::parse(testing::read_file(out / "latest.json"))["platforms"]["linux-x86_64"].value(
            "signature", "");
    // What another process of the user could have left while the password prompt was up:
    // folders named like the install's own, full of unsigned code.
    testing::write_file(apps / "corvanta-update-staging-AAAAAA/corvanta", "#!/bin/sh\nevil\n",
                        0755);
    testing::write_file(apps / "corvanta-update-staging-AAAAAA/corvanta-bundle.json",
                        testing::bundle_marker_text("6.6.6"));
    before = testing::list_tree(bundle);
  }

  Result<void> run_step(const std::string& bytes, const std::string& signature_text) {
    return make_privileged_runner({})->install_update(bundle / "corvanta-shell", signature_text,
                                                      bytes);
  }

  void expect_old_bundle() {
    EXPECT_EQ(testing::list_tree(bundle), before);
    EXPECT_EQ(read_bundle_marker(bundle)->version, "2.0.8");
  }

  testing::TempDir root;
  fs::path apps = root.path() / "apps";
  fs::path bundle = apps / "Corvanta";
  fs::path out = root.path() / "release";
  std::string archive;
  std::string signature;
  std::vector<std::string> before;
};

TEST_F(PrivilegedStepTest, VerifiesWhatItReadItselfAndUnpacksIntoItsOwnStaging) {
  // Bytes changed after the user's process verified them: the step checks them again.
  std::string swapped = archive;
  swapped[swapped.size() / 2] ^= 0x20;
  EXPECT_FALSE(run_step(swapped, signature));
  expect_old_bundle();
  // A signature from another key is no better.
  testing::MinisignKeys other;
  EXPECT_FALSE(run_step(archive, testing::base64(other.sign(archive))));
  expect_old_bundle();

  auto installed = run_step(archive, signature);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_bundle_marker(bundle)->version, "2.1.0");
  expect_same_as_released(bundle, out / "corvanta-2.1.0-linux-x86_64.tar.gz");
  // The planted folder was neither used nor removed; the step left no folder of its own.
  EXPECT_EQ(testing::read_file(apps / "corvanta-update-staging-AAAAAA/corvanta"),
            "#!/bin/sh\nevil\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(apps)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Corvanta", "corvanta-update-staging-AAAAAA"}));
}

TEST_F(PrivilegedStepTest, RefusesAPackageManagedBundleAndAFolderWithoutTheMarker) {
  testing::write_file(bundle / "corvanta-bundle.json", testing::bundle_marker_text("2.0.8", "deb"));
  before = testing::list_tree(bundle);
  EXPECT_FALSE(run_step(archive, signature));
  EXPECT_EQ(testing::list_tree(bundle), before);

  fs::remove(bundle / "corvanta-bundle.json");
  testing::write_file(bundle / "other-program", "other", 0755);
  before = testing::list_tree(bundle);
  EXPECT_FALSE(run_step(archive, signature));
  EXPECT_EQ(testing::list_tree(bundle), before);
  EXPECT_EQ(testing::read_file(bundle / "other-program"), "other");
}

}  // namespace
}  // namespace corvanta
