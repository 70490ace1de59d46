#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "app/app_shell.h"
#include "bridge/arguments.h"
#include "bridge/bridge_script.h"
#include "bridge/channel.h"
#include "bridge/grant_table.h"
#include "bridge/resource_table.h"
#include "platform/platform.h"

namespace corvanta::bridge {

// The bridge's own request for the data of a streaming channel; not a service operation, so the
// permission table does not apply to it.
inline constexpr std::string_view kChannelFetchKey = "__corvanta_channel_fetch";
// The longest arguments of a channel fetch ({"id": n}) read; a longer one is refused unread.
inline constexpr std::size_t kMaxChannelFetchBytes = 256;
inline constexpr std::string_view kNotImplemented = "not implemented yet";

// What the bridge keeps for one document shown in a web view: its native resources by handle
// and its channels. Every committed navigation or reload starts a new page state and ends the
// old one at once, so a page never sees what an earlier document left behind.
class PageState {
 public:
  static constexpr std::size_t kMaxChannels = 256;

  PageState(std::string origin, std::uint64_t page) : m_origin(std::move(origin)), m_page(page) {}
  const std::string& origin() const { return m_origin; }
  std::uint64_t page() const { return m_page; }
  const std::shared_ptr<ResourceTable>& resources() const { return m_resources; }

  // The channel with the page's id, created on first use; nothing when the page has too many.
  std::shared_ptr<Channel> channel(std::uint32_t id);
  // Ends every channel and releases every resource; the page state is no longer used
  // afterwards.
  void close();

  // What an operation keeps for the whole life of this page (its menus and tray items), one
  // object per type, made by `make` on first use and destroyed with the page state.
  template <typename T, typename Make>
  std::shared_ptr<T> attachment(Make make) {
    MutexLock lock(m_attachments_mutex);
    auto& slot = m_attachments[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<T>(make());
    return std::static_pointer_cast<T>(slot);
  }

 private:
  std::string m_origin;
  std::uint64_t m_page;
  std::shared_ptr<ResourceTable> m_resources = std::make_shared<ResourceTable>();
  Mutex m_mutex;
  std::map<std::uint32_t, std::shared_ptr<Channel>> m_channels GUARDED_BY(m_mutex);
  // Declared last so it goes first: what it holds may still use the resources and channels.
  Mutex m_attachments_mutex;
  std::map<std::type_index, std::shared_ptr<void>> m_attachments GUARDED_BY(m_attachments_mutex);
};

class PageBridge;

// One allowed request on its way to its operation.
struct Invocation {
  AppShell& app;
  PageBridge& bridge;
  const platform::BridgeRequest& request;
  const nlohmann::json& args;  // always an object
  std::shared_ptr<PageState> page;
  const OperationGrant& grant;
};

// An operation answers through `reply` exactly once, now or later, from any thread.
using Operation = std::function<void(const Invocation&, platform::BridgeReply)>;
// Most operations answer at once.
using ImmediateOperation = std::function<Result<nlohmann::json>(const Invocation&)>;

// The page bridge: checks every request against the permission table and runs the allowed ones.
// `handle` may be called from any thread; operations run on the UI thread.
class PageBridge {
 public:
  PageBridge(AppShell& app, GrantTable table);
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  void handle(const platform::BridgeRequest& request, platform::BridgeReply reply);

  // Registers the operation behind `key` (before the loop runs). A granted key without an
  // operation answers "not implemented yet".
  void set_operation(std::string key, Operation operation);
  void set_operation(std::string key, ImmediateOperation operation);

  const GrantTable& table() const { return m_table; }
  AppShell& app() { return m_app; }

  // Events to pages. A listener is registered by a page for one event name, optionally only
  // for events sent to one target label; it receives {"event", "id", "payload"} on its channel.
  Result<std::uint32_t> listen(const std::shared_ptr<PageState>& page, std::string window_label,
                               std::string event, std::optional<std::string> target,
                               std::uint32_t channel_id);
  // Removes a listener of this page; false when there was none.
  bool unlisten(const std::shared_ptr<PageState>& page, std::string_view event, std::uint32_t id);
  // Delivers to every listener of `event`, or with `target` only to listeners in the window of
  // that label or registered for that target.
  void emit(std::string_view event, const nlohmann::json& payload,
            std::optional<std::string_view> target);

  // The state of the document that sent `request`; nothing when that document is gone. `origin`,
  // when the caller has it already, is that of the request's address.
  std::shared_ptr<PageState> page_for(const platform::BridgeRequest& request,
                                      const std::string& origin);
  std::shared_ptr<PageState> page_for(const platform::BridgeRequest& request);

  // What the platform tells about the documents of its web views. UI thread.
  void page_event(const platform::PageEvent& event);
  // Theme, focus and resume reach the application listeners and the pages' event listeners.
  void app_event(const platform::AppEvent& event);

 private:
  struct Listener {
    std::weak_ptr<PageState> page;
    std::string window_label;
    std::string event;
    std::optional<std::string> target;
    std::weak_ptr<Channel> channel;
  };

  void run(const platform::BridgeRequest& request, const std::string& origin,
           platform::BridgeReply reply, const OperationGrant& grant);
  void drop_listeners_of(const PageState* page);
  void end_page(const std::shared_ptr<PageState>& page);
  // Files dragged over a window reach its page only when that page is local.
  void deliver_drag(const platform::PageEvent& event);
  std::shared_ptr<PageState> current_page(const std::string& window, const std::string& webview);

  AppShell& m_app;
  // Neither changes once the loop runs: the table is immutable, operations are set before.
  const GrantTable m_table;
  std::map<std::string, Operation, std::less<>> m_operations;

  Mutex m_pages_mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<PageState>> m_pages
      GUARDED_BY(m_pages_mutex);

  Mutex m_listeners_mutex;
  std::uint32_t m_next_listener GUARDED_BY(m_listeners_mutex) = 0;
  std::map<std::uint32_t, Listener> m_listeners GUARDED_BY(m_listeners_mutex);
};

// The window an operation is about: `label` if given, else the requesting page's window.
Result<platform::Window*> window_of(const Invocation& call,
                                    const std::optional<std::string>& label);
// The content area's size in device pixels.
nlohmann::json physical_size(const platform::WindowState& state);

// A namespace of page operations ("window" for the keys "plugin:window|...") and the function
// that registers its keys, holding whatever the operations were handed (a page service's own
// object). Every namespace registers through one list: the bridge's own (core_namespaces) and
// the page services' that the composition root adds. docs/page-api.md describes every key.
struct PageNamespace {
  std::string_view name;
  std::function<void(PageBridge& bridge)> register_keys;
};

// The bridge's own namespaces, one file each (<name>_operations.cpp).
void register_app_operations(PageBridge& bridge);
void register_event_operations(PageBridge& bridge);
void register_path_operations(PageBridge& bridge);
void register_resources_operations(PageBridge& bridge);
void register_window_operations(PageBridge& bridge);
void register_webview_operations(PageBridge& bridge);
void register_process_operations(PageBridge& bridge);
void register_image_operations(PageBridge& bridge);
void register_menu_operations(PageBridge& bridge);
void register_tray_operations(PageBridge& bridge);
std::span<const PageNamespace> core_namespaces();

// Builds the bridge over the compiled-in table with the operations of the bridge's namespaces
// and of `services`, and attaches it and its script to `app`, so every window the shell creates
// gets both. Call before app.build().
Result<std::shared_ptr<PageBridge>> install_page_bridge(
    AppShell& app, std::span<const PageNamespace> services = {});

}  // namespace corvanta::bridge
