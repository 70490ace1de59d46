#include "base/clean_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace corvanta {
namespace {

namespace fs = std::filesystem;

// What pkexec, touch and a relaunched copy receive: only the standard streams, and nothing
// looked up on PATH.
TEST(CleanSpawn, PassesOnlyTheStandardStreamsAndNeedsAnAbsolutePath) {
  const fs::path dir = fs::temp_directory_path() / ("clean-spawn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // As a library might open it: without close-on-exec.
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // A builtin test: the shell opens nothing of its own while it checks.
  auto status = run_program_and_wait(
      {"/bin/sh", "-c", "for fd in \"$@\"; do [ -e /proc/$$/fd/$fd ] && exit 1; done; exit 0", "sh",
       std::to_string(inheritable), std::to_string(pipe_ends[0]), std::to_string(pipe_ends[1])});
  ::close(inheritable);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << "a descriptor of the shell reached the program";

  const fs::path marker = dir / "ran";
  for (const char* program : {"sh", "./sh", "touch"}) {
    SCOPED_TRACE(program);
    auto relative = run_program_and_wait({program, "-c", "touch \"$0\"", marker.string()});
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().kind, Error::Kind::InvalidInput);
  }
  EXPECT_FALSE(fs::exists(marker));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace corvanta
