/*
 * Fills the bridge's table with the handlers behind keys of the form "plugin:namespace|name". Most
 * are immediate: they check their arguments one by one, stop at the first error and return a JSON
 * value that the bridge sends as the reply. Exit and restart answer for themselves instead,
 * because their reply has to go out before the app is asked to end. Handlers keep no state of
 * their own between calls and work from the Invocation, which carries the app, the bridge, the
 * page, the request and its arguments. register_core_operations runs all the groups, including the
 * image, menu and tray ones.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "bridge/page_bridge.h"
#include "bridge/page_ui.h"
#include "bridge/path_operations.h"
#include "system/system.h"

// The operations of the services granted to local pages. The JSON each takes and returns is
// listed in src/bridge/README.md.
namespace corvanta::bridge {

namespace {

using nlohmann::json;

// Gives argument errors one wording. The result is typed for handlers that return JSON, so code
// with another reply type takes the error() out of it, as exit does.
Result<json> invalid(std::string_view name, std::string_view expected) {
  return fail(Error::Kind::InvalidInput,
              fmt::format("invalid argument `{}`: expected {}", name, expected));
}

// Accepts a non-negative integer that fits in 32 bits. The comparison is made in 64 bits before
// the value is narrowed: 4294967296 read straight into 32 bits would become 0 and name a different
// id. A missing argument gives the same error as a wrong one.
Result<std::uint32_t> id_arg(const json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_unsigned() ||
      it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return fail(Error::Kind::InvalidInput,
                fmt::format("invalid argument `{}`: expected an id", name));
  return it->get<std::uint32_t>();
}

// The argument is required, but an empty array is fine and gives an empty vector. One entry of
// another type fails the whole argument, so ["a", 1] does not come back as just "a".
Result<std::vector<std::string>> strings_arg(const json& args, std::string_view name) {
  auto it = args.find(name);
  std::vector<std::string> out;
  if (it == args.end() || !it->is_array())
    return fail(Error::Kind::InvalidInput,
                fmt::format("invalid argument `{}`: expected an array of strings", name));
  for (const json& item : *it) {
    if (!item.is_string())
      return fail(Error::Kind::InvalidInput,
                  fmt::format("invalid argument `{}`: expected an array of strings", name));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Looks the label up in the configured windows, and the first match wins. A window that is not
// configured gets default settings, so queries about it answer with the defaults and do not fail.
// The result is a copy because that fallback is a temporary.
WindowSettings settings_of(const Invocation& call, const std::string& label) {
  for (const WindowSettings& settings : call.app.config().windows)
    if (settings.label == label) return settings;
  return WindowSettings{};
}

// Turns the window's size into physical pixels. The product is cut to a whole number: a width of
// 801 at scale 1.5 is 1201.5 and is reported as 1201.
json physical_size(const platform::WindowState& state) {
  return {{"width", static_cast<long>(state.width * state.scale_factor)},
          {"height", static_cast<long>(state.height * state.scale_factor)}};
}

// A window query answered from the window's current state.
// A window query answered from the window's settings.
ImmediateOperation settings_query(bool WindowSettings::*field) {
  // Capturing the member pointer lets one function serve every boolean setting. The window is
  // looked up first, so a request for a window that cannot be found gets an error and not a
  // setting.
  return [field](const Invocation& call) -> Result<json> {
    auto window = window_of(call);
    if (!window) return std::unexpected(window.error());
    return settings_of(call, (*window)->label()).*field;
  };
}

// An unknown executable path becomes an empty string here, so the caller has no error to handle.
std::string executable_dir() {
  auto path = system::executable_path();
  return path ? path->parent_path().string() : std::string();
}

void register_app(PageBridge& bridge) {
  // Builds the handler for one text field of the configuration. The field is read at each call,
  // not copied when the handler is registered.
  auto text = [](std::string AppConfig::*field) -> ImmediateOperation {
    return [field](const Invocation& call) -> Result<json> { return call.app.config().*field; };
  };
  bridge.set_operation("plugin:app|version", text(&AppConfig::version));
  bridge.set_operation("plugin:app|name", text(&AppConfig::product_name));
  bridge.set_operation("plugin:app|identifier", text(&AppConfig::identifier));
  bridge.set_operation("plugin:app|bundle_type",
                       ImmediateOperation([](const Invocation&) -> Result<json> { return "app"; }));
  // Pages cannot open windows: every operation that would create one is refused to them.
  bridge.set_operation("plugin:app|supports_multiple_windows",
                       ImmediateOperation([](const Invocation&) -> Result<json> { return false; }));
  bridge.set_operation("plugin:app|register_listener",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto event = string_arg(call.args, "event");
                         if (!event) return std::unexpected(event.error());
                         auto channel = channel_arg(call.args, "handler");
                         if (!channel) return std::unexpected(channel.error());
                         // The prefix keeps app events apart in the listener table shared with
                         // page events: "resume" is stored as "app:resume", so emitting plain
                         // "resume" does not reach it. remove_listener has to add the same prefix,
                         // or its event would not match the stored one.
                         auto id = call.bridge.listen(call.page, call.request.window_label,
                                                      "app:" + *event, std::nullopt, *channel);
                         if (!id) return std::unexpected(id.error());
                         // This id is what the page later hands to remove_listener.
                         return *id;
                       }));
  bridge.set_operation(
      "plugin:app|remove_listener", ImmediateOperation([](const Invocation& call) -> Result<json> {
        auto event = string_arg(call.args, "event");
        if (!event) return std::unexpected(event.error());
        auto id = id_arg(call.args, "id");
        if (!id) return std::unexpected(id.error());
        // A listener that cannot be removed is an error here, unlike in plugin:event|unlisten.
        // That covers an id that belongs to another page or to another event, as well as one that
        // is already gone.
        if (!call.bridge.unlisten(call.page, "app:" + *event, *id))
          return fail(Error::Kind::NotFound, fmt::format("no listener {} for `{}`", *id, *event));
        return nullptr;
      }));
}

void register_event(PageBridge& bridge) {
  bridge.set_operation(
      "plugin:event|listen", ImmediateOperation([](const Invocation& call) -> Result<json> {
        auto event = string_arg(call.args, "event");
        if (!event) return std::unexpected(event.error());
        auto target = optional_string_arg(call.args, "target");
        if (!target) return std::unexpected(target.error());
        auto channel = channel_arg(call.args, "handler");
        if (!channel) return std::unexpected(channel.error());
        // Both the calling window's label and the optional target are stored, because a targeted
        // emit may match either. The id that comes back is the `eventId` that unlisten expects.
        auto id =
            call.bridge.listen(call.page, call.request.window_label, *event, *target, *channel);
        if (!id) return std::unexpected(id.error());
        return *id;
      }));
  bridge.set_operation("plugin:event|unlisten",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto event = string_arg(call.args, "event");
                         if (!event) return std::unexpected(event.error());
                         auto id = id_arg(call.args, "eventId");
                         if (!id) return std::unexpected(id.error());
                         // Removing a listener that is already gone is not an error, as with the
                         // page's own events.
                         call.bridge.unlisten(call.page, *event, *id);
                         return nullptr;
                       }));
  // One builder serves both emit operations, with the flag fixed at registration. Plain emit does
  // not read a `target` argument even if one is sent, so its event goes to the listeners of that
  // name in every window.
  auto emit = [](bool to_target) -> ImmediateOperation {
    return [to_target](const Invocation& call) -> Result<json> {
      auto event = string_arg(call.args, "event");
      if (!event) return std::unexpected(event.error());
      std::optional<std::string> target;
      if (to_target) {
        auto label = string_arg(call.args, "target");
        if (!label) return std::unexpected(label.error());
        target = *label;
      }
      // A missing payload is delivered as JSON null, so listeners find the `payload` member in any
      // case.
      const json payload = call.args.value("payload", json());
      call.bridge.emit(*event, payload, target);
      return nullptr;
    };
  };
  bridge.set_operation("plugin:event|emit", emit(false));
  bridge.set_operation("plugin:event|emit_to", emit(true));
}

void register_path(PageBridge& bridge) {
  // Wraps a function from one path string to another. It takes a plain function pointer, so
  // operations with more arguments or another result type are written out below.
  auto one = [](std::string (*op)(std::string_view)) -> ImmediateOperation {
    return [op](const Invocation& call) -> Result<json> {
      auto path = string_arg(call.args, "path");
      if (!path) return std::unexpected(path.error());
      return op(*path);
    };
  };
  bridge.set_operation("plugin:path|normalize", one(paths::normalize));
  bridge.set_operation("plugin:path|dirname", one(paths::dirname));
  bridge.set_operation("plugin:path|extname", one(paths::extname));
  bridge.set_operation("plugin:path|is_absolute",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto path = string_arg(call.args, "path");
                         if (!path) return std::unexpected(path.error());
                         return paths::is_absolute(*path);
                       }));
  bridge.set_operation("plugin:path|basename",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto path = string_arg(call.args, "path");
                         if (!path) return std::unexpected(path.error());
                         auto ext = optional_string_arg(call.args, "ext");
                         if (!ext) return std::unexpected(ext.error());
                         return paths::basename(*path, *ext);
                       }));
  bridge.set_operation("plugin:path|join",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto parts = strings_arg(call.args, "paths");
                         if (!parts) return std::unexpected(parts.error());
                         return paths::join(*parts);
                       }));
  bridge.set_operation("plugin:path|resolve",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto parts = strings_arg(call.args, "paths");
                         if (!parts) return std::unexpected(parts.error());
                         std::error_code error;
                         // The error_code overload reports a failure, such as a working folder
                         // that has been deleted, without throwing. It is asked at each call, as
                         // the process may have changed folder since the last one.
                         const auto cwd = std::filesystem::current_path(error);
                         if (error) return fail(Error::Kind::Io, "the current folder is unknown");
                         return paths::resolve(*parts, cwd.string());
                       }));
  bridge.set_operation("plugin:path|resolve_directory",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto name = string_arg(call.args, "directory");
                         if (!name) return std::unexpected(name.error());
                         auto sub = optional_string_arg(call.args, "path");
                         if (!sub) return std::unexpected(sub.error());
                         // What a directory name resolves to can depend on the app, so its
                         // identifier and the executable's folder go along with the name.
                         paths::DirectoryContext context{
                             .identifier = call.app.config().identifier,
                             .executable_dir = executable_dir(),
                         };
                         auto dir = paths::resolve_directory(*name, context);
                         if (!dir) return std::unexpected(dir.error());
                         // `sub` has two levels: the outer one said whether the argument was
                         // valid, the inner one says whether a path was given. Without a path, or
                         // with an empty one, the directory itself is the answer; otherwise the
                         // path is joined to it.
                         if (!*sub || (*sub)->empty()) return *dir;
                         const std::vector<std::string> parts = {*dir, **sub};
                         return paths::join(parts);
                       }));
}

void register_resources(PageBridge& bridge) {
  bridge.set_operation("plugin:resources|close",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         auto rid = id_arg(call.args, "rid");
                         if (!rid) return std::unexpected(rid.error());
                         // The id is looked up in the calling page's own resources. If close()
                         // reports failure, the page gets an error and not a silent success.
                         if (!call.page->resources()->close(*rid)) return invalid_resource(*rid);
                         return nullptr;
                       }));
}

void register_window(PageBridge& bridge) {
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
  // The state is ignored: the answer is true for any window that can be queried.
  bridge.set_operation("plugin:window|is_enabled",
                       state_query([](const platform::WindowState&) -> json { return true; }));
  // From here to always-on-top the answers come from the configuration and not from the live
  // window.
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
                         auto window = window_of(call);
                         if (!window) return std::unexpected(window.error());
                         const WindowSettings settings = settings_of(call, (*window)->label());
                         // A window that may not be maximized or resized keeps its size, as its
                         // title bar does.
                         if (settings.maximizable && settings.resizable) {
                           // A failed toggle is passed on to the page. When the settings forbid
                           // it, the page still gets null, so success does not prove that the
                           // window changed size.
                           if (auto toggled = (*window)->toggle_maximize(); !toggled)
                             return std::unexpected(toggled.error());
                         }
                         return nullptr;
                       }));
}

void register_webview(PageBridge& bridge) {
  // Every window holds exactly one web view, labelled like the window.
  bridge.set_operation("plugin:webview|get_all_webviews",
                       ImmediateOperation([](const Invocation& call) -> Result<json> {
                         json out = json::array();
                         for (const std::string& label : call.app.window_labels())
                           out.push_back({{"label", label}, {"windowLabel", label}});
                         return out;
                       }));
  bridge.set_operation("plugin:webview|webview_position",
                       state_query([](const platform::WindowState&) -> json {
                         // The view is taken to start at the window's corner and to fill it, so
                         // its position is constant and webview_size reuses the window's own size.
                         return {{"x", 0}, {"y", 0}};
                       }));
  bridge.set_operation("plugin:webview|webview_size", state_query(physical_size));
  // This build has no developer tools, so there is nothing to toggle.
  bridge.set_operation(
      "plugin:webview|internal_toggle_devtools",
      ImmediateOperation([](const Invocation&) -> Result<json> { return nullptr; }));
}

void register_process(PageBridge& bridge) {
  // A full Operation, because an immediate one is answered only after its function returns, which
  // would be after the exit request.
  bridge.set_operation(
      "plugin:process|exit", Operation([](const Invocation& call, platform::BridgeReply reply) {
        std::int32_t code = 0;
        // A missing or null code leaves the exit code at 0.
        if (auto it = call.args.find("code"); it != call.args.end() && !it->is_null()) {
          // The JSON library stores non-negative literals as unsigned and negative ones as signed,
          // so each is checked in its own type. 3000000000 is unsigned and above 2147483647, so it
          // is refused; -1 takes the signed branch and passes. A fraction such as 1.5 is neither
          // and fails.
          const bool fits =
              it->is_number_unsigned()
                  ? it->get<std::uint64_t>() <=
                        std::uint64_t(std::numeric_limits<std::int32_t>::max())
                  : it->is_number_integer() &&
                        it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                        it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
          // The app keeps running after a bad code: this returns before request_exit.
          if (!fits) return reply(std::unexpected(invalid("code", "a 32-bit integer").error()));
          // The range check makes this narrowing exact.
          code = static_cast<std::int32_t>(it->get<std::int64_t>());
        }
        // The page hears back before the exit path starts; the reply cannot outlive the loop.
        reply(std::string("null"));
        call.app.request_exit(code);
      }));
  bridge.set_operation("plugin:process|restart",
                       Operation([](const Invocation& call, platform::BridgeReply reply) {
                         // As in exit, the reply goes first and the request that ends this run
                         // follows.
                         reply(std::string("null"));
                         call.app.request_relaunch();
                       }));
}

}  // namespace

// set_operation replaces a handler already stored under the same key, so if two groups ever share
// a key, the one registered later here wins.
void register_core_operations(PageBridge& bridge) {
  register_app(bridge);
  register_event(bridge);
  register_path(bridge);
  register_resources(bridge);
  register_window(bridge);
  register_webview(bridge);
  register_process(bridge);
  register_image_operations(bridge);
  register_menu_operations(bridge);
  register_tray_operations(bridge);
}

}  // namespace corvanta::bridge
