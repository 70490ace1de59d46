#include <cmath>

#include "base/try.h"
#include "bridge/page_bridge.h"

// The window namespace: the windows' state and settings, and the desktop they are on. Positions
// and sizes answer in device pixels; the platform reports logical pixels and a scale factor.
namespace corvanta::bridge {

namespace {

using nlohmann::json;

long device(double logical, double scale) {
  return std::lround(logical * scale);
}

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

bool contains_device_point(const platform::Monitor& m, double x, double y) {
  const double s = m.scale_factor;
  return x >= m.x * s && x < (m.x + m.width) * s && y >= m.y * s && y < (m.y + m.height) * s;
}

ImmediateOperation desktop_query(json (*read)(platform::Platform&)) {
  return [read](const Invocation& call) -> Result<json> { return read(call.app.platform()); };
}

WindowSettings settings_of(const Invocation& call, const std::string& label) {
  for (const WindowSettings& settings : call.app.config().windows)
    if (settings.label == label) return settings;
  return WindowSettings{};
}

// A window query answered from the window's settings.
ImmediateOperation settings_query(bool WindowSettings::*field) {
  return [field](const Invocation& call) -> Result<json> {
    return settings_of(call, TRY(window_of(call))->label()).*field;
  };
}

// The keys answered from the window's state and settings, and the one that changes it.
void register_window_state(PageBridge& bridge) {
  bridge.set_operation("plugin:window|get_all_windows",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         return call.app.window_labels();
                       }));
  bridge.set_operation(
      "plugin:window|scale_factor",
      state_query([](const platform::WindowState& s) -> json { return s.scale_factor; }));
  bridge.set_operation("plugin:window|inner_size", state_query(physical_size));
  bridge.set_operation(
      "plugin:window|is_fullscreen",
      state_query([](const platform::WindowState& s) -> json { return s.fullscreen; }));
  bridge.set_operation(
      "plugin:window|is_minimized",
      state_query([](const platform::WindowState& s) -> json { return s.minimized; }));
  bridge.set_operation(
      "plugin:window|is_maximized",
      state_query([](const platform::WindowState& s) -> json { return s.maximized; }));
  bridge.set_operation(
      "plugin:window|is_focused",
      state_query([](const platform::WindowState& s) -> json { return s.focused; }));
  bridge.set_operation(
      "plugin:window|is_visible",
      state_query([](const platform::WindowState& s) -> json { return s.visible; }));
  bridge.set_operation("plugin:window|title",
                       state_query([](const platform::WindowState& s) -> json { return s.title; }));
  bridge.set_operation("plugin:window|is_enabled",
                       state_query([](const platform::WindowState&) -> json { return true; }));
  bridge.set_operation("plugin:window|is_decorated", settings_query(&WindowSettings::decorations));
  bridge.set_operation("plugin:window|is_resizable", settings_query(&WindowSettings::resizable));
  bridge.set_operation("plugin:window|is_maximizable",
                       settings_query(&WindowSettings::maximizable));
  bridge.set_operation("plugin:window|is_minimizable",
                       settings_query(&WindowSettings::minimizable));
  bridge.set_operation("plugin:window|is_closable", settings_query(&WindowSettings::closable));
  bridge.set_operation("plugin:window|is_always_on_top",
                       settings_query(&WindowSettings::always_on_top));
  bridge.set_operation("plugin:window|internal_toggle_maximize",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         platform::Window* window = TRY(window_of(call));
                         const WindowSettings settings = settings_of(call, window->label());
                         // A window that may not be maximized or resized keeps its size, as its
                         // title bar does.
                         if (settings.maximizable && settings.resizable)
                           TRY(window->toggle_maximize());
                         return nullptr;
                       }));
}

}  // namespace

void register_window_operations(PageBridge& bridge) {
  register_window_state(bridge);

  // The content area; the outer keys add the frame the window manager draws.
  bridge.set_operation(
      "plugin:window|inner_position", state_query([](const platform::WindowState& s) -> json {
        return {{"x", device(s.x, s.scale_factor)}, {"y", device(s.y, s.scale_factor)}};
      }));
  bridge.set_operation(
      "plugin:window|outer_position", state_query([](const platform::WindowState& s) -> json {
        return {{"x", device(s.outer_x, s.scale_factor)}, {"y", device(s.outer_y, s.scale_factor)}};
      }));
  bridge.set_operation("plugin:window|outer_size",
                       state_query([](const platform::WindowState& s) -> json {
                         return {{"width", device(s.outer_width, s.scale_factor)},
                                 {"height", device(s.outer_height, s.scale_factor)}};
                       }));

  bridge.set_operation("plugin:window|available_monitors",
                       desktop_query([](platform::Platform& p) -> json {
                         json out = json::array();
                         for (const auto& m : p.monitors()) out.push_back(monitor_json(m));
                         return out;
                       }));
  bridge.set_operation("plugin:window|primary_monitor",
                       desktop_query([](platform::Platform& p) -> json {
                         const auto monitors = p.monitors();
                         for (const auto& m : monitors)
                           if (m.primary) return monitor_json(m);
                         // Without a marked one, the desktop's first monitor stands in.
                         return monitors.empty() ? json() : monitor_json(monitors.front());
                       }));
  bridge.set_operation("plugin:window|current_monitor",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         const int index = TRY(window_of(call))->state().monitor;
                         const auto monitors = call.app.platform().monitors();
                         if (index < 0 || std::size_t(index) >= monitors.size()) return nullptr;
                         return monitor_json(monitors[std::size_t(index)]);
                       }));
  bridge.set_operation("plugin:window|monitor_from_point",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         const double x = TRY(number_arg(call.args, "x"));
                         const double y = TRY(number_arg(call.args, "y"));
                         for (const auto& m : call.app.platform().monitors())
                           if (contains_device_point(m, x, y)) return monitor_json(m);
                         return nullptr;
                       }));
  bridge.set_operation(
      "plugin:window|cursor_position", desktop_query([](platform::Platform& p) -> json {
        auto cursor = p.cursor_position();
        if (!cursor) return nullptr;
        // The pointer's own monitor decides its scale.
        double scale = 1.0;
        for (const auto& m : p.monitors()) {
          if (cursor->first >= m.x && cursor->first < m.x + m.width && cursor->second >= m.y &&
              cursor->second < m.y + m.height)
            scale = m.scale_factor;
        }
        return {{"x", device(cursor->first, scale)}, {"y", device(cursor->second, scale)}};
      }));
  bridge.set_operation("plugin:window|theme",
                       desktop_query([](platform::Platform& p) -> json { return p.theme(); }));
  // A desktop has no activities or scenes; these keys exist for mobile systems.
  for (const char* key : {"plugin:window|activity_name", "plugin:window|scene_identifier"})
    bridge.set_operation(
        key, ImmediateOperation([](const Invocation&) -> Result<json> { return nullptr; }));
}

}  // namespace corvanta::bridge
