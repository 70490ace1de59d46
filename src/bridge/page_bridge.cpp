/*
 * Takes each page request through its checks on size, key, frame and grant, then runs the
 * registered handler on the UI thread, where the arguments are parsed. It keeps one PageState for
 * each window and web view, replaced when a newer document appears, and a table of event listeners
 * that refer weakly to their page and channel. Ending a page drops its listeners first, then its
 * attachments, channels and resources. The page and listener tables have separate mutexes, and
 * closing or sending happens after they are released.
 */
#include "bridge/page_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "base/try.h"
#include "base/url.h"

namespace corvanta::bridge {

namespace {

using nlohmann::json;

// What a page's address says about it, from one parse: its origin, "scheme://host:port" in lower
// case (the whole text when it does not parse, so two unparsable addresses share a page state
// only when they are equal), and whether that is the app's own.
struct PageAddress {
  std::string origin;
  // Remote is the starting value, so an address counts as the app's own only if classify_origin
  // says so.
  PageOrigin kind = PageOrigin::Remote;
};

PageAddress address_of(const std::string& url) {
  auto parsed = parse_url(url);
  // The "?" keeps such an address apart from parsed origins, which begin with a scheme.
  if (!parsed) return {"?" + url, PageOrigin::Remote};
  std::string origin = parsed->scheme + "://" + parsed->host.value_or("");
  if (parsed->port) origin += ":" + *parsed->port;
  return {ascii_lowercase(origin), classify_origin(*parsed)};
}

// Spelled-out ASCII ranges keep the result independent of the locale. Empty names need their own
// test because all_of is true for an empty range.
bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

}  // namespace

// Finds or creates a channel. The limit applies to new ids only: one already known is still found
// when the table is full. Callers must turn null into an error.
std::shared_ptr<Channel> PageState::channel(std::uint32_t id) {
  MutexLock lock(m_mutex);
  auto it = m_channels.find(id);
  if (it != m_channels.end()) return it->second;
  if (m_channels.size() >= kMaxChannels) return nullptr;
  return m_channels.emplace(id, std::make_shared<Channel>()).first->second;
}

void PageState::close() {
  // What the page's operations attached (menus, tray items) goes first, while the resources and
  // channels it may use still exist.
  std::map<std::type_index, std::shared_ptr<void>> attachments;
  {
    // Swapped out under the lock and destroyed after it, so a destructor that comes back to this
    // page does not meet a mutex its own thread holds.
    MutexLock lock(m_attachments_mutex);
    attachments.swap(m_attachments);
  }
  attachments.clear();
  std::map<std::uint32_t, std::shared_ptr<Channel>> channels;
  {
    MutexLock lock(m_mutex);
    channels.swap(m_channels);
  }
  // Others may still hold a channel taken from the map, which is why it is closed explicitly and
  // emit asks closed().
  for (auto& [id, channel] : channels) channel->close();
  m_resources->close_all();
}

// Without a label this is the window the request came from. On success the pointer is not null,
// and the caller does not own it.
Result<platform::Window*> window_of(const Invocation& call,
                                    const std::optional<std::string>& label) {
  const std::string& name = label ? *label : call.request.window_label;
  platform::Window* window = call.app.platform().find_window(name);
  if (!window) return fail(Error::Kind::NotFound, fmt::format("window not found: {}", name));
  return window;
}

json physical_size(const platform::WindowState& state) {
  return {{"width", static_cast<long>(state.width * state.scale_factor)},
          {"height", static_cast<long>(state.height * state.scale_factor)}};
}

// The array is static so that the returned span stays valid after the call.
std::span<const PageNamespace> core_namespaces() {
  static const PageNamespace kNamespaces[] = {
      {"app", register_app_operations},         {"event", register_event_operations},
      {"path", register_path_operations},       {"resources", register_resources_operations},
      {"window", register_window_operations},   {"webview", register_webview_operations},
      {"process", register_process_operations}, {"image", register_image_operations},
      {"menu", register_menu_operations},       {"tray", register_tray_operations},
  };
  return kNamespaces;
}

PageBridge::PageBridge(AppShell& app, GrantTable table) : m_app(app), m_table(std::move(table)) {}

void PageBridge::set_operation(std::string key, Operation operation) {
  m_operations.insert_or_assign(std::move(key), std::move(operation));
}

void PageBridge::set_operation(std::string key, ImmediateOperation operation) {
  set_operation(std::move(key), Operation([operation = std::move(operation)](
                                              const Invocation& call, platform::BridgeReply reply) {
                  auto value = operation(call);
                  if (!value) return reply(std::unexpected(std::move(value.error())));
                  // Invalid UTF-8 is replaced; with the default handler, dump() would throw on a
                  // stray byte in a title or path.
                  reply(value->dump(-1, ' ', false, json::error_handler_t::replace));
                }));
}

std::shared_ptr<PageState> PageBridge::page_for(const platform::BridgeRequest& request) {
  return page_for(request, address_of(request.page_url).origin);
}

std::shared_ptr<PageState> PageBridge::page_for(const platform::BridgeRequest& request,
                                                const std::string& origin) {
  std::shared_ptr<PageState> previous;
  std::shared_ptr<PageState> page;
  {
    MutexLock lock(m_pages_mutex);
    // For a view not seen before this creates an empty slot, which the second test below fills.
    auto& slot = m_pages[{request.window_label, request.webview_label}];
    // A request from a document older than the one the view shows now comes too late.
    if (slot && request.page < slot->page()) return nullptr;
    // With page 4 stored, request 3 was turned away above, 4 from the same origin shares the
    // state, and 5 or another origin replaces it.
    if (!slot || request.page > slot->page() || slot->origin() != origin) {
      previous = std::exchange(slot, std::make_shared<PageState>(origin, request.page));
    }
    page = slot;
  }
  // Done after the lock is released, since ending a page runs closing code and takes other
  // mutexes.
  if (previous) end_page(previous);
  return page;
}

void PageBridge::page_event(const platform::PageEvent& event) {
  using Kind = platform::PageEvent::Kind;
  if (event.kind != Kind::Committed && event.kind != Kind::Closed) return deliver_drag(event);
  std::shared_ptr<PageState> previous;
  {
    MutexLock lock(m_pages_mutex);
    const std::pair<std::string, std::string> key{event.window_label, event.webview_label};
    if (event.kind == Kind::Closed) {
      if (auto it = m_pages.find(key); it != m_pages.end()) {
        previous = std::move(it->second);
        m_pages.erase(it);
      }
    } else {
      auto& slot = m_pages[key];
      // A request from the new document may arrive before its commit, and page_for has then made
      // the state already. An equal number must leave it alone, or its listeners would be lost.
      if (slot && slot->page() >= event.page) return;
      previous = std::exchange(
          slot, std::make_shared<PageState>(address_of(event.url).origin, event.page));
    }
  }
  if (previous) end_page(previous);
}

// Listeners go first, so an emit that starts while the page is closing finds none of them.
void PageBridge::end_page(const std::shared_ptr<PageState>& page) {
  drop_listeners_of(page.get());
  page->close();
}

void PageBridge::handle(const platform::BridgeRequest& request, platform::BridgeReply reply) {
  // Transports refuse larger requests before parsing them; one that did not is refused here,
  // before the arguments are parsed.
  if (request.args_json.size() + request.key.size() > platform::kMaxBridgeRequestBytes)
    return reply(fail(Error::Kind::InvalidInput, std::string(platform::kBridgeRequestTooLarge)));
  // Every refusal below is decided by the key, the token, the page and the window alone: the
  // arguments are parsed only for a request that runs, so a page without a grant (the server's)
  // or a frame without the token cannot make the UI thread read megabytes per request.
  const std::string& key = request.key;
  // Keys without the prefix do not use the grant table: the channel fetch is answered right here,
  // and others are not found.
  if (!key.starts_with("plugin:")) {
    if (key == kChannelFetchKey) {
      // {"id": n} fits in a few bytes; anything longer is no fetch.
      if (!request.top_frame || request.args_json.size() > kMaxChannelFetchBytes)
        return reply(fail(Error::Kind::InvalidInput, "invalid channel"));
      const json args = json::parse(request.args_json, nullptr, false);
      const auto id = args.is_object() && args.contains("id") && args["id"].is_number_unsigned()
                          ? std::optional(args["id"].get<std::uint64_t>())
                          : std::nullopt;
      std::shared_ptr<Channel> channel;
      // Compared in 64 bits before narrowing, so 4294967297 is not taken for channel 1.
      if (id && *id <= UINT32_MAX) {
        // A fetch may come before the operation that names the channel; channel() then creates it,
        // and both use the same one.
        if (auto page = page_for(request)) channel = page->channel(std::uint32_t(*id));
      }
      if (!channel) return reply(fail(Error::Kind::InvalidInput, "invalid channel"));
      return channel->fetch(std::move(reply));
    }
    return reply(fail(Error::Kind::NotFound, fmt::format("Command {} not found", key)));
  }

  PageAddress address = address_of(request.page_url);
  const Requester requester{
      .origin = address.kind,
      .url = request.page_url,
      .window_label = request.window_label,
      .webview_label = request.webview_label,
  };
  // Only the top frame's own bridge speaks for the page; a child frame never borrows its
  // origin.
  if (!request.top_frame)
    return reply(
        fail(Error::Kind::PermissionDenied, fmt::format("Command {} not allowed by ACL", key)));
  const OperationGrant* grant = m_table.find(key, requester);
  if (!grant)
    return reply(
        fail(Error::Kind::PermissionDenied, fmt::format("Command {} not allowed by ACL", key)));

  // A posted task owns its request, origin and reply, because the caller's references end with
  // this call. The bridge and the grant are held as bare pointers and must outlive the task.
  if (m_app.on_ui_thread()) return run(request, address.origin, std::move(reply), *grant);
  m_app.post([this, request, origin = std::move(address.origin), reply = std::move(reply),
              grant]() mutable { run(request, origin, std::move(reply), *grant); });
}

void PageBridge::run(const platform::BridgeRequest& request, const std::string& origin,
                     platform::BridgeReply reply, const OperationGrant& grant) {
  json args = json::parse(request.args_json, nullptr, false);
  // A JSON null means no arguments. Text that does not parse comes back as discarded, without an
  // exception, and is refused next.
  if (args.is_null()) args = json::object();
  if (args.is_discarded() || !args.is_object())
    return reply(fail(Error::Kind::InvalidInput, "invalid arguments: expected an object"));

  auto it = m_operations.find(request.key);
  if (it == m_operations.end())
    return reply(fail(Error::Kind::Unsupported, std::string(kNotImplemented)));
  // Looked up only now, because the view may have moved to a newer document while the task waited.
  auto page = page_for(request, origin);
  if (!page) return reply(fail(Error::Kind::NotFound, "the page has gone"));
  const Invocation call{
      .app = m_app,
      .bridge = *this,
      .request = request,
      .args = args,
      .page = std::move(page),
      .grant = grant,
  };
  it->second(call, std::move(reply));
}

Result<std::uint32_t> PageBridge::listen(const std::shared_ptr<PageState>& page,
                                         std::string window_label, std::string event,
                                         std::optional<std::string> target,
                                         std::uint32_t channel_id) {
  if (!is_event_name(event))
    return fail(Error::Kind::InvalidInput,
                "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  // Taken before the listener lock, so the two mutexes are not held together.
  auto channel = page->channel(channel_id);
  if (!channel) return fail(Error::Kind::InvalidInput, "too many channels in this page");
  MutexLock lock(m_listeners_mutex);
  // Should the counter wrap, 0 and ids still in use are passed over.
  do {
    ++m_next_listener;
  } while (m_next_listener == 0 || m_listeners.contains(m_next_listener));
  m_listeners.emplace(m_next_listener, Listener{
                                           .page = page,
                                           .window_label = std::move(window_label),
                                           .event = std::move(event),
                                           .target = std::move(target),
                                           .channel = channel,
                                       });
  return m_next_listener;
}

bool PageBridge::unlisten(const std::shared_ptr<PageState>& page, std::string_view event,
                          std::uint32_t id) {
  MutexLock lock(m_listeners_mutex);
  auto it = m_listeners.find(id);
  // Page, event and id must all match, so a page cannot remove another page's listener even with
  // its id.
  if (it == m_listeners.end() || it->second.page.lock() != page || it->second.event != event)
    return false;
  m_listeners.erase(it);
  return true;
}

void PageBridge::emit(std::string_view event, const json& payload,
                      std::optional<std::string_view> target) {
  std::vector<std::pair<std::uint32_t, std::shared_ptr<Channel>>> receivers;
  {
    MutexLock lock(m_listeners_mutex);
    for (auto it = m_listeners.begin(); it != m_listeners.end();) {
      auto channel = it->second.channel.lock();
      // Dead entries are swept here whatever their event; erase() returns the next one, so only
      // kept entries advance the iterator.
      if (!channel || channel->closed() || it->second.page.expired()) {
        it = m_listeners.erase(it);
        continue;
      }
      const Listener& listener = it->second;
      // A listener in window "main" with target "panel" gets events aimed at either. Without a
      // target the name alone decides.
      const bool reaches =
          listener.event == event && (!target || listener.window_label == *target ||
                                      (listener.target && *listener.target == *target));
      if (reaches) receivers.emplace_back(it->first, std::move(channel));
      ++it;
    }
  }
  // The lock is released by now, so send() may lead back to the listener table. A listener removed
  // in between can still get this event.
  for (auto& [id, channel] : receivers)
    channel->send(json{{"event", event}, {"id", id}, {"payload", payload}});
}

void PageBridge::drop_listeners_of(const PageState* page) {
  MutexLock lock(m_listeners_mutex);
  std::erase_if(m_listeners, [&](const auto& entry) {
    auto owner = entry.second.page.lock();
    // Comparing addresses works because the caller keeps the page alive, so no other state can
    // have its address.
    return !owner || owner.get() == page;
  });
}

Result<std::shared_ptr<PageBridge>> install_page_bridge(AppShell& app,
                                                        std::span<const PageNamespace> services) {
  // If the grant table cannot be built, this returns before anything on the app has changed.
  auto bridge = std::make_shared<PageBridge>(app, TRY(GrantTable::create(builtin_grant_spec())));
  for (auto namespaces : {core_namespaces(), services})
    for (const PageNamespace& space : namespaces) space.register_keys(*bridge);
  // Handlers are set after all operations are registered, so no request meets a half-filled table.
  // Each one shares ownership and keeps the bridge alive even if the caller drops the result.
  app.platform().set_app_event_handler(
      [bridge](const platform::AppEvent& event) { bridge->app_event(event); });
  app.set_bridge_handler(
      [bridge](const platform::BridgeRequest& request, platform::BridgeReply reply) {
        bridge->handle(request, std::move(reply));
      });
  app.set_page_event_handler(
      [bridge](const platform::PageEvent& event) { bridge->page_event(event); });
  app.set_init_script(std::string(bridge_script()));
  return bridge;
}

}  // namespace corvanta::bridge
