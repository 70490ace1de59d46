/*
 * Answers a page's questions about windows and monitors; the maximize toggle is the one call that
 * changes a window. Window queries first find their window through window_of, whose error goes
 * back to the page. Live facts such as size or focus come from the window's state, while
 * permissions such as resizable come from the configuration, matched by label. Monitor queries ask
 * the platform for its list on each call, and `device` scales logical lengths on their way out.
 */
#include <cmath>

#include "base/try.h"
#include "bridge/page_operations.h"

// The window namespace: the windows' state and settings, and the desktop they are on. Positions
// and sizes answer in device pixels; the platform reports logical pixels and a scale factor.
namespace corvanta::bridge {

using nlohmann::json;

namespace {

// Rounds to the nearest pixel, halves away from zero, also for the negative positions of a monitor
// left of the origin: at scale 1.5, 101 gives 152 and -101 gives -152.
long device(double logical, double scale) {
  return std::lround(logical * scale);
}

// Scales with the monitor's own factor and rounds each value by itself, so position plus size can
// miss the scaled edge by a pixel: x 1 and width 1 at 1.5 give 2 and 2, though the edge lies at 3.
json monitor_json(const platform::Monitor& m) {
  const double s = m.scale_factor;
  return {{"name", m.name},
          {"position", {{"x", device(m.x, s)}, {"y", device(m.y, s)}}},
          {"size", {{"width", device(m.width, s)}, {"height", device(m.height, s)}}},
          {"workArea",
           {{"position", {{"x", device(m.work_x, s)}, {"y", device(m.work_y, s)}}},
            {"size", {{"width", device(m.work_width, s)}, {"height", device(m.work_height, s)}}}}},
          {"scaleFactor", s}};
}

// Left and top edges belong to the monitor, right and bottom ones do not, so neighbours don't both
// claim a shared edge. At scale 1.5 a monitor at x 0 with width 1920 holds x from 0 up to, but not
// including, 2880. The bounds are compared unrounded.
bool contains_device_point(const platform::Monitor& m, double x, double y) {
  const double s = m.scale_factor;
  return x >= m.x * s && x < (m.x + m.width) * s && y >= m.y * s && y < (m.y + m.height) * s;
}

// Returns a copy of the configured entry. A window whose label is not in the configuration gets
// the defaults of WindowSettings, not an error.
WindowSettings settings_of(const Invocation& call, const std::string& label) {
  for (const WindowSettings& settings : call.app.config().windows)
    if (settings.label == label) return settings;
  return WindowSettings{};
}

// The state of the window an operation is about.
Result<platform::WindowState> state_of(const Invocation& call,
                                       const std::optional<std::string>& label) {
  return TRY(window_of(call, label))->state();
}

// A setting of the window an operation is about.
Result<json> setting(const Invocation& call, const std::optional<std::string>& label,
                     bool WindowSettings::*field) {
  // The window is looked up even though the answer comes from the configuration: it turns an
  // absent label into a real one and reports a failed lookup.
  return settings_of(call, TRY(window_of(call, label))->label()).*field;
}

}  // namespace

Result<json> window_get_all_windows(const Invocation& call, const WindowGetAllWindowsArgs&) {
  return call.app.window_labels();
}

// The factor that positions and sizes of this window were multiplied by; a page divides by it to
// get back to logical pixels, up to rounding.
Result<json> window_scale_factor(const Invocation& call, const WindowScaleFactorArgs& args) {
  return TRY(state_of(call, args.label)).scale_factor;
}

// The content area; the outer keys add the frame the window manager draws.
Result<json> window_inner_position(const Invocation& call, const WindowInnerPositionArgs& args) {
  // One snapshot serves both axes and the scale, so the three belong together.
  const auto s = TRY(state_of(call, args.label));
  return json{{"x", device(s.x, s.scale_factor)}, {"y", device(s.y, s.scale_factor)}};
}

Result<json> window_outer_position(const Invocation& call, const WindowOuterPositionArgs& args) {
  const auto s = TRY(state_of(call, args.label));
  return json{{"x", device(s.outer_x, s.scale_factor)}, {"y", device(s.outer_y, s.scale_factor)}};
}

Result<json> window_inner_size(const Invocation& call, const WindowInnerSizeArgs& args) {
  return physical_size(TRY(state_of(call, args.label)));
}

Result<json> window_outer_size(const Invocation& call, const WindowOuterSizeArgs& args) {
  const auto s = TRY(state_of(call, args.label));
  // The frame is included before scaling: an outer width of 810 logical pixels at scale 2 answers
  // 1620.
  return json{{"width", device(s.outer_width, s.scale_factor)},
              {"height", device(s.outer_height, s.scale_factor)}};
}

Result<json> window_is_fullscreen(const Invocation& call, const WindowIsFullscreenArgs& args) {
  return TRY(state_of(call, args.label)).fullscreen;
}

Result<json> window_is_minimized(const Invocation& call, const WindowIsMinimizedArgs& args) {
  return TRY(state_of(call, args.label)).minimized;
}

Result<json> window_is_maximized(const Invocation& call, const WindowIsMaximizedArgs& args) {
  return TRY(state_of(call, args.label)).maximized;
}

Result<json> window_is_focused(const Invocation& call, const WindowIsFocusedArgs& args) {
  return TRY(state_of(call, args.label)).focused;
}

Result<json> window_is_visible(const Invocation& call, const WindowIsVisibleArgs& args) {
  return TRY(state_of(call, args.label)).visible;
}

// Windows are never disabled here, so the state is read only to report a failed lookup before
// answering true.
Result<json> window_is_enabled(const Invocation& call, const WindowIsEnabledArgs& args) {
  TRY(state_of(call, args.label));
  return true;
}

Result<json> window_title(const Invocation& call, const WindowTitleArgs& args) {
  return TRY(state_of(call, args.label)).title;
}

// This and the queries below, down to window_is_always_on_top, give the configured value and do
// not ask the window for its present one.
Result<json> window_is_decorated(const Invocation& call, const WindowIsDecoratedArgs& args) {
  return setting(call, args.label, &WindowSettings::decorations);
}

Result<json> window_is_resizable(const Invocation& call, const WindowIsResizableArgs& args) {
  return setting(call, args.label, &WindowSettings::resizable);
}

Result<json> window_is_maximizable(const Invocation& call, const WindowIsMaximizableArgs& args) {
  return setting(call, args.label, &WindowSettings::maximizable);
}

Result<json> window_is_minimizable(const Invocation& call, const WindowIsMinimizableArgs& args) {
  return setting(call, args.label, &WindowSettings::minimizable);
}

Result<json> window_is_closable(const Invocation& call, const WindowIsClosableArgs& args) {
  return setting(call, args.label, &WindowSettings::closable);
}

Result<json> window_is_always_on_top(const Invocation& call, const WindowIsAlwaysOnTopArgs& args) {
  return setting(call, args.label, &WindowSettings::always_on_top);
}

Result<json> window_internal_toggle_maximize(const Invocation& call,
                                             const WindowInternalToggleMaximizeArgs& args) {
  // args.label may be absent, so the settings are looked up by the label of the window that was
  // found.
  platform::Window* window = TRY(window_of(call, args.label));
  const WindowSettings settings = settings_of(call, window->label());
  // A window that may not be maximized or resized keeps its size, as its title bar does.
  if (settings.maximizable && settings.resizable) TRY(window->toggle_maximize());
  return nullptr;
}

// Keeps the platform's order, the one a window state's monitor index refers to. Without monitors
// the answer is an empty array.
Result<json> window_available_monitors(const Invocation& call, const WindowAvailableMonitorsArgs&) {
  json out = json::array();
  for (const auto& m : call.app.platform().monitors()) out.push_back(monitor_json(m));
  return out;
}

// Answers null only when the platform reports no monitor at all.
Result<json> window_primary_monitor(const Invocation& call, const WindowPrimaryMonitorArgs&) {
  const auto monitors = call.app.platform().monitors();
  for (const auto& m : monitors)
    if (m.primary) return monitor_json(m);
  // Without a marked one, the desktop's first monitor stands in.
  return monitors.empty() ? json() : monitor_json(monitors.front());
}

Result<json> window_current_monitor(const Invocation& call, const WindowCurrentMonitorArgs& args) {
  const int index = TRY(state_of(call, args.label)).monitor;
  const auto monitors = call.app.platform().monitors();
  // The index and the list come from separate calls and need not agree. A negative index or one
  // beyond the list answers null: with two monitors 0 and 1 pass, 2 does not.
  if (index < 0 || std::size_t(index) >= monitors.size()) return nullptr;
  return monitor_json(monitors[std::size_t(index)]);
}

Result<json> window_monitor_from_point(const Invocation& call,
                                       const WindowMonitorFromPointArgs& args) {
  // The point is in device pixels, so each monitor's bounds are scaled by its own factor before
  // comparing. Where scaled areas overlap, the first in the list wins; a point outside them all
  // answers null.
  for (const auto& m : call.app.platform().monitors())
    if (contains_device_point(m, args.x, args.y)) return monitor_json(m);
  return nullptr;
}

Result<json> window_cursor_position(const Invocation& call, const WindowCursorPositionArgs&) {
  platform::Platform& p = call.app.platform();
  auto cursor = p.cursor_position();
  // No position from the platform is passed on as null, not as an error.
  if (!cursor) return nullptr;
  // The pointer's own monitor decides its scale.
  double scale = 1.0;
  // Cursor and bounds are both logical here, so they are compared unscaled, unlike in
  // contains_device_point. On a monitor at x 1920 with scale 1.5, a pointer at (2000, 100) answers
  // (3000, 150). If no monitor holds the pointer, the scale stays 1.0.
  for (const auto& m : p.monitors()) {
    if (cursor->first >= m.x && cursor->first < m.x + m.width && cursor->second >= m.y &&
        cursor->second < m.y + m.height)
      scale = m.scale_factor;
  }
  return json{{"x", device(cursor->first, scale)}, {"y", device(cursor->second, scale)}};
}

// The theme belongs to the platform, so no window is looked up and the answer is the same
// whichever window asks.
Result<json> window_theme(const Invocation& call, const WindowThemeArgs&) {
  return call.app.platform().theme();
}

// A desktop has no activities or scenes; these keys exist for mobile systems.
Result<json> window_activity_name(const Invocation&, const WindowActivityNameArgs&) {
  return nullptr;
}

Result<json> window_scene_identifier(const Invocation&, const WindowSceneIdentifierArgs&) {
  return nullptr;
}

}  // namespace corvanta::bridge
