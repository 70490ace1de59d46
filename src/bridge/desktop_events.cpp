#include <cmath>

#include "bridge/page_bridge.h"

// Events the desktop sends to pages: theme, focus, resume, and files dragged onto a window.
namespace corvanta::bridge {

namespace {

using nlohmann::json;

std::string_view app_event_name(platform::AppEvent::Kind kind) {
  using Kind = platform::AppEvent::Kind;
  switch (kind) {
    case Kind::ThemeChanged: return "theme-changed";
    case Kind::WindowFocused: return "window-focused";
    case Kind::WindowBlurred: return "window-blurred";
    case Kind::Resumed: return "resumed";
  }
  return "";
}

// An empty name marks an event that is not a drag; deliver_drag stops on it.
std::string_view drag_event_name(platform::PageEvent::Kind kind) {
  using Kind = platform::PageEvent::Kind;
  switch (kind) {
    case Kind::DragEnter: return "corvanta://drag-enter";
    case Kind::DragOver: return "corvanta://drag-over";
    case Kind::Drop: return "corvanta://drag-drop";
    case Kind::DragLeave: return "corvanta://drag-leave";
    default: return "";
  }
}

}  // namespace

std::shared_ptr<PageState> PageBridge::current_page(const std::string& window,
                                                    const std::string& webview) {
  MutexLock lock(m_pages_mutex);
  auto it = m_pages.find({window, webview});
  return it == m_pages.end() ? nullptr : it->second;
}

void PageBridge::app_event(const platform::AppEvent& event) {
  const std::string name(app_event_name(event.kind));
  json payload;
  std::optional<std::string> target;
  switch (event.kind) {
    case platform::AppEvent::Kind::ThemeChanged: payload = event.theme; break;
    case platform::AppEvent::Kind::WindowFocused:
    case platform::AppEvent::Kind::WindowBlurred:
      // The "app:" copy goes out without a target, so the label in the payload tells its listeners
      // which window it was.
      payload = {{"label", event.window_label}};
      target = event.window_label;
      break;
    case platform::AppEvent::Kind::Resumed: break;
  }
  emit("app:" + name, payload, std::nullopt);
  // Pages that listen with the event service hear them too; focus only in its own window.
  emit("corvanta://" + name, payload, target);
}

void PageBridge::deliver_drag(const platform::PageEvent& event) {
  const std::string_view name = drag_event_name(event.kind);
  if (name.empty()) return;
  auto page = current_page(event.window_label, event.webview_label);
  // A remote page, or a document the bridge has not seen committed, gets nothing.
  if (!page || page->page() != event.page || classify_origin(page->origin()) != PageOrigin::Local)
    return;
  // Positions are multiplied by the window's scale factor and rounded: x 100.3 at scale 1.5 is
  // 150.45 and becomes 150. If the window is not found, the scale stays 1.
  double scale = 1.0;
  if (auto* window = m_app.platform().find_window(event.window_label))
    scale = window->state().scale_factor;
  json payload = {
      {"position", {{"x", std::lround(event.x * scale)}, {"y", std::lround(event.y * scale)}}}};
  if (event.kind == platform::PageEvent::Kind::DragEnter ||
      event.kind == platform::PageEvent::Kind::Drop)
    payload["paths"] = event.paths;
  // Only listeners of that page: its window's label is the target.
  std::vector<std::pair<std::uint32_t, std::shared_ptr<Channel>>> receivers;
  {
    // Channels are collected under the lock and written to after it, since send may run a waiting
    // reply.
    MutexLock lock(m_listeners_mutex);
    for (auto& [id, listener] : m_listeners) {
      // A listener whose page is gone locks to null, which cannot equal `page`, known to be
      // non-null here.
      if (listener.event != name || listener.page.lock() != page) continue;
      if (auto channel = listener.channel.lock()) receivers.emplace_back(id, std::move(channel));
    }
  }
  // A drop goes as Final so that a full queue cannot discard it; the other drag events may be lost
  // once kMaxQueued messages wait.
  for (auto& [id, channel] : receivers)
    channel->send(json{{"event", name}, {"id", id}, {"payload", payload}},
                  event.kind == platform::PageEvent::Kind::Drop ? Channel::Delivery::Final
                                                                : Channel::Delivery::Ordinary);
}

}  // namespace corvanta::bridge
