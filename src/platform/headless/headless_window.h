/*
 * Models a window as plain state plus the records it emits. Shell calls change m_state and report
 * the operation, while scripted actions arrive from HeadlessPlatform::perform() on the UI thread.
 * First load, navigation and reload meet in commit(), which advances the page number before tell()
 * stamps it on the event for page_handler. Menus are kept with their handlers so that choose() can
 * run the right one later. The platform owns the window, so a close command posts destroy_window()
 * instead of deleting it in place.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/headless/headless_menus.h"
#include "platform/headless/headless_platform.h"

namespace corvanta::platform {

// A window is its records: every call the shell makes on it is one, and scripted actions change
// its state as a window manager would.
class HeadlessPlatform::HeadlessWindow final : public Window {
 public:
  // m_url reads m_options, not the parameter, which has been moved from. This depends on m_options
  // being declared before m_url, as members are initialized in declaration order.
  HeadlessWindow(HeadlessPlatform& platform, WindowOptions options)
      : m_platform(platform), m_options(std::move(options)), m_url(m_options.url) {
    m_state.visible = m_options.visible;
    m_state.title = m_options.title;
    m_state.width = m_options.width;
    m_state.height = m_options.height;
    m_state.maximized = m_options.maximized;
    if (m_options.position) std::tie(m_state.x, m_state.y) = *m_options.position;
  }

  const std::string& label() const override { return m_options.label; }
  std::string url() const override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    return m_url;
  }
  WindowState state() const override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    WindowState state = m_state;
    // No window manager here: the frame is the content area.
    state.outer_x = state.x;
    state.outer_y = state.y;
    state.outer_width = state.width;
    state.outer_height = state.height;
    const auto& monitors = m_platform.m_monitors;
    // The right and bottom edges are exclusive: on a 1920 wide monitor at 0, x 1919 is inside and
    // 1920 is not. If monitors overlap, the last match wins; with no match the index keeps the
    // value from m_state.
    for (std::size_t i = 0; i < monitors.size(); ++i) {
      const Monitor& m = monitors[i];
      if (state.x >= m.x && state.x < m.x + m.width && state.y >= m.y && state.y < m.y + m.height)
        state.monitor = static_cast<int>(i);
    }
    return state;
  }
  const WindowOptions& options() const { return m_options; }

  Result<void> show() override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    m_state.visible = true;
    return record("show");
  }
  Result<void> unminimize() override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    m_state.minimized = false;
    return record("unminimize");
  }
  Result<void> focus() override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    // Clears the flag in the platform's windows, this one included, before setting it here, so
    // that one window is left focused.
    for (auto& other : m_platform.m_windows) other->m_state.focused = false;
    m_state.focused = true;
    if (m_activation.empty()) return record("focus");
    // The record shows what the desktop would have been handed to bring the window forward.
    m_platform.emit({{"op", "focus"},
                     {"label", label()},
                     {"token", m_activation.token},
                     {"startup_id", m_activation.startup_id}});
    // An activation is spent by one focus(); the next call without a new one writes the plain
    // record.
    m_activation = {};
    return {};
  }
  void set_activation(Activation activation) override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    m_activation = std::move(activation);
  }
  // A navigation by the shell does not consult allow_navigation, unlike page_navigate(). The URL
  // is set first, since commit() puts m_url in its event.
  Result<void> navigate(const std::string& url) override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    m_url = url;
    m_platform.emit({{"op", "navigate"}, {"label", label()}, {"url", url}});
    commit();
    return {};
  }
  // A navigation the page starts, decided as the toolkit backend decides it.
  void page_navigate(const std::string& url, bool new_window) {
    // A new-window request never stays, whatever the policy says. Otherwise the URL stays if
    // allow_navigation accepts it or is not set.
    const bool stays =
        !new_window && (!m_options.allow_navigation || m_options.allow_navigation(url));
    if (stays) {
      m_url = url;
      commit();
      return;
    }
    // The current document, m_url and the page number remain as they were; without an
    // open_elsewhere handler the request is dropped.
    if (m_options.open_elsewhere) m_options.open_elsewhere(url);
  }
  // A new document is in the view: the first one, a navigation or a reload.
  void commit() {
    // Incremented before the event is sent, so the first document is page 1, and 0 means that none
    // has been committed.
    ++m_page;
    tell({.kind = PageEvent::Kind::Committed, .url = m_url});
  }
  void tell(PageEvent event) {
    // Overwrites these fields, so callers fill in just what is particular to the event.
    event.window_label = label();
    event.webview_label = label();
    event.page = m_page;
    if (m_options.page_handler) m_options.page_handler(event);
  }
  std::uint64_t page() const { return m_page; }
  // Changes the flag without a record; focus_window() raises the matching application event.
  void set_focused(bool focused) { m_state.focused = focused; }
  // The user moved, resized or maximized the window.
  void place(const nlohmann::json& action) {
    // An absent key keeps the current value: {"x":100} moves a window from 0,0 to 100,0 and leaves
    // its size alone. No record is written.
    m_state.x = action.value("x", m_state.x);
    m_state.y = action.value("y", m_state.y);
    m_state.width = action.value("width", m_state.width);
    m_state.height = action.value("height", m_state.height);
    m_state.maximized = action.value("maximized", m_state.maximized);
  }
  Result<void> toggle_maximize() override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    m_state.maximized = !m_state.maximized;
    return record("toggle-maximize");
  }
  void evaluate_script(const std::string&, std::function<void(Result<std::string>)> done) override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    // Calls done before returning, so the caller must be ready for the answer within its own call.
    done(fail(Error::Kind::Unsupported, "the headless backend runs no scripts"));
  }
  // Shared by the scripted action and the window command. A minimized window loses focus, and
  // unminimize() does not give it back.
  void minimize() {
    m_state.minimized = true;
    m_state.focused = false;
    (void)record("minimize");
  }

  // An empty menu is recorded as null and removes the menu bar. The record is written first,
  // because the menu is then moved into the member.
  Result<void> set_menu_bar(std::optional<MenuEntry> menu, MenuHandler on_choose) override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    m_platform.emit({{"op", "menu-bar"},
                     {"label", label()},
                     {"menu", menu ? headless::menu_json(*menu) : nlohmann::json()}});
    m_menu_bar = std::move(menu);
    m_menu_bar_handler = std::move(on_choose);
    return {};
  }
  Result<void> popup_menu(const MenuEntry& menu, std::optional<Point> at,
                          MenuHandler on_choose) override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    m_platform.emit({{"op", "popup"},
                     {"label", label()},
                     {"menu", headless::menu_json(menu)},
                     {"at", at ? nlohmann::json{{"x", at->x}, {"y", at->y}} : nlohmann::json()}});
    // Copied, because the caller's menu need not outlive this call: the function returns at once
    // and a choice comes later through choose(). The popup stays available until another replaces
    // it.
    m_popup = menu;
    m_popup_handler = std::move(on_choose);
    return {};
  }
  Result<void> run_edit_command(EditCommand command) override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    m_platform.emit({{"op", "edit-command"},
                     {"label", label()},
                     {"command", headless::edit_command_name(command)}});
    return {};
  }
  Result<void> run_window_command(WindowCommand command) override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    switch (command) {
      case WindowCommand::Minimize: minimize(); return {};
      case WindowCommand::ToggleMaximize: return toggle_maximize();
      case WindowCommand::ToggleFullscreen:
        m_state.fullscreen = !m_state.fullscreen;
        return record("toggle-fullscreen");
      case WindowCommand::Hide: m_state.visible = false; return record("hide");
      // The task captures the platform and a copy of the label, not this window. If the window is
      // already gone when the task runs, destroy_window() finds no match and returns.
      case WindowCommand::Close:
        // As the user's close button, after the caller has returned: this object goes away.
        m_platform.post(
            [platform = &m_platform, label = label()] { platform->destroy_window(label); });
        return {};
    }
    return {};
  }

  // The user chooses the entry with the owner's `id` from the menu bar, else from the last
  // context menu. False when neither has it.
  bool choose(std::string_view id) {
    // The menu bar comes first, so an id present in both menus selects the menu bar's entry and
    // its handler.
    for (auto [menu, handler] :
         {std::pair{&m_menu_bar, &m_menu_bar_handler}, std::pair{&m_popup, &m_popup_handler}}) {
      const MenuEntry* entry = *menu ? headless::find_entry(**menu, id) : nullptr;
      if (!entry) continue;
      // Copies: the handler may replace the menu it came from.
      const std::uint64_t key = entry->key;
      const bool enabled = entry->enabled;
      if (auto on_choose = *handler; enabled && on_choose) on_choose(key);
      // A disabled entry, or a menu without a handler, still counts as found; the handler just
      // does not run.
      return true;
    }
    return false;
  }

 private:
  Result<void> record(std::string_view op) {
    m_platform.emit({{"op", op}, {"label", label()}});
    return {};
  }

  HeadlessPlatform& m_platform;
  WindowOptions m_options;
  Activation m_activation;
  std::string m_url;
  WindowState m_state;
  std::optional<MenuEntry> m_menu_bar;
  MenuHandler m_menu_bar_handler;
  std::optional<MenuEntry> m_popup;
  MenuHandler m_popup_handler;
  // Counts the documents committed in this window, so an event or bridge request can be tied to
  // the document it came from.
  std::uint64_t m_page = 0;
};

}  // namespace corvanta::platform
