#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/menu_model.h"
#include "bridge/page_bridge.h"
#include "platform/menu.h"
#include "platform/platform.h"

// What a page shows natively: its menus (in a window's menu bar, as context menus, in its tray
// items) and its tray items. One PageUi per page state; everything it set up goes with it.
namespace corvanta::bridge {

class PageUi;

// A tray item a page made; a resource of the page. Destroying it withdraws the item.
class PageTrayItem {
 public:
  PageTrayItem(AppShell& app, std::string id, std::uint32_t handler)
      : m_app(app), m_id(std::move(id)), m_handler(handler) {}
  // The last handle may go on a worker thread (a task holding the page's resources); the native
  // item is then withdrawn on the UI thread.
  ~PageTrayItem() {
    if (native && !m_app.on_ui_thread())
      m_app.post([item = std::shared_ptr<platform::Tray>(std::move(native))] {});
  }
  PageTrayItem(const PageTrayItem&) = delete;
  PageTrayItem& operator=(const PageTrayItem&) = delete;
  const std::string& id() const { return m_id; }
  std::uint32_t handler() const { return m_handler; }

  platform::TrayState state;
  std::shared_ptr<MenuNode> menu;
  // Accepted and kept for pages written for other platforms: icons travel as pixels here, so no
  // file is ever written there.
  std::optional<std::string> temp_dir_path;
  std::unique_ptr<platform::Tray> native;

 private:
  AppShell& m_app;
  std::string m_id;
  std::uint32_t m_handler;
};

class PageUi : public std::enable_shared_from_this<PageUi> {
 public:
  PageUi(AppShell& app, std::weak_ptr<PageState> page, std::string window_label)
      : m_app(app), m_page(std::move(page)), m_window_label(std::move(window_label)) {}
  // Takes the page's menu bars down; its tray items go with its resources.
  ~PageUi();
  PageUi(const PageUi&) = delete;
  PageUi& operator=(const PageUi&) = delete;

  // The page's handle for `node`: the same one while it is open, else a new one.
  std::uint32_t handle_of(const std::shared_ptr<MenuNode>& node);
  // [rid, kind] as pages name menu items.
  nlohmann::json reference(const std::shared_ptr<MenuNode>& node);

  Result<void> set_window_menu(const std::string& window_label, std::shared_ptr<MenuNode> menu);
  Result<void> popup(const std::string& window_label, std::shared_ptr<MenuNode> menu,
                     std::optional<platform::Point> at);

  Result<std::shared_ptr<PageTrayItem>> add_tray(std::shared_ptr<PageTrayItem> item);
  std::shared_ptr<PageTrayItem> tray(std::string_view id);
  std::optional<std::uint32_t> tray_handle(std::string_view id);
  void remember_tray_handle(const std::string& id, std::uint32_t rid);
  // Shows the item's current state.
  Result<void> update_tray(PageTrayItem& item);

  // Shows every menu of the page again after a change to any of them.
  void refresh();

 private:
  platform::MenuHandler handler_for(std::string window_label);
  void chosen(const std::string& window_label, std::uint64_t key);
  void run_predefined(const std::string& window_label, PredefinedItem item,
                      const std::string& about_text);
  std::shared_ptr<MenuNode> node_with_key(std::uint64_t key) const;

  AppShell& m_app;
  std::weak_ptr<PageState> m_page;
  std::string m_window_label;
  std::map<const MenuNode*, std::uint32_t> m_handles;
  // Menu bars this page set, by window label.
  std::map<std::string, std::shared_ptr<MenuNode>> m_window_menus;
  // The last context menu, so that a choice from it finds its item.
  std::shared_ptr<MenuNode> m_popup;
  std::map<std::string, std::weak_ptr<PageTrayItem>, std::less<>> m_trays;
  std::map<std::string, std::uint32_t, std::less<>> m_tray_handles;
};

// The page's PageUi, made on first use.
std::shared_ptr<PageUi> page_ui(const Invocation& call);

// An image as pages pass one in `object[name]`: a resource id, PNG or ICO bytes, a file path, or
// {"rgba", "width", "height"}. Null or absent: nothing.
Result<std::optional<platform::Image>> image_arg(const Invocation& call,
                                                 const nlohmann::json& object,
                                                 std::string_view name);
// The same for the value itself; `name` is the argument's, for the error text.
Result<std::optional<platform::Image>> image_value(const Invocation& call,
                                                   const nlohmann::json& value,
                                                   std::string_view name);
// "The resource id {rid} is invalid."
std::string invalid_resource_text(std::uint32_t rid);
std::unexpected<Error> invalid_resource(std::uint32_t rid);

}  // namespace corvanta::bridge
