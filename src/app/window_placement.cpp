/*
 * Converts a placement to and from key=value lines, and works out how a window starts on the
 * monitors present. Decoding gives up on the whole text when a known value is bad. The start
 * placement keeps a saved position only if the title bar can be reached on some monitor, and
 * shrinks the size to that monitor's work area. The functions share no state and touch no window.
 */
#include "app/window_placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace corvanta {

namespace {

// How much of a window must lie in a work area for its place to count as shown there: enough of
// the title bar to take hold of it.
constexpr int kVisibleWidth = 64;
constexpr int kVisibleHeight = 32;
// Sizes beyond any screen are not a placement but damage.
constexpr int kLargestSide = 1 << 15;

// The whole text must be one number that fits an int: "-5" is taken, while "", "12px" and "+5"
// give nothing.
std::optional<int> to_int(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Length that two spans share, 0 when they are apart: 1900 with length 200 against 0 with length
// 1920 gives 1920 - 1900 = 20.
int overlap(int a_start, int a_length, int b_start, int b_length) {
  return std::max(0, std::min(a_start + a_length, b_start + b_length) - std::max(a_start, b_start));
}

// With a work area starting at 0,0 and 1920 wide, an 800 wide window at x=1856 still shows 64
// columns and counts; at x=1857 it does not. All 32 title rows are needed, so y=-1 fails. A window
// narrower than 64 must fit across its full width.
bool shows(const platform::Monitor& monitor, std::pair<int, int> position, int width) {
  const auto [x, y] = position;
  // The title bar: the top rows of the frame.
  return overlap(x, width, monitor.work_x, monitor.work_width) >= std::min(kVisibleWidth, width) &&
         overlap(y, kVisibleHeight, monitor.work_y, monitor.work_height) >= kVisibleHeight;
}

}  // namespace

std::string encode_placement(const WindowPlacement& placement) {
  std::string text = fmt::format("width={}\nheight={}\n", placement.width, placement.height);
  if (placement.position)
    text += fmt::format("x={}\ny={}\n", placement.position->first, placement.position->second);
  text += fmt::format("maximized={}\n", placement.maximized ? 1 : 0);
  return text;
}

std::optional<WindowPlacement> decode_placement(std::string_view text) {
  std::optional<int> width, height, x, y, maximized;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a newline leaves nothing to read; adding 1 to npos would wrap to 0 and
    // read the same line forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, equals);
    // A repeated key overwrites the earlier value, so the last one counts.
    std::optional<int>* field = key == "width"       ? &width
                                : key == "height"    ? &height
                                : key == "x"         ? &x
                                : key == "y"         ? &y
                                : key == "maximized" ? &maximized
                                                     : nullptr;
    // Other keys belong to a later version; they are left alone.
    if (!field) continue;
    *field = to_int(line.substr(equals + 1));
    if (!*field) return std::nullopt;
  }
  const auto sane = [](const std::optional<int>& side) {
    return side && *side > 0 && *side <= kLargestSide;
  };
  // Width and height are required, and a position needs both coordinates or neither.
  if (!sane(width) || !sane(height) || x.has_value() != y.has_value()) return std::nullopt;
  WindowPlacement placement{.width = *width, .height = *height};
  if (x) {
    // Negative coordinates are valid, as a monitor may lie left of or above the origin. The bound
    // of 131072 either way keeps the sums in overlap far from int overflow.
    if (std::abs(*x) > kLargestSide * 4 || std::abs(*y) > kLargestSide * 4) return std::nullopt;
    placement.position = std::pair(*x, *y);
  }
  placement.maximized = maximized.value_or(0) != 0;
  return placement;
}

// Caps each side separately: 1200x700 in a 1024x768 area becomes 1024x700. An area side of zero or
// less counts as 1, so it cannot push the minimum to zero or below.
std::pair<int, int> fit_minimum_size(std::pair<int, int> wanted, std::pair<int, int> work_area) {
  return {std::min(wanted.first, std::max(1, work_area.first)),
          std::min(wanted.second, std::max(1, work_area.second))};
}

StartPlacement start_placement(const std::optional<WindowPlacement>& saved,
                               std::pair<int, int> default_size,
                               std::optional<std::pair<int, int>> min_size,
                               const std::vector<platform::Monitor>& monitors) {
  StartPlacement start{
      .placement = saved.value_or(
          WindowPlacement{.width = default_size.first, .height = default_size.second}),
      .min_size = min_size,
  };
  // With no monitors to compare against, the saved position and size pass through unchanged.
  if (monitors.empty()) return start;
  WindowPlacement& placement = start.placement;
  const platform::Monitor* home = nullptr;
  if (placement.position) {
    for (const auto& monitor : monitors)
      if (shows(monitor, *placement.position, placement.width)) {
        // The first match in list order wins when a window spans several monitors.
        home = &monitor;
        break;
      }
    // Only the position is dropped; the size and the maximized state survive.
    if (!home) placement.position.reset();
  }
  // The list is not empty here, so front() is valid when no monitor is marked primary.
  if (!home) {
    const auto primary = std::ranges::find_if(monitors, &platform::Monitor::primary);
    home = primary != monitors.end() ? &*primary : &monitors.front();
  }
  const std::pair<int, int> work{home->work_width, home->work_height};
  if (work.first <= 0 || work.second <= 0) return start;
  // The minimum shrinks along with the size, or it could demand a window larger than the work
  // area. A saved 2560x1440 on a 1920x1040 area starts at 1920x1040, with any kept position
  // unmoved.
  if (start.min_size) start.min_size = fit_minimum_size(*start.min_size, work);
  placement.width = std::min(placement.width, work.first);
  placement.height = std::min(placement.height, work.second);
  return start;
}

}  // namespace corvanta
