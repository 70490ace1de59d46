/*
 * Checks what avoid_blank_web_views() leaves in one environment variable, given a driver version
 * file that exists or is missing. Each case sets or clears the variable, makes the call and reads
 * it back; the process environment is shared state, so the cases run in sequence.
 */
#include "platform/gtk/graphics_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::platform::gtk {
namespace {

constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Keeps unset (nullopt) apart from set but empty (""), and copies the text because a later setenv
// may invalidate getenv's pointer.
std::optional<std::string> variable() {
  const char* value = std::getenv(kVariable);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(GraphicsDriver, DmabufRendererGoesOffOnlyOnNvidiaAndNeverAgainstTheUsersChoice) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("corvanta-driver-" + std::to_string(getpid()));
  fs::create_directories(folder);
  const fs::path driver = folder / "version";
  // The temporary stream closes at the end of this statement, so the text is on disk before any
  // case runs.
  std::ofstream(driver) << "NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14\n";
  const fs::path no_driver = folder / "missing";

  struct Case {
    const char* name;
    fs::path driver_file;
    std::optional<std::string> users;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases{
      {"NVIDIA, nothing set", driver, std::nullopt, "1"},
      {"NVIDIA, the user turned it back on", driver, "0", "0"},
      {"NVIDIA, the user set it empty", driver, "", ""},
      {"another driver", no_driver, std::nullopt, std::nullopt},
      {"another driver, the user's own value", no_driver, "1", "1"},
  };
  const auto saved = variable();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.users) {
      ::setenv(kVariable, c.users->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
    avoid_blank_web_views(c.driver_file);
    EXPECT_EQ(variable(), c.after);
  }
  // Puts back the value found at the start, or its absence, for later tests in this process.
  if (saved) {
    ::setenv(kVariable, saved->c_str(), 1);
  } else {
    ::unsetenv(kVariable);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace corvanta::platform::gtk
