#include "server/sidecar_log.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvanta {
namespace {

namespace fs = std::filesystem;

class LogRotation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvanta-rotation-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    m_dir = pattern;
  }
  void TearDown() override {
    if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
    fs::remove_all(m_dir);
  }
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  fs::path m_dir;
  bool m_mounted = false;
};

// Records of 10 bytes ("[out] nnn\n") against a limit of 25: two fit, the third starts a new file.
TEST_F(LogRotation, RenamesTheFullLogToItsOlderPartAndStartsANewOneWithTheSameMode) {
  const fs::path log_path = m_dir / "sidecar.log";
  const fs::path older = older_sidecar_log_path(log_path);
  EXPECT_EQ(older, m_dir / "sidecar.log.1");
  {
    SidecarLog log = SidecarLog::open(m_dir, "sidecar.log", 25);
    ASSERT_TRUE(log.has_file());
    EXPECT_EQ(mode_of(log_path), 0600u);
    // A mode the user chose survives the rotation, whatever the umask.
    ASSERT_EQ(::chmod(log_path.c_str(), 0640), 0);
    const mode_t saved_umask = ::umask(077);
    for (int i = 1; i <= 5; ++i) write_log_line(log, "out", "00" + std::to_string(i));
    ::umask(saved_umask);
  }
  // 001 002 | 003 004 | 005: the second rotation replaced the first older part.
  EXPECT_EQ(contents(older), "[out] 003\n[out] 004\n");
  EXPECT_EQ(contents(log_path), "[out] 005\n");
  EXPECT_EQ(mode_of(log_path), 0640u);
  EXPECT_EQ(mode_of(older), 0640u);
  EXPECT_FALSE(fs::exists(m_dir / "sidecar.log.2"));
}

// What an earlier run left is kept up to the limit: a log already full is rotated when it is
// opened, one below the limit is appended to.
TEST_F(LogRotation, ALogFullFromAnEarlierRunIsRotatedWhenOpened) {
  const fs::path log_path = m_dir / "sidecar.log";
  const std::string earlier(30, 'e');
  std::ofstream(log_path) << earlier;
  {
    SidecarLog log = SidecarLog::open(m_dir, "sidecar.log", 30);
    write_log_line(log, "out", "new");
  }
  EXPECT_EQ(contents(m_dir / "sidecar.log.1"), earlier);
  EXPECT_EQ(contents(log_path), "[out] new\n");
  {
    SidecarLog log = SidecarLog::open(m_dir, "sidecar.log", 30);
    write_log_line(log, "out", "again");
  }
  EXPECT_EQ(contents(log_path), "[out] new\n[out] again\n");
  EXPECT_EQ(contents(m_dir / "sidecar.log.1"), earlier);
}

// A full file system loses the records written meanwhile, nothing else: the writer goes on, and
// the log resumes once there is room again. A small tmpfs in this test's own mount namespace.
TEST_F(LogRotation, AFullFileSystemLosesOnlyTheRecordsThatDidNotFit) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "needs root and a mount namespace of its own";
  m_mounted = true;
  SidecarLog log = SidecarLog::open(m_dir, "sidecar.log");
  write_log_line(log, "out", "before");
  {
    std::ofstream filler(m_dir / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    for (int i = 0; i < 64 && filler; ++i) filler << block;
  }
  for (int i = 0; i < 100; ++i) write_log_line(log, "out", std::string(1000, 'x'));
  EXPECT_LT(fs::file_size(m_dir / "sidecar.log"), 64u * 1024);
  fs::remove(m_dir / "filler");
  write_log_line(log, "out", "after");
  const std::string text = contents(m_dir / "sidecar.log");
  EXPECT_TRUE(text.starts_with("[out] before\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("[out] after\n"));
}

}  // namespace
}  // namespace corvanta
