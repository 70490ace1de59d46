#include <fmt/format.h>

#include <cmath>

#include "bridge/page_bridge.h"

// The window and application keys that read the desktop. Positions and sizes answer in device
// pixels, like the other window keys; the platform reports logical pixels and a scale factor.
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

Result<double> number_arg(const json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number())
    return fail(Error::Kind::InvalidInput,
                fmt::format("invalid argument `{}`: expected a number", name));
  return it->get<double>();
}

}  // namespace

void register_window_operations(PageBridge& bridge) {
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
                         auto window = window_of(call);
                         if (!window) return std::unexpected(window.error());
                         const int index = (*window)->state().monitor;
                         const auto monitors = call.app.platform().monitors();
                         if (index < 0 || std::size_t(index) >= monitors.size()) return nullptr;
                         return monitor_json(monitors[std::size_t(index)]);
                       }));
  bridge.set_operation("plugin:window|monitor_from_point",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto x = number_arg(call.args, "x");
                         if (!x) return std::unexpected(x.error());
                         auto y = number_arg(call.args, "y");
                         if (!y) return std::unexpected(y.error());
                         for (const auto& m : call.app.platform().monitors())
                           if (contains_device_point(m, *x, *y)) return monitor_json(m);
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

  bridge.set_operation(
      "plugin:app|runtime_version",
      desktop_query([](platform::Platform& p) -> json { return p.web_engine_version(); }));
}

}  // namespace corvanta::bridge
