// Releases published into the signed apt repository reach a machine through the real apt: the
// first .deb installed by hand adds the repository, apt upgrade brings the next release, and a
// repository signed by another key or with a changed index is refused. Everything apt and dpkg
// change lands in overlays in a mount namespace of this test's own, and the repository is served
// on the loopback of a network namespace of its own, so the machine itself stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "install_fixtures.h"
#include "package_fixture.h"
#include "temp_files.h"

extern char** environ;

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CommandResult;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;

constexpr int kPort = 48993;
const std::string kRepositoryUrl = "http://127.0.0.1:" + std::to_string(kPort) + "/apt";

bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool answered =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answered;
}

class AptRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
      GTEST_SKIP() << "needs root and mount and network namespaces of its own";
    // Overlays on everything apt and dpkg write to; their upper layers live on a tmpfs that
    // goes away with the namespace.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755"), 0);
    for (const char* system_dir : {"/usr", "/opt", "/etc", "/var"}) {
      const fs::path layer = fs::path("/mnt") / (system_dir + 1);
      fs::create_directories(layer / "upper");
      fs::create_directories(layer / "work");
      const std::string options = std::string("lowerdir=") + system_dir +
                                  ",upperdir=" + (layer / "upper").string() +
                                  ",workdir=" + (layer / "work").string();
      ASSERT_EQ(::mount("overlay", system_dir, "overlay", 0, options.c_str()), 0)
          << system_dir << ": " << std::strerror(errno);
    }
    ASSERT_TRUE(bring_loopback_up());
    // This machine's own sources are out of reach here; apt sees only what the package adds.
    fs::remove(fs::path("/etc/apt/sources.list"));
    for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d"))
      fs::remove(entry.path());

    ::setenv("GNUPGHOME", (m_dir.path() / "gnupg").c_str(), 1);
    ::setenv("DEBIAN_FRONTEND", "noninteractive", 1);
    fs::create_directories(m_dir.path() / "gnupg");
    fs::permissions(m_dir.path() / "gnupg", fs::perms::owner_all, fs::perm_options::replace);
    m_maker = make_key("Corvanta releases <releases@corvanta.test>", "maker");
    m_intruder = make_key("Someone else <intruder@corvanta.test>", "intruder");
    start_web_server();
  }

  void TearDown() override {
    if (m_server > 0) {
      ::kill(m_server, SIGTERM);
      ::waitpid(m_server, nullptr, 0);
    }
    run_command("gpgconf --kill all");
  }

  // A throwaway OpenPGP key; returns its fingerprint and leaves its armoured secret key in
  // <name>.key and its public key in <name>.pub.
  std::string make_key(const std::string& user, const std::string& name) {
    auto made = run_command("gpg --batch --passphrase '' --quick-gen-key " + shell_quote(user) +
                            " ed25519 sign never");
    EXPECT_EQ(made.status, 0) << made.output;
    auto listed = run_command("gpg --batch --with-colons --list-secret-keys " + shell_quote(user) +
                              " | awk -F: '$1 == \"fpr\" { print $10; exit }'");
    std::string fingerprint = listed.output.substr(0, listed.output.find('\n'));
    EXPECT_EQ(run_command("gpg --batch --armor --export-secret-keys " + fingerprint + " >" +
                          shell_quote((m_dir.path() / (name + ".key")).string()))
                  .status,
              0);
    EXPECT_EQ(run_command("gpg --batch --armor --export " + fingerprint + " >" +
                          shell_quote((m_dir.path() / (name + ".pub")).string()))
                  .status,
              0);
    return fingerprint;
  }

  // A static web server for the folder `www`; `www/apt` is whichever repository the test shows.
  void start_web_server() {
    fs::create_directories(m_www);
    const std::string port = std::to_string(kPort);
    const std::string directory = m_www.string();
    const char* argv[] = {"python3",         "-m",         "http.server",
                          "--bind",          "127.0.0.1",  "--directory",
                          directory.c_str(), port.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (m_dir.path() / "http.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(
        ::posix_spawnp(&m_server, "python3", &actions, nullptr, const_cast<char**>(argv), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!port_answers(kPort)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << read_file(log);
      std::this_thread::sleep_for(50ms);
    }
  }

  void show(const fs::path& repository) {
    const fs::path link = m_www / "apt";
    const fs::path next = m_www / "apt.next";
    fs::remove(next);
    fs::create_directory_symlink(repository, next);
    fs::rename(next, link);
  }

  // What a maker does for each release: tools/release with the apt repository.
  void release(const std::string& version, const std::string& server_script) {
    const fs::path work = m_dir.path() / version;
    const fs::path bundle = work / "Corvanta";
    testing::make_package_bundle(bundle, version);
    testing::write_file(work / "server", server_script, 0755);
    auto released = run_command(
        shell_quote(std::string(CORVANTA_SOURCE_DIR) + "/tools/release") + " --bundle " +
        shell_quote(bundle.string()) + " --server " + shell_quote((work / "server").string()) +
        " --out " + shell_quote((work / "out").string()) +
        " --url-base https://127.0.0.1/download --key " +
        shell_quote(m_minisign.secret_key_file().string()) + " --apt-repo " +
        shell_quote(m_repository.string()) + " --apt-key " +
        shell_quote((m_dir.path() / "maker.key").string()) + " --apt-url " + kRepositoryUrl +
        " --apt-keyring " + shell_quote((m_dir.path() / "maker.pub").string()));
    ASSERT_EQ(released.status, 0) << released.output;
  }

  static CommandResult apt(const std::string& arguments) {
    return run_command("apt-get -q -y -o Dpkg::Use-Pty=0 " + arguments);
  }

  static std::string installed_version() {
    auto queried = run_command("dpkg-query -W -f '${Status} ${Version}' corvanta");
    return queried.status == 0 ? queried.output : "";
  }

  // A copy of the published repository, for a forgery.
  fs::path copy_repository(const std::string& name) {
    const fs::path copy = m_dir.path() / name;
    fs::copy(m_repository, copy, fs::copy_options::recursive);
    return copy;
  }

  testing::TempDir m_dir{"corvanta-apt-test-"};
  fs::path m_www = m_dir.path() / "www";
  fs::path m_repository = m_dir.path() / "repository";
  testing::MinisignKeys m_minisign;
  std::string m_maker;
  std::string m_intruder;
  pid_t m_server = -1;
};

TEST_F(AptRepository, UpgradesFromTheSignedRepositoryAndRefusesForgeries) {
  release("2.0.8", "#!/bin/sh\necho 2.0.8\n");
  show(m_repository);

  // The user's first step: the downloaded package, installed by apt.
  auto installed =
      apt("install " + shell_quote((m_dir.path() / "2.0.8/out/corvanta_2.0.8_amd64.deb").string()));
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_EQ(installed_version(), "install ok installed 2.0.8");
  const fs::path sources = "/etc/apt/sources.list.d/corvanta.sources";
  const fs::path keyring = "/usr/share/keyrings/corvanta-archive-keyring.gpg";
  ASSERT_TRUE(fs::exists(sources));
  const std::string entry = read_file(sources);
  EXPECT_NE(entry.find("URIs: " + kRepositoryUrl + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Signed-By: " + keyring.string() + "\n"), std::string::npos) << entry;
  auto trusted = run_command("gpg --batch --with-colons --show-keys " + keyring.string());
  EXPECT_NE(trusted.output.find(m_maker), std::string::npos) << trusted.output;

  // Removed, the package takes its untouched entry along with the key it names, so apt is not
  // left with a source it cannot check; installed again, it adds both again.
  auto removed = apt("remove corvanta");
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_FALSE(fs::exists(sources));
  EXPECT_FALSE(fs::exists(keyring));
  installed =
      apt("install " + shell_quote((m_dir.path() / "2.0.8/out/corvanta_2.0.8_amd64.deb").string()));
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(read_file(sources), entry);
  auto updated = apt("update");
  ASSERT_EQ(updated.status, 0) << updated.output;

  release("2.1.0", "#!/bin/sh\necho 2.1.0\n");

  // Forgeries of the new release: the index signed by another key; and a package swapped in
  // the pool with the unsigned index rewritten to match it.
  const fs::path forged = copy_repository("forged");
  for (const char* signature : {"InRelease", "Release.gpg"}) {
    const fs::path file = forged / "dists/stable" / signature;
    fs::remove(file);
    const std::string mode =
        std::string(signature) == "InRelease" ? "--clearsign" : "--armor --detach-sign";
    ASSERT_EQ(run_command("gpg --batch --yes --local-user " + m_intruder + " " + mode + " -o " +
                          shell_quote(file.string()) + " " +
                          shell_quote((forged / "dists/stable/Release").string()))
                  .status,
              0);
  }
  const fs::path tampered = copy_repository("tampered");
  {
    const fs::path pool = tampered / "pool/main/c/corvanta";
    const fs::path work = m_dir.path() / "evil";
    testing::make_package_bundle(work / "Corvanta", "2.1.0");
    testing::write_file(work / "server", "#!/bin/sh\necho evil\n", 0755);
    auto made = testing::package(work / "Corvanta", work / "out",
                                 "--server " + shell_quote((work / "server").string()) +
                                     " --apt-url " + kRepositoryUrl + " --apt-keyring " +
                                     shell_quote((m_dir.path() / "maker.pub").string()));
    ASSERT_EQ(made.status, 0) << made.output;
    fs::copy_file(work / "out/corvanta_2.1.0_amd64.deb", pool / "corvanta_2.1.0_amd64.deb",
                  fs::copy_options::overwrite_existing);
    // The index rewritten wherever apt may fetch it: by name and by hash.
    ASSERT_EQ(
        run_command("cd " + shell_quote((tampered / "dists/stable/main/binary-amd64").string()) +
                    " && apt-ftparchive packages ../../../../pool/main | sed "
                    "'s|^Filename: ../../../../|Filename: |' >Packages && gzip -n -9 -c "
                    "Packages >Packages.gz && for f in by-hash/SHA256/*; do if gzip -t \"$f\" "
                    "2>/dev/null; then cp Packages.gz \"$f\"; else cp Packages \"$f\"; fi; done")
            .status,
        0);
  }
  // apt keeps the index it had and says why; only a failed download is an error to it.
  const struct {
    const char* name;
    fs::path repository;
    std::string refusal;
  } forgeries[] = {
      {"signed by another key", forged, "NO_PUBKEY " + m_intruder.substr(m_intruder.size() - 16)},
      {"with a changed package index", tampered,
       "E: Failed to fetch " + kRepositoryUrl + "/dists/stable/main/binary-amd64/"},
  };
  for (const auto& forgery : forgeries) {
    SCOPED_TRACE(forgery.name);
    show(forgery.repository);
    updated = apt("update");
    EXPECT_NE(updated.output.find(forgery.refusal), std::string::npos) << updated.output;
    auto upgraded = apt("upgrade");
    EXPECT_EQ(upgraded.status, 0) << upgraded.output;
    EXPECT_EQ(installed_version(), "install ok installed 2.0.8");
  }

  // The real repository brings the new release; the entry, which the administrator has made
  // their own meanwhile, stays as they left it.
  const std::string administrators = entry + "Enabled: yes\n";
  testing::write_file(sources, administrators);
  show(m_repository);
  updated = apt("update");
  ASSERT_EQ(updated.status, 0) << updated.output;
  auto upgraded = apt("upgrade");
  ASSERT_EQ(upgraded.status, 0) << upgraded.output;
  EXPECT_EQ(installed_version(), "install ok installed 2.1.0");
  EXPECT_EQ(read_file("/opt/corvanta/corvanta-server"), "#!/bin/sh\necho 2.1.0\n");
  // The index came by its hash, as the repository offers it.
  EXPECT_NE(read_file(m_dir.path() / "http.log").find("/binary-amd64/by-hash/SHA256/"),
            std::string::npos);
  EXPECT_EQ(read_file(sources), administrators);

  // Removing keeps the administrator's entry; purging takes it away with the key.
  removed = apt("remove corvanta");
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(read_file(sources), administrators);
  auto purged = apt("purge corvanta");
  ASSERT_EQ(purged.status, 0) << purged.output;
  EXPECT_FALSE(fs::exists(sources));
  EXPECT_FALSE(fs::exists(keyring));
}

}  // namespace
}  // namespace corvanta
