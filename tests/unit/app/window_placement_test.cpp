/*
 * Checks how a window's placement is written as text, fitted to the current monitors and kept in a
 * file. Text that isn't a complete, valid placement decodes to nothing, and the file loader relies
 * on the same rule. start_placement then turns a saved placement, or none, into a size, an
 * optional position and a minimum size for the monitors at hand. The cases are tables of plain
 * values; only the last test touches the disk, in a temporary directory of its own.
 */
#include "app/window_placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/window_memory.h"

namespace corvanta {
namespace {

using Size = std::pair<int, int>;

// The panel sits at the top and takes its height from the work area: a height of 1080 with a panel
// of 32 leaves a work area that starts 32 lower and is 1048 high. The bottom edge stays the same.
platform::Monitor monitor(int x, int y, int width, int height, bool primary = false,
                          int panel = 0) {
  return {.name = "m",
          .x = x,
          .y = y,
          .width = width,
          .height = height,
          .work_x = x,
          .work_y = y + panel,
          .work_width = width,
          .work_height = height - panel,
          .primary = primary};
}

TEST(WindowPlacement, TextRoundTripsAndDamageIsRefused) {
  const std::vector<WindowPlacement> placements{
      {.width = 1280, .height = 800},
      {.width = 1000, .height = 700, .position = Size{-1900, 30}, .maximized = true},
  };
  for (const auto& placement : placements)
    EXPECT_EQ(decode_placement(encode_placement(placement)), placement);
  // Pins the exact text, because files that are already saved must stay readable.
  EXPECT_EQ(encode_placement({.width = 1000, .height = 700, .position = Size{5, 6}}),
            "width=1000\nheight=700\nx=5\ny=6\nmaximized=0\n");
  // A key of a later version is left alone.
  EXPECT_EQ(decode_placement("width=10\nheight=20\nmonitor=HDMI-1\n"),
            (WindowPlacement{.width = 10, .height = 20}));
  // One bad part refuses the whole text, even if the rest is fine: a missing or non-positive size,
  // x without y, trailing characters, a line without a key, or a number out of range.
  for (const char* damaged :
       {"", "width=10\n", "width=0\nheight=20\n", "width=-5\nheight=20\n",
        "width=10\nheight=20\nx=5\n", "width=10\nheight=2x\n", "width=10\nheight=20\ngarbage\n",
        "width=99999999\nheight=20\n", "width=10\nheight=20\nx=\ny=3\n"}) {
    SCOPED_TRACE(damaged);
    EXPECT_EQ(decode_placement(damaged), std::nullopt);
  }
}

TEST(WindowPlacement, MinimumSizeShrinksOnlyWhereTheWorkAreaIsSmaller) {
  struct Case {
    Size work;
    Size min;
  };
  // Each dimension is the smaller of the two on its own: 900 x 600 on 960 x 510 keeps 900 and
  // drops to 510. An equal size changes nothing.
  const std::vector<Case> cases{
      {{1920, 1050}, {900, 600}}, {{900, 600}, {900, 600}},
      {{960, 510}, {900, 510}},  // 1920 x 1080 at 200 % with a panel
      {{800, 1200}, {800, 600}},  {{640, 480}, {640, 480}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.work));
    EXPECT_EQ(fit_minimum_size({900, 600}, c.work), c.min);
  }
}

TEST(WindowPlacement, StartsWhereItWasLeftWhileAMonitorStillShowsThatPlace) {
  const Size default_size{1280, 800};
  const Size min{900, 600};
  // Side by side: the first spans x from 0 to 1920 with its work area from y 32 to 1080, the
  // second x from 1920 to 3200 without a panel.
  const std::vector<platform::Monitor> two{monitor(0, 0, 1920, 1080, true, 32),
                                           monitor(1920, 0, 1280, 1024)};
  struct Case {
    const char* name;
    std::optional<WindowPlacement> saved;
    std::vector<platform::Monitor> monitors;
    // Without a position the system chooses the place; the size is still the saved or default one.
    WindowPlacement start;
    std::optional<Size> min_size;
  };
  // The visible part decides. A window 1000 wide at x -936 leaves 64 columns on screen and keeps
  // its place; at -937 just 63 are left and the position is dropped. At y 1049 only 31 rows remain
  // above the bottom edge at 1080, which is too few.
  const std::vector<Case> cases{
      {"nothing saved", std::nullopt, two, {.width = 1280, .height = 800}, min},
      {"on the second monitor",
       WindowPlacement{.width = 1000, .height = 700, .position = Size{2000, 100}},
       two,
       {.width = 1000, .height = 700, .position = Size{2000, 100}},
       min},
      {"maximized, size and place kept",
       WindowPlacement{.width = 1000, .height = 700, .position = Size{10, 40}, .maximized = true},
       two,
       {.width = 1000, .height = 700, .position = Size{10, 40}, .maximized = true},
       min},
      {"the second monitor is gone",
       WindowPlacement{.width = 1000, .height = 700, .position = Size{2000, 100}},
       {monitor(0, 0, 1920, 1080, true)},
       {.width = 1000, .height = 700},
       min},
      {"only the title bar's corner is left on screen",
       WindowPlacement{.width = 1000, .height = 700, .position = Size{-936, 40}},
       two,
       {.width = 1000, .height = 700, .position = Size{-936, 40}},
       min},
      {"less than that",
       WindowPlacement{.width = 1000, .height = 700, .position = Size{-937, 40}},
       two,
       {.width = 1000, .height = 700},
       min},
      {"the title bar under the panel's edge",
       WindowPlacement{.width = 1000, .height = 700, .position = Size{100, 1049}},
       two,
       {.width = 1000, .height = 700},
       min},
      {"a small screen: size and minimum fit its work area",
       std::nullopt,
       {monitor(0, 0, 960, 540, true, 30)},
       {.width = 960, .height = 510},
       Size{900, 510}},
      {"a saved size larger than the monitor it lands on",
       WindowPlacement{.width = 1800, .height = 1000, .position = Size{1920, 0}},
       two,
       {.width = 1280, .height = 1000, .position = Size{1920, 0}},
       min},
      {"no monitor known: nothing checked",
       WindowPlacement{.width = 5000, .height = 700, .position = Size{-9000, 0}},
       {},
       {.width = 5000, .height = 700, .position = Size{-9000, 0}},
       min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is cut to the monitor that the window lands on: 1800 x 1000 at x 1920 becomes 1280
    // x 1000, since the second monitor is 1280 x 1024. With no monitors the saved values pass
    // through unchanged.
    const auto start = start_placement(c.saved, default_size, min, c.monitors);
    EXPECT_EQ(start.placement, c.start);
    EXPECT_EQ(start.min_size, c.min_size);
  }
}

// The file is private to the user, replaced as a whole, and read back only when whole.
TEST(WindowMemory, KeepsThePlacementPrivatelyAndReplacesItWhole) {
  namespace fs = std::filesystem;
  const fs::path state = fs::temp_directory_path() / ("corvanta-state-" + std::to_string(getpid()));
  fs::remove_all(state);
  // The environment lookup is passed in and answers for one variable, so the path stays in the
  // temporary directory and away from the user's real state.
  const auto file =
      window_placement_file("main", [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "XDG_STATE_HOME") return state.string();
        return std::nullopt;
      });
  ASSERT_EQ(file, state / "Corvanta" / "window-main.conf");
  // A missing file reads as no placement. The directory doesn't exist yet either, so the save
  // below has to create it.
  EXPECT_EQ(load_window_placement(*file), std::nullopt);

  const WindowPlacement first{.width = 1000, .height = 700, .position = Size{40, 50}};
  ASSERT_TRUE(save_window_placement(*file, first));
  EXPECT_EQ(load_window_placement(*file), first);
  struct stat status {};
  ASSERT_EQ(::stat(file->c_str(), &status), 0);
  // The mask keeps the permission bits alone: read and write for the owner on the file, and full
  // access for the owner on its directory.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file->parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // Has no position, so the equality after loading also shows that the first placement's x and y
  // are gone.
  const WindowPlacement second{.width = 900, .height = 600, .maximized = true};
  ASSERT_TRUE(save_window_placement(*file, second));
  EXPECT_EQ(load_window_placement(*file), second);
  // Nothing is left beside it from the writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(file->parent_path()), fs::directory_iterator()),
            1);

  // The temporary stream closes at the end of the statement, so the shortened text is on disk
  // before the load. It has no height and is refused.
  std::ofstream(*file) << "width=90";  // cut short: not a placement
  EXPECT_EQ(load_window_placement(*file), std::nullopt);
  fs::remove_all(state);
}

}  // namespace
}  // namespace corvanta
