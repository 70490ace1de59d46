/*
 * Runs the packaging tool on a small bundle and looks at what comes out: the exit status, the
 * messages, and the contents of the tar.gz archive and the .deb. The fixture lays a new bundle for
 * each test in a temporary folder; a test may change it, calls package, then unpack, and reads the
 * two unpacked trees. unpack needs a successful package run before it, because it opens the files
 * by their expected names. The last test goes one step further and feeds the .deb to the
 * repository tool.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "install_fixtures.h"
#include "package_fixture.h"
#include "temp_files.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using testing::deb_field;
using testing::package;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;

// The demo server as the build made it. With this program in the bundle the tool labels the
// artefacts as a demo, which it does not do for the fixture's script.
const fs::path kDemoServer = fs::path(CORVANTA_BUILD_BIN) / "corvanta-server";

class PackageTool : public ::testing::Test {
 protected:
  // The version is part of the file names in archive() and deb(), so the three change together.
  void SetUp() override { testing::make_package_bundle(m_bundle, "2.1.0"); }

  // The archive's and the .deb's contents, unpacked.
  void unpack() {
    // The archive brings its own top folder, Corvanta, so it is unpacked straight into m_dir. A
    // failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
    // on.
    ASSERT_EQ(run_command("tar -xzf " + shell_quote(archive().string()) + " -C " +
                          shell_quote(m_dir.path().string()))
                  .status,
              0);
    // Lays out the files under deb/ as they would sit under the root, without installing the
    // package or needing root rights.
    ASSERT_EQ(run_command("dpkg-deb -x " + shell_quote(deb().string()) + " " +
                          shell_quote((m_dir.path() / "deb").string()))
                  .status,
              0);
  }

  // The archive names the machine x86_64, while the .deb uses Debian's word for it, amd64.
  fs::path archive() const { return m_out / "corvanta-2.1.0-linux-x86_64.tar.gz"; }
  fs::path deb() const { return m_out / "corvanta_2.1.0_amd64.deb"; }
  fs::path unpacked() const { return m_dir.path() / "Corvanta"; }
  fs::path installed() const { return m_dir.path() / "deb/opt/corvanta"; }

  // Declared before the paths below because their initialisers read it, and members are
  // initialised in the order of declaration.
  TempDir m_dir{"corvanta-package-test-"};
  fs::path m_bundle = m_dir.path() / "bundle/Corvanta";
  fs::path m_out = m_dir.path() / "out";
};

// Packages the same bundle twice, once with a lone executable and once with a folder. The bundle's
// marker says demo beforehand, so its absence afterwards shows that the tool removed the label.
TEST_F(PackageTool, ShipsTheServerItIsGivenAndDependsOnWhatItNeeds) {
  const fs::path folder = m_dir.path() / "server";
  testing::make_server_folder(folder);
  const fs::path alone = m_dir.path() / "alone/corvanta-server";
  testing::make_server_program(alone);
  // The maker's executable alone, or the folder with the files it needs beside it.
  const struct {
    const char* name;
    fs::path server;
    bool with_library;
  } cases[] = {{"executable", alone, false}, {"folder", folder, true}};
  // A bundle unpacked from a demo release: the real server takes the demo's label away too.
  testing::write_file(m_bundle / "corvanta-bundle.json",
                      "{\n  \"identifier\": \"com.corvanta.desktop\",\n  \"version\": "
                      "\"2.1.0\",\n  \"server\": \"demo\"\n}\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output and both unpacked trees go before each case; otherwise files of the case before
    // could satisfy the checks or break the ones for absence.
    fs::remove_all(m_out);
    fs::remove_all(unpacked());
    fs::remove_all(m_dir.path() / "deb");
    auto made = package(m_bundle, m_out, "--server " + shell_quote(c.server.string()));
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(made.output.find("demo server"), std::string::npos) << made.output;
    unpack();

    // Byte for byte as the maker built it: a program may carry data a strip would cut off.
    const std::string server = read_file(c.with_library ? folder / "corvanta-server" : alone);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole executables.
    EXPECT_TRUE(read_file(unpacked() / "corvanta-server") == server);
    EXPECT_TRUE(read_file(installed() / "corvanta-server") == server);
    // One comparison covers both cases: the library must be there for the folder and must be
    // missing for the lone executable.
    EXPECT_EQ(fs::exists(unpacked() / "lib/libhelper.so"), c.with_library);
    EXPECT_EQ(fs::exists(installed() / "lib/schema.json"), c.with_library);
    if (c.with_library) {
      // It runs where the package puts it, finding its library beside itself.
      EXPECT_EQ(run_command(shell_quote((installed() / "corvanta-server").string())).status, 7);
    }

    auto marker = nlohmann::json::parse(read_file(unpacked() / "corvanta-bundle.json"));
    EXPECT_FALSE(marker.contains("server")) << marker.dump();
    EXPECT_EQ(deb_field(deb(), "Description").find("demo"), std::string::npos);
    // What the shipped programs link, and nothing the demo server needed.
    const std::string depends = deb_field(deb(), "Depends");
    EXPECT_NE(depends.find("libc6"), std::string::npos) << depends;
    EXPECT_EQ(depends.find("httplib"), std::string::npos) << depends;
    // The library travels inside the package, so it must not turn into a dependency on another
    // package.
    EXPECT_EQ(depends.find("helper"), std::string::npos) << depends;
  }
}

TEST_F(PackageTool, SaysSoWhereverItCarriesTheDemoServer) {
  // Replaces the fixture's script; the marker written in SetUp has no server field, so the label
  // checked below comes from the tool.
  testing::write_file(m_bundle / "corvanta-server", read_file(kDemoServer), 0755);
  auto made = package(m_bundle, m_out, "");
  ASSERT_EQ(made.status, 0) << made.output;
  EXPECT_NE(made.output.find("the artefacts carry the demo server"), std::string::npos)
      << made.output;
  unpack();
  auto marker = nlohmann::json::parse(read_file(unpacked() / "corvanta-bundle.json"));
  EXPECT_EQ(marker.value("server", ""), "demo");
  const std::string description = deb_field(deb(), "Description");
  // deb_field drops newlines at the end, so this one matches only if more text follows the summary
  // line.
  EXPECT_NE(description.find("Corvanta service (demo server)\n"), std::string::npos) << description;
  EXPECT_NE(deb_field(deb(), "Depends").find("libcpp-httplib"), std::string::npos);

  // A release of the stand-in only on purpose.
  testing::MinisignKeys keys;
  // Kept as a string to run the same command twice, with --demo as the sole difference.
  const std::string release = shell_quote(std::string(CORVANTA_SOURCE_DIR) + "/tools/release") +
                              " --bundle " + shell_quote(m_bundle.string()) + " --out " +
                              shell_quote((m_dir.path() / "release").string()) +
                              " --url-base https://downloads.corvanta.test --key " +
                              shell_quote(keys.secret_key_file().string());
  auto refused = run_command(release);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("carries the demo server: pass --server PATH to ship the real "
                                "one, or --demo to release the stand-in"),
            std::string::npos)
      << refused.output;
  // Checked before the second run, so that the manifest found after it can only come from that
  // run.
  EXPECT_FALSE(fs::exists(m_dir.path() / "release/latest.json"));
  auto released = run_command(release + " --demo");
  EXPECT_EQ(released.status, 0) << released.output;
  EXPECT_TRUE(fs::exists(m_dir.path() / "release/latest.json"));
}

TEST_F(PackageTool, RefusesAServerItCannotShip) {
  const fs::path folder = m_dir.path() / "server";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> files;
    fs::path server;
    const char* refusal;
  } cases[] = {
      {"a folder without the program",
       {{"server.bin", 0755}},
       folder,
       "has no executable corvanta-server"},
      {"a folder that would replace the shell",
       {{"corvanta-server", 0755}, {"corvanta-shell", 0755}},
       folder,
       "would replace the bundle's own"},
      {"a file that is not executable",
       {{"corvanta-server", 0644}},
       folder / "corvanta-server",
       "is neither an executable file nor a folder"},
  };
  // A program whose library stays behind would not start on the users' machines.
  testing::make_server_folder(m_dir.path() / "built");
  // Only the executable is passed, so lib/libhelper.so is not beside it in the package and the
  // tool cannot resolve what the program links.
  auto made = package(m_bundle, m_out,
                      "--server " + shell_quote((m_dir.path() / "built/corvanta-server").string()));
  EXPECT_NE(made.status, 0);
  EXPECT_NE(made.output.find("the dependencies of the shipped programs could not be computed"),
            std::string::npos)
      << made.output;
  EXPECT_FALSE(fs::exists(deb()));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases write into the same folder, and each must meet just its own files there. The
    // output goes too, so that a .deb found below would be this run's.
    fs::remove_all(folder);
    fs::remove_all(m_out);
    for (const auto& [name, mode] : c.files)
      testing::write_file(folder / name, "#!/bin/sh\n", mode);
    auto made = package(m_bundle, m_out, "--server " + shell_quote(c.server.string()));
    EXPECT_NE(made.status, 0);
    EXPECT_NE(made.output.find(c.refusal), std::string::npos) << made.output;
    EXPECT_FALSE(fs::exists(deb()));
  }
}

// The entries exactly as they land on a machine go through the desktop's own validator.
TEST_F(PackageTool, DesktopEntriesPassTheValidatorAsWritten) {
  auto made = package(m_bundle, m_out, "");
  ASSERT_EQ(made.status, 0) << made.output;
  unpack();
  const fs::path packaged =
      m_dir.path() / "deb/usr/share/applications/com.corvanta.desktop.desktop";
  auto checked = run_command("desktop-file-validate " + shell_quote(packaged.string()));
  EXPECT_EQ(checked.status, 0) << checked.output;
  // The validator can print warnings and still exit with 0, so silence is asked for as well.
  EXPECT_EQ(checked.output, "");

  // The archive's own entry, for a folder whose path needs quoting in Exec.
  const fs::path moved = m_dir.path() / "My Programs/Corvanta";
  // A rename does not create the parent of its target.
  fs::create_directories(moved.parent_path());
  fs::rename(unpacked(), moved);
  const fs::path data = m_dir.path() / "data";
  // XDG_DATA_HOME sends the entry into the temporary folder instead of the menu of the user
  // running the tests.
  auto installed = run_command("XDG_DATA_HOME=" + shell_quote(data.string()) + " " +
                               shell_quote((moved / "desktop-entry").string()) + " install");
  ASSERT_EQ(installed.status, 0) << installed.output;
  const fs::path entry = data / "applications/com.corvanta.desktop.desktop";
  checked = run_command("desktop-file-validate " + shell_quote(entry.string()));
  EXPECT_EQ(checked.status, 0) << checked.output;
  EXPECT_EQ(checked.output, "");
  // The space in My Programs makes the double quotes necessary: without them Exec would be split
  // into a program and an argument.
  EXPECT_NE(read_file(entry).find("Exec=\"" + (moved / "corvanta").string() + "\"\n"),
            std::string::npos);
}

// The repository tool stops a release its users' apt would refuse, or one that would change a
// published version under their feet.
TEST_F(PackageTool, AptRepoRefusesAKeyThePackageDoesNotTrustAndAChangedPublishedVersion) {
  const fs::path keys = m_dir.path() / "gnupg";
  fs::create_directories(keys);
  // gpg warns about a home folder that others can enter, so only the owner keeps access.
  fs::permissions(keys, fs::perms::owner_all, fs::perm_options::replace);
  const std::string gpg = "GNUPGHOME=" + shell_quote(keys.string()) + " gpg --batch --quiet ";
  for (const char* name : {"maker", "other"}) {
    const std::string user = std::string(name) + "@corvanta.test";
    // Signing keys without a passphrase, since nobody is there to type one. The package will carry
    // maker.pub; the .key files are what the repository tool signs with.
    ASSERT_EQ(run_command(gpg + "--passphrase '' --quick-gen-key " + user +
                          " ed25519 sign never && " + gpg + "--armor --export " + user + " >" +
                          shell_quote((m_dir.path() / (std::string(name) + ".pub")).string()) +
                          " && " + gpg + "--armor --export-secret-keys " + user + " >" +
                          shell_quote((m_dir.path() / (std::string(name) + ".key")).string()))
                  .status,
              0);
  }
  // Generating keys starts an agent for this home folder; it is stopped so that it does not
  // outlive the folder.
  run_command("GNUPGHOME=" + shell_quote(keys.string()) + " gpgconf --kill all");
  auto made = package(m_bundle, m_out,
                      "--apt-url https://apt.corvanta.test --apt-keyring " +
                          shell_quote((m_dir.path() / "maker.pub").string()));
  ASSERT_EQ(made.status, 0) << made.output;
  const fs::path repository = m_dir.path() / "repository";
  // deb() is read again at each call, so after a second package run the same call offers the new
  // contents.
  const auto add = [&](const std::string& key) {
    return run_command(shell_quote(std::string(CORVANTA_SOURCE_DIR) + "/tools/apt-repo") +
                       " --repo " + shell_quote(repository.string()) + " --deb " +
                       shell_quote(deb().string()) + " --key " +
                       shell_quote((m_dir.path() / (key + ".key")).string()));
  };

  auto refused = add("other");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("apt would refuse this repository"), std::string::npos)
      << refused.output;
  // The refused attempt published no index, so the next call starts a repository rather than
  // extending one.
  EXPECT_FALSE(fs::exists(repository / "dists/stable/InRelease"));

  auto added = add("maker");
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_TRUE(fs::exists(repository / "pool/main/c/corvanta/corvanta_2.1.0_amd64.deb"));
  EXPECT_NE(read_file(repository / "dists/stable/main/binary-amd64/Packages")
                .find("Filename: pool/main/c/corvanta/corvanta_2.1.0_amd64.deb\n"),
            std::string::npos);
  // Adding the same file again is harmless; other contents under its version are not.
  EXPECT_EQ(add("maker").status, 0);
  // Taken after the repeated add, so that the comparison at the end covers the refused call alone.
  const std::string published = read_file(repository / "dists/stable/InRelease");
  // Changes the contents while the version, and with it the file name in the pool, stays 2.1.0.
  testing::write_file(m_bundle / "corvanta-server", "#!/bin/sh\necho other\n", 0755);
  ASSERT_EQ(package(m_bundle, m_out,
                    "--apt-url https://apt.corvanta.test --apt-keyring " +
                        shell_quote((m_dir.path() / "maker.pub").string()))
                .status,
            0);
  refused = add("maker");
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("is already published with other contents"), std::string::npos)
      << refused.output;
  EXPECT_EQ(read_file(repository / "dists/stable/InRelease"), published);
}

}  // namespace
}  // namespace corvanta
