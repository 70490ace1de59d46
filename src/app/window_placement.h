#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop.h"

// Where the main window goes at start: the size, place and maximized state it had when it was
// last closed, checked against the monitors there are now. Pure: no toolkit, no files.
namespace corvanta {

// What is kept of a window between runs. Sizes are the content's, in logical pixels; the
// position is the frame's top-left corner on the desktop, kept only where the window system lets
// an application place its windows.
struct WindowPlacement {
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> position;
  bool maximized = false;

  bool operator==(const WindowPlacement&) const = default;
};

// The text kept in the state file, one "key=value" line each.
std::string encode_placement(const WindowPlacement& placement);
// Nothing for text that is not a whole placement with positive sizes.
std::optional<WindowPlacement> decode_placement(std::string_view text);

// The window's size limit on `work_area` (width, height): `wanted` where the work area holds
// it, else shrunk to the work area, so a window never has to be larger than the screen.
std::pair<int, int> fit_minimum_size(std::pair<int, int> wanted, std::pair<int, int> work_area);

struct StartPlacement {
  WindowPlacement placement;
  std::optional<std::pair<int, int>> min_size;
};

// The placement to start with: `saved` when there is one, else `default_size` at the system's
// own place. A saved position that no monitor's work area shows (less than a corner of the title
// bar, 64 x 32 pixels, inside one) is dropped for the system's own place. The size never exceeds
// the work area of the monitor the window lands on (the primary one without a position) and the
// minimum size shrinks to fit it. No monitors known: nothing is checked.
StartPlacement start_placement(const std::optional<WindowPlacement>& saved,
                               std::pair<int, int> default_size,
                               std::optional<std::pair<int, int>> min_size,
                               const std::vector<platform::Monitor>& monitors);

}  // namespace corvanta
