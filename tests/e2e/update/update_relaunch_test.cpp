/*
 * Runs shell processes through a headless session and judges them by exit status, logged records
 * and files left on disk. The first test builds an app bundle in a temporary folder, serves a
 * signed archive over local HTTPS and lets the bundled driver replace its own bundle and relaunch.
 * The started script leaves a report file, which is how the test learns what ran after the old
 * process ended. The second test sends update commands from two page addresses and tells by the
 * error text how far each got.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "headless_session.h"
#include "https_test_server.h"
#include "install_fixtures.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Must equal the path the shell binds: with any other path the script would report "absent"
// whatever the old copy did.
const char* const kSocketPath = "/tmp/com_corvanta_desktop_si.sock";

// An update archive whose Info.plist names a new executable: a script that records the
// arguments it was started with and whether the old copy's single-instance socket was gone.
std::string next_version_archive() {
  // The report is written under a temporary name and then renamed, so the polling test never reads
  // half a file. Quoting "$@" keeps "two words" as one arg line.
  const std::string script =
      "#!/bin/sh\n"
      "out=\"$CORVANTA_TEST_RELAUNCH_OUT\"\n"
      "if [ -e " +
      std::string(kSocketPath) +
      " ]; then s=present; else s=absent; fi\n"
      "{ printf 'socket=%s\\n' \"$s\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; } > "
      "\"$out.tmp\"\n"
      "mv \"$out.tmp\" \"$out\"\n";
  // The top folder differs from the installed Corvanta.app, yet the files are later expected
  // directly under that bundle. The archive holds no MacOS/corvanta, so that file's absence
  // afterwards shows the old contents were replaced, not merged.
  return testing::make_tar({
      {.path = "Corvanta-9.9.9.app/", .type = testing::TarEntry::Type::Directory, .mode = 0755},
      {.path = "Corvanta-9.9.9.app/Contents/Info.plist",
       .content = testing::info_plist_xml("corvanta-next")},
      {.path = "Corvanta-9.9.9.app/Contents/MacOS/corvanta-next", .content = script, .mode = 0755},
      {.path = "Corvanta-9.9.9.app/Contents/Resources/version.txt", .content = "9.9.9"},
      {.path = "Corvanta-9.9.9.app/corvanta-bundle.json",
       .content = testing::bundle_marker_text("9.9.9")},
  });
}

TEST(UpdateRelaunch, InstallsFromASignedArchiveAndStartsTheNewExecutableWithTheOldArguments) {
  testing::TempDir dir;
  const fs::path bundle = dir.path() / "Corvanta.app";
  const fs::path macos = bundle / "Contents/MacOS";
  fs::create_directories(macos);
  // The driver locates the bundle to update from its own executable path, so it has to run from
  // inside this one.
  fs::copy_file(fs::path(CORVANTA_BUILD_BIN) / "update_relaunch_driver", macos / "corvanta");
  testing::write_file(bundle / "Contents/Info.plist", testing::info_plist_xml("corvanta"));
  testing::write_file(bundle / "corvanta-bundle.json", testing::bundle_marker_text("2.0.8"));
  // A server that stays up quietly until the shell stops it.
  testing::write_file(macos / "corvanta-server", "#!/bin/sh\nexec sleep 60\n", 0755);

  // The handler captures this string by reference and the signature covers the same bytes, so it
  // is declared before the server and outlives it.
  const std::string archive = next_version_archive();
  testing::MinisignKeys keys;
  testing::HttpsTestServer server(testing::TestCertificates::get().server_cert,
                                  testing::TestCertificates::get().server_key,
                                  [&](const httplib::Request&, httplib::Response& response) {
                                    response.set_content(archive, "application/gzip");
                                  });
  const fs::path out = dir.path() / "relaunched.txt";

  // No delta address is set, so the driver downloads and installs in two steps. The version is
  // left out too, and its default of 9.9.9 matches the archive. CORVANTA_TEST_RELAUNCH_OUT is for
  // the script, which sees it only if the relaunch passes the environment on.
  testing::HeadlessSession session({
      .executable = macos / "corvanta",
      .env = {{"CORVANTA_TEST_UPDATE_URL", server.url("/Corvanta.app.tar.gz")},
              {"CORVANTA_TEST_UPDATE_SIGNATURE", testing::base64(keys.sign(archive))},
              {"CORVANTA_TEST_UPDATE_PUBKEY", testing::base64(keys.public_key_text())},
              {"CORVANTA_TEST_UPDATE_CA", testing::TestCertificates::get().ca_file.string()},
              {"CORVANTA_TEST_RELAUNCH_OUT", out.string()}},
      .cwd = dir.path(),
      .args = {"--alpha", "two words"},
  });

  // A failed update makes the driver request exit code 3.
  auto status = session.wait_exit(30s);
  ASSERT_TRUE(status) << "the shell did not end";
  EXPECT_EQ(*status, 0);
  for (const auto& record : session.history())
    if (record.value("op", "") == "log" && record.value("level", "") == "error")
      ADD_FAILURE() << record.dump();

  // The new process may still be running its script when the old one has ended, hence up to 200
  // waits of 50 ms, about 10 seconds.
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(out)) << "the new executable was not started";
  EXPECT_EQ(testing::read_file(out), "socket=absent\narg=--alpha\narg=two words\n");
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/version.txt"), "9.9.9");
  EXPECT_FALSE(fs::exists(macos / "corvanta"));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

TEST(UpdateBridge, PagesOfTheAppOriginReachTheUpdateOperations) {
  testing::ShellFolder folder;
  folder.write_server("#!/bin/sh\nexec sleep 60\n");
  testing::HeadlessSession session(
      {.executable = folder.shell(), .env = {}, .cwd = folder.dir(), .args = {}});
  ASSERT_TRUE(session.wait_for_op("ready", std::chrono::seconds(20)));

  struct Case {
    std::string url;
    std::string key;
    nlohmann::json args;
    std::string error;
  };
  // Nothing has created a resource in this fresh shell, so an invalid-id error proves the call
  // passed the ACL and reached the operation. The last case repeats the download from another
  // origin and must stop at the ACL.
  const std::vector<Case> cases = {
      {"corvanta://localhost/splash.html",
       "plugin:updater|install",
       {{"updateRid", 7}, {"bytesRid", 8}},
       "The resource id 7 is invalid."},
      {"corvanta://localhost/splash.html",
       "plugin:updater|download",
       {{"rid", 9}, {"onEvent", "__CHANNEL__:3"}},
       "The resource id 9 is invalid."},
      {"corvanta://localhost/splash.html",
       "plugin:updater|download_and_install",
       {{"rid", 5}, {"onEvent", "__CHANNEL__:4"}},
       "The resource id 5 is invalid."},
      {"http://127.0.0.1:4890/",
       "plugin:updater|download",
       {{"rid", 9}, {"onEvent", "__CHANNEL__:3"}},
       "Command plugin:updater|download not allowed by ACL"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    session.send({{"op", "invoke"},
                  {"url", cases[i].url},
                  {"label", "main"},
                  {"key", cases[i].key},
                  {"args", cases[i].args},
                  {"id", i}});
    auto result = session.wait_for(
        [&](const nlohmann::json& r) {
          // The default of -1 matches no case index, so a reply without an id is skipped.
          return testing::is_op(r, "invoke-result") && r.value("id", -1) == int(i);
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(result) << cases[i].key;
    // A reply lacking "ok" counts as success here and fails the check.
    EXPECT_FALSE(result->value("ok", true));
    EXPECT_EQ(result->value("error", ""), cases[i].error) << cases[i].key;
  }
  session.send({{"op", "tray-menu"}, {"id", "quit"}});
  EXPECT_EQ(session.wait_exit(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace corvanta
