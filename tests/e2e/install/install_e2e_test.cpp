#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>

#include "headless_session.h"
#include "https_test_server.h"
#include "install_fixtures.h"
#include "other_user.h"
#include "platform/privileged_runner.h"
#include "update/install/bundle_marker.h"
#include "update/install/privileged_install.h"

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
// key whose public half both test builds carry. The test bundles carry the demo server.
// `options` are added to the command line as they are.
fs::path release(const fs::path& bundle, const fs::path& out, const std::string& url_base,
                 const std::string& options = "") {
  const std::string command = "'" + source_path("tools/release") + "' --bundle '" +
                              bundle.string() + "' --out '" + out.string() + "' --url-base '" +
                              url_base + "' --key '" + (kKeys / "update.key").string() +
                              "' --demo --notes 'Faster start.' " + options + " >'" +
                              (out / "release.log").string() + "' 2>&1";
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
    // Compared as a whole, so a mismatch names the program instead of printing two binaries.
    EXPECT_TRUE(testing::read_file(bundle / program) ==
                testing::read_file(unpacked / "Corvanta" / program))
        << program << " differs from the released one";
  fs::remove_all(unpacked);
}

class Page {
 public:
  // Waits for the hand-over to the bundle's server first: it starts a new page, which ends the
  // resources (update handles) of the splash page.
  explicit Page(testing::HeadlessSession& session) : m_session(session) {
    EXPECT_TRUE(m_session.wait_for_op("navigate", 30s)) << "the server's page never came";
  }

  // A request from the app origin's page in the main window, as the bridge script sends it.
  json invoke(const std::string& key, const json& args) {
    auto result = testing::invoke_from_app_page(m_session, m_next_id++, key, args, 60s);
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

// A copy of `bundle` with `change` applied, released (signed) as its own version.
fs::path release_changed(const fs::path& bundle, const fs::path& work,
                         const std::function<void(const fs::path&)>& change) {
  const fs::path copy = work / "bundle" / "Corvanta";
  fs::create_directories(copy.parent_path());
  fs::copy(bundle, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  change(copy);
  return release(copy, work / "out", "https://127.0.0.1/download");
}

std::string signature_of(const fs::path& out) {
  return json::parse(testing::read_file(out / "latest.json"))["platforms"]["linux-x86_64"].value(
      "signature", "");
}

// An update endpoint on the fixed test port serving one signed feed and one archive.
class ReleaseServer {
 public:
  ReleaseServer(std::string manifest, std::string feed_signature, std::string archive_name,
                std::string archive)
      : m_manifest(std::move(manifest)),
        m_feed_signature(std::move(feed_signature)),
        m_archive_name(std::move(archive_name)),
        m_archive(std::move(archive)),
        m_server(
            kKeys / "server.pem", kKeys / "server.key",
            [this](const httplib::Request& request, httplib::Response& response) {
              if (request.path == "/latest.json") {
                response.set_content(m_manifest, "application/json");
              } else if (request.path == "/latest.json.minisig") {
                response.set_content(m_feed_signature, "text/plain");
              } else if (request.path == "/download/" + m_archive_name) {
                response.set_content(m_archive, "application/gzip");
              } else {
                response.status = 404;
              }
            },
            CORVANTA_E2E_UPDATE_PORT) {}

  static std::string origin() {
    return "https://127.0.0.1:" + std::to_string(CORVANTA_E2E_UPDATE_PORT);
  }

 private:
  std::string m_manifest;
  std::string m_feed_signature;
  std::string m_archive_name;
  std::string m_archive;
  testing::HttpsTestServer m_server;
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
  const std::string feed_signature = testing::read_file(out / "latest.json.minisig");
  testing::HttpsTestServer server(
      kKeys / "server.pem", kKeys / "server.key",
      [&](const httplib::Request& request, httplib::Response& response) {
        if (request.path == "/latest.json") {
          response.set_content(manifest, "application/json");
        } else if (request.path == "/latest.json.minisig") {
          response.set_content(feed_signature, "text/plain");
        } else if (request.path == "/download/corvanta-2.1.0-linux-x86_64.tar.gz") {
          response.set_content(archive, "application/gzip");
        } else {
          response.status = 404;
        }
      },
      CORVANTA_E2E_UPDATE_PORT);

  testing::HeadlessSession session({
      .executable = bundle / "corvanta",
      .env = {{"XDG_STATE_HOME", (root.path() / "state").string()}},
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

// A feed that names an old, correctly signed release as a new one (a maker's slip, since the
// feed is signed too): the check reports it, the download verifies, the install refuses it.
TEST(InstallEndToEnd, RefusesAnOldSignedReleaseOfferedAsANewerOne) {
  testing::TempDir root;
  const fs::path bundle = root.path() / "apps/Corvanta";
  fs::create_directories(bundle.parent_path());
  fs::copy(CORVANTA_E2E_NEW_BUNDLE, bundle, fs::copy_options::recursive);
  const auto before = testing::list_tree(bundle);

  const fs::path out = release(CORVANTA_E2E_OLD_BUNDLE, root.path() / "release",
                               ReleaseServer::origin() + "/download");
  json manifest = json::parse(testing::read_file(out / "latest.json"));
  manifest["version"] = "99.0.0";
  testing::write_file(out / "latest.json", manifest.dump());
  ASSERT_EQ(std::system(("'" + source_path("tools/release-feed") + "' --feed '" +
                         (out / "latest.json").string() + "' --key '" +
                         (kKeys / "update.key").string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  ReleaseServer server(testing::read_file(out / "latest.json"),
                       testing::read_file(out / "latest.json.minisig"),
                       "corvanta-2.0.8-linux-x86_64.tar.gz",
                       testing::read_file(out / "corvanta-2.0.8-linux-x86_64.tar.gz"));

  testing::HeadlessSession session({.executable = bundle / "corvanta",
                                    .env = {{"XDG_STATE_HOME", (root.path() / "state").string()}},
                                    .cwd = root.path(),
                                    .args = {}});
  ASSERT_TRUE(session.wait_for_op("ready", 30s));
  Page page(session);
  auto summary = page.value("plugin:updater|check", json::object());
  ASSERT_TRUE(summary.is_object()) << summary.dump();
  EXPECT_EQ(summary.value("version", ""), "99.0.0");
  const auto update_rid = summary.value("rid", 0u);
  auto bytes_rid =
      page.value("plugin:updater|download", {{"rid", update_rid}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(bytes_rid.is_number_unsigned()) << bytes_rid.dump();
  auto installed =
      page.invoke("plugin:updater|install", {{"updateRid", update_rid}, {"bytesRid", bytes_rid}});
  EXPECT_FALSE(installed.value("ok", true));
  // The release tool's trusted comment names 2.0.8, and so does the bundle's marker.
  EXPECT_EQ(installed.value("error", ""),
            "The update's signature names version 2.0.8, not the version 99.0.0 the release "
            "names; it was not installed.");
  EXPECT_EQ(testing::list_tree(bundle), before);
  EXPECT_EQ(read_bundle_marker(bundle)->version, "2.1.0");
  EXPECT_TRUE(testing::leftover_work_directories(bundle.parent_path()).empty());

  session.send({{"op", "tray-menu"}, {"id", "quit"}});
  ASSERT_TRUE(session.wait_for_op("exit", 30s));
}

// A root-owned copy in a folder of the user's own: the new bundle goes in, the old one cannot be
// deleted by the user. The page is told, with the folder's name.
TEST(InstallEndToEnd, AnOldBundleTheUserCannotDeleteIsNamedInTheAnswer) {
  if (!testing::can_play_other_users()) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const fs::path apps = root.path() / "apps";
  const fs::path home = root.path() / "home";
  fs::create_directories(apps);
  fs::create_directories(home);
  fs::copy(CORVANTA_E2E_OLD_BUNDLE, apps / "Corvanta", fs::copy_options::recursive);
  ASSERT_EQ(::chown(apps.c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  ASSERT_EQ(::chown(home.c_str(), testing::kOtherUser, testing::kOtherUser), 0);

  const fs::path out = release(CORVANTA_E2E_NEW_BUNDLE, root.path() / "release",
                               ReleaseServer::origin() + "/download");
  ReleaseServer server(testing::read_file(out / "latest.json"),
                       testing::read_file(out / "latest.json.minisig"),
                       "corvanta-2.1.0-linux-x86_64.tar.gz",
                       testing::read_file(out / "corvanta-2.1.0-linux-x86_64.tar.gz"));

  const std::string user = std::to_string(testing::kOtherUser);
  testing::HeadlessSession session({.executable = "/usr/bin/setpriv",
                                    .env = {{"HOME", home.string()},
                                            {"XDG_RUNTIME_DIR", std::nullopt},
                                            {"XDG_STATE_HOME", std::nullopt}},
                                    .cwd = home,
                                    .args = {"--reuid=" + user, "--regid=" + user, "--clear-groups",
                                             "--", (apps / "Corvanta/corvanta").string()}});
  ASSERT_TRUE(session.wait_for_op("ready", 30s));
  Page page(session);
  auto summary = page.value("plugin:updater|check", json::object());
  ASSERT_TRUE(summary.is_object()) << summary.dump();
  auto answer = page.value("plugin:updater|download_and_install",
                           {{"rid", summary.value("rid", 0u)}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  const fs::path left = answer.value("leftBehind", "");
  EXPECT_EQ(left.parent_path(), apps);
  EXPECT_EQ(answer.value("note", ""),
            "The update was installed, but the old version could not be deleted; it is left at " +
                left.string() + ".");
  EXPECT_EQ(read_bundle_marker(left)->version, "2.0.8");
  EXPECT_EQ(read_bundle_marker(apps / "Corvanta")->version, "2.1.0");

  session.send({{"op", "tray-menu"}, {"id", "quit"}});
  ASSERT_TRUE(session.wait_for_op("exit", 30s));
}

// The privileged step works only below folders that are root's alone, which the test's own
// temporary folder is not: it gets a tmpfs on /mnt in a mount namespace of its own process
// (the test is one process per case, still single-threaded here).
bool enter_private_mount_namespace(const fs::path& mount_point) {
  return ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "mode=0755") == 0;
}

// The privileged step is the installed shell itself in its fixed argument form; here it is
// started directly instead of through pkexec (the test already runs with the rights it needs),
// as root, on a bundle under a root-owned tmpfs in a private mount namespace.
class PrivilegedStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_private_mount_namespace("/mnt"))
      GTEST_SKIP() << "needs root and a mount namespace of its own";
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

  Result<PrivilegedInstallOutcome> run_step(const std::string& bytes,
                                            const std::string& signature_text,
                                            Downgrades downgrades = Downgrades::Refused) {
    return make_privileged_runner({})->install_update(bundle / "corvanta-shell", signature_text,
                                                      bytes, downgrades);
  }

  void expect_old_bundle() {
    EXPECT_EQ(testing::list_tree(bundle), before);
    EXPECT_EQ(read_bundle_marker(bundle)->version, "2.0.8");
  }

  testing::TempDir root;
  fs::path apps = "/mnt/apps";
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

TEST_F(PrivilegedStepTest, RebuildsFromADeltaItVerifiedItself) {
  // The maker kept 2.0.8's archive and releases 2.1.0 with a delta from it.
  const fs::path earlier = root.path() / "earlier";
  fs::create_directories(earlier);
  ASSERT_EQ(std::system(("'" + source_path("tools/package") + "' --bundle '" +
                         std::string(CORVANTA_E2E_OLD_BUNDLE) + "' --out '" + earlier.string() +
                         "' --tarball-only >/dev/null")
                            .c_str()),
            0);
  // Installed from that archive, as its users have it (packaging strips the programs).
  fs::remove_all(bundle);
  ASSERT_EQ(std::system(("tar -xzf '" + (earlier / "corvanta-2.0.8-linux-x86_64.tar.gz").string() +
                         "' -C '" + apps.string() + "'")
                            .c_str()),
            0);
  before = testing::list_tree(bundle);
  const fs::path delta_out = root.path() / "delta-release";
  fs::create_directories(delta_out);
  const std::string command =
      "CORVANTA_DELTA_TOOL='" + std::string(CORVANTA_BUILD_BIN) + "/corvanta-delta' '" +
      source_path("tools/release") + "' --bundle '" + std::string(CORVANTA_E2E_NEW_BUNDLE) +
      "' --out '" + delta_out.string() + "' --url-base https://127.0.0.1/download --key '" +
      (kKeys / "update.key").string() + "' --demo --delta-from '" +
      (earlier / "corvanta-2.0.8-linux-x86_64.tar.gz").string() + "' >'" +
      (delta_out / "release.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << testing::read_file(delta_out / "release.log");
  const json offer = json::parse(
      testing::read_file(delta_out / "latest.json"))["platforms"]["linux-x86_64"]["deltas"][0];
  const std::string delta =
      testing::read_file(delta_out / "corvanta-2.0.8-to-2.1.0-linux-x86_64.delta");
  const std::string delta_signature = offer.value("signature", "");

  // Changed after the user's process verified it, or signed by another key: refused as root.
  std::string swapped = delta;
  swapped[swapped.size() - 10] ^= 0x20;
  EXPECT_FALSE(run_step(swapped, delta_signature));
  expect_old_bundle();
  testing::MinisignKeys other;
  EXPECT_FALSE(run_step(delta, testing::base64(other.sign(
                                   delta, false, "corvanta-delta 2.0.8 2.1.0 linux-x86_64 t"))));
  expect_old_bundle();

  auto installed = run_step(delta, delta_signature);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_bundle_marker(bundle)->version, "2.1.0");
  expect_same_as_released(bundle, delta_out / "corvanta-2.1.0-linux-x86_64.tar.gz");
}

// An old, correctly signed release fed to the step directly: the bundle it replaces is newer,
// so it is refused; only the fixed form that carries the page's allowDowngrades takes it.
TEST_F(PrivilegedStepTest, RefusesAnOlderBundleUnlessItsFixedFormAllowsIt) {
  auto installed = run_step(archive, signature);
  ASSERT_TRUE(installed) << installed.error().message;
  const auto newer = testing::list_tree(bundle);

  const fs::path old_out = root.path() / "old-release";
  release(CORVANTA_E2E_OLD_BUNDLE, old_out, "https://127.0.0.1/download");
  const std::string old_archive =
      testing::read_file(old_out / "corvanta-2.0.8-linux-x86_64.tar.gz");
  EXPECT_FALSE(run_step(old_archive, signature_of(old_out)));
  EXPECT_EQ(testing::list_tree(bundle), newer);
  EXPECT_EQ(read_bundle_marker(bundle)->version, "2.1.0");
  // The same version again is no update either.
  EXPECT_FALSE(run_step(archive, signature));
  EXPECT_EQ(read_bundle_marker(bundle)->version, "2.1.0");

  auto downgraded = run_step(old_archive, signature_of(old_out), Downgrades::Allowed);
  ASSERT_TRUE(downgraded) << downgraded.error().message;
  EXPECT_EQ(read_bundle_marker(bundle)->version, "2.0.8");
  EXPECT_TRUE(testing::leftover_work_directories(apps).size() == 1u);  // the planted one
}

// Root refuses before anything when a folder on the way to its bundle is not root's alone: one
// owned by another user (who could swap root's staging folder mid-unpack), one its group may
// write.
TEST_F(PrivilegedStepTest, RefusesABundleInAFolderSomeoneElseMayChange) {
  if (!testing::can_play_other_users()) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    std::string folder;
    uid_t owner;
    mode_t mode;
  };
  for (const Case& c : {Case{"/mnt/users-folder", testing::kOtherUser, 0755},
                        Case{"/mnt/group-writable", 0, 0775}}) {
    SCOPED_TRACE(c.folder);
    const fs::path there = fs::path(c.folder) / "Corvanta";
    fs::create_directories(c.folder);
    fs::copy(bundle, there, fs::copy_options::recursive);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    const auto tree = testing::list_tree(c.folder);
    // The other user can write there, and tries: nothing of root's may appear to be swapped.
    testing::OtherUserProcess other({"/bin/sh", "-c",
                                     "while :; do for d in " + c.folder +
                                         "/corvanta-update-staging-*; do [ -d \"$d\" ] && "
                                         "mv \"$d\" \"$d.gone\" && mkdir \"$d\"; done; done"});
    auto installed = make_privileged_runner({})->install_update(there / "corvanta-shell", signature,
                                                                archive, Downgrades::Refused);
    EXPECT_FALSE(installed);
    EXPECT_EQ(testing::list_tree(c.folder), tree);
    EXPECT_EQ(read_bundle_marker(there)->version, "2.0.8");
  }
}

// After a key rotation the archive carries only the new key's signature. The step takes it when
// it follows the rotation statement from its own built-in key itself; it refuses the archive
// without the statement, with a statement another key signed, and with the new key merely
// named. What the caller sends is the line the user's install composes.
TEST_F(PrivilegedStepTest, TakesARotatedKeyOnlyThroughAStatementItFollowsFromItsOwnKey) {
  testing::MinisignKeys next;
  testing::MinisignKeys stranger;
  const fs::path rotated = root.path() / "rotated-release";
  release(CORVANTA_E2E_NEW_BUNDLE, rotated, "https://127.0.0.1/download",
          "--rotate-key '" + next.secret_key_file().string() + "'");
  const std::string rotated_archive =
      testing::read_file(rotated / "corvanta-2.1.0-linux-x86_64.tar.gz");
  const std::string rotated_signature = signature_of(rotated);
  // The statement follows the feed's own signature (four lines) in the feed's signature file.
  std::string statement = testing::read_file(rotated / "latest.json.minisig");
  for (int line = 0; line < 4; ++line) statement.erase(0, statement.find('\n') + 1);
  ASSERT_NE(statement.find("trusted comment: corvanta-key-rotation "), std::string::npos)
      << statement;

  // The same statement, made by another key.
  const std::string public_key = testing::read_file(next.public_key_file());
  const auto line_at = public_key.find('\n') + 1;
  const std::string key_line = public_key.substr(line_at, public_key.find('\n', line_at) - line_at);
  const auto comment_at = statement.find("corvanta-key-rotation ");
  const std::string comment =
      statement.substr(comment_at, statement.find('\n', comment_at) - comment_at);
  const std::string stranger_statement =
      "untrusted comment: rotation\n" + key_line + "\n" + stranger.sign(key_line, false, comment);
  struct Case {
    std::string name;
    std::vector<std::string> statements;
  };
  const std::vector<Case> refused = {
      {"no statement", {}},
      {"a statement another key signed", {stranger_statement}},
      {"the new key named", {public_key}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(
        run_step(rotated_archive, privileged_signature_line(rotated_signature, c.statements)));
    expect_old_bundle();
  }

  auto installed =
      run_step(rotated_archive, privileged_signature_line(rotated_signature, {statement}));
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_bundle_marker(bundle)->version, "2.1.0");
  expect_same_as_released(bundle, rotated / "corvanta-2.1.0-linux-x86_64.tar.gz");
}

// What a signed archive may hold: links only inside the bundle, no marker of a package manager.
TEST_F(PrivilegedStepTest, RefusesSignedArchivesWithAnOutsideLinkOrAPackageManagersMarker) {
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes = {
      {"absolute link",
       [](const fs::path& copy) { fs::create_symlink("/etc/shadow", copy / "evil-link"); }},
      {"link out of the bundle",
       [](const fs::path& copy) { fs::create_symlink("../../etc", copy / "up"); }},
      {"package manager's marker",
       [](const fs::path& copy) {
         testing::write_file(copy / "corvanta-bundle.json",
                             testing::bundle_marker_text("2.1.0", "deb"));
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    testing::TempDir work;
    const fs::path made = release_changed(CORVANTA_E2E_NEW_BUNDLE, work.path(), change);
    EXPECT_FALSE(run_step(testing::read_file(made / "corvanta-2.1.0-linux-x86_64.tar.gz"),
                          signature_of(made)));
    expect_old_bundle();
  }
}

// The step killed at each named point (the test bundles are built with the kill points) leaves
// the complete old or the complete new bundle. The next step removes what the killed one left,
// and only that (the planted folder stays), and installs a newer release.
TEST_F(PrivilegedStepTest, AKillAtAnyStepLeavesOneWholeBundleAndTheNextStepSucceeds) {
  testing::TempDir work;
  const fs::path next =
      release_changed(CORVANTA_E2E_NEW_BUNDLE, work.path(), [](const fs::path& copy) {
        testing::write_file(copy / "corvanta-bundle.json", testing::bundle_marker_text("2.2.0"));
      });
  const std::string next_archive = testing::read_file(next / "corvanta-2.2.0-linux-x86_64.tar.gz");
  const std::vector<std::pair<std::string, bool>> steps = {
      {"before-unpack", false}, {"mid-unpack", false},   {"before-exchange", false},
      {"after-exchange", true}, {"before-delete", true}, {"mid-delete", true}};
  for (const auto& [step, new_in_place] : steps) {
    SCOPED_TRACE(step);
    fs::remove_all(bundle);
    fs::copy(CORVANTA_E2E_OLD_BUNDLE, bundle, fs::copy_options::recursive);
    ::setenv("CORVANTA_TEST_INSTALL_KILL_AT", step.c_str(), 1);
    auto killed = run_step(archive, signature);
    ::unsetenv("CORVANTA_TEST_INSTALL_KILL_AT");
    ASSERT_FALSE(killed);
    if (new_in_place) {
      EXPECT_EQ(read_bundle_marker(bundle)->version, "2.1.0");
      expect_same_as_released(bundle, out / "corvanta-2.1.0-linux-x86_64.tar.gz");
    } else {
      expect_old_bundle();
    }
    EXPECT_EQ(testing::leftover_work_directories(apps).size(),
              2u);  // the killed one's, the planted

    auto installed = run_step(next_archive, signature_of(next));
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_bundle_marker(bundle)->version, "2.2.0");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(apps)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Corvanta", "corvanta-update-staging-AAAAAA"}));
  }
}

// Durable before visible, seen from outside: the whole new tree is synced before the exchange,
// and the bundle's folder after it and after the old bundle is deleted.
TEST_F(PrivilegedStepTest, SyncsTheNewBundleBeforeTheExchangeAndTheFolderAfter) {
  const fs::path log = root.path() / "sync-calls.log";
  auto installed =
      make_privileged_runner({"/usr/bin/strace", "-f", "-qq", "-e",
                              "trace=fsync,fdatasync,syncfs,renameat2", "-o", log.string()})
          ->install_update(bundle / "corvanta-shell", signature, archive, Downgrades::Refused);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(read_bundle_marker(bundle)->version, "2.1.0");
  // "1234  syncfs(5)   = 0" -> "syncfs"; an exchange is named as such. Each call succeeded.
  const std::regex call(R"(^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+))");
  std::vector<std::string> calls;
  std::istringstream lines(testing::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    std::smatch parts;
    if (!std::regex_search(line, parts, call)) continue;
    std::string name = parts[1];
    if (name == "renameat2" && parts[2].str().find("RENAME_EXCHANGE") != std::string::npos)
      name = "exchange";
    EXPECT_EQ(parts[3], "0") << line;
    calls.push_back(name);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"syncfs", "exchange", "fsync", "fsync"}))
      << testing::read_file(log);
}

}  // namespace
}  // namespace corvanta
