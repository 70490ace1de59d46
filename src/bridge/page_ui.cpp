/*
 * Turns values sent by a page into native images, and keeps the menus and tray items that page has
 * put on screen. A PageUi is an attachment of its page state. It hands menu trees to the platform
 * as snapshots, together with a callback that later returns a numeric key. The key is looked up in
 * the attached menus, and the node found is toggled, run as a predefined action or reported on a
 * page channel. The callbacks hold weak references, so a choice that arrives after the page has
 * ended does nothing.
 */
#include "bridge/page_ui.h"

#include <fmt/format.h>

#include <limits>

#include "base/try.h"
#include "bridge/image_decode.h"

namespace corvanta::bridge {

using nlohmann::json;

namespace {

// No value means the item is not an edit action. No item is matched by both this and
// window_command, so run_predefined can try the two in turn.
std::optional<platform::EditCommand> edit_command(PredefinedItem item) {
  using platform::EditCommand;
  switch (item) {
    case PredefinedItem::Copy: return EditCommand::Copy;
    case PredefinedItem::Cut: return EditCommand::Cut;
    case PredefinedItem::Paste: return EditCommand::Paste;
    case PredefinedItem::SelectAll: return EditCommand::SelectAll;
    case PredefinedItem::Undo: return EditCommand::Undo;
    case PredefinedItem::Redo: return EditCommand::Redo;
    default: return std::nullopt;
  }
}

// Maximize and Fullscreen map to toggles, so choosing the same item again undoes it.
std::optional<platform::WindowCommand> window_command(PredefinedItem item) {
  using platform::WindowCommand;
  switch (item) {
    case PredefinedItem::Minimize: return WindowCommand::Minimize;
    case PredefinedItem::Maximize: return WindowCommand::ToggleMaximize;
    case PredefinedItem::Fullscreen: return WindowCommand::ToggleFullscreen;
    case PredefinedItem::Hide: return WindowCommand::Hide;
    case PredefinedItem::CloseWindow: return WindowCommand::Close;
    default: return std::nullopt;
  }
}

}  // namespace

std::string invalid_resource_text(std::uint32_t rid) {
  return fmt::format("The resource id {} is invalid.", rid);
}

std::unexpected<Error> invalid_resource(std::uint32_t rid) {
  return fail(Error::Kind::NotFound, invalid_resource_text(rid));
}

// An absent key is read as null, which image_value treats as no image rather than as an error.
Result<std::optional<platform::Image>> image_arg(const Invocation& call, const json& object,
                                                 std::string_view name) {
  auto it = object.find(name);
  return image_value(call, it == object.end() ? json() : *it, name);
}

// Success without an image means null was given; callers must tell that apart from a failure. The
// JSON type picks the source: an id, a path, encoded bytes or raw pixels. Negative and fractional
// numbers match none of these and are refused.
Result<std::optional<platform::Image>> image_value(const Invocation& call, const json& value,
                                                   std::string_view name) {
  using Answer = std::optional<platform::Image>;
  if (value.is_null()) return Answer();
  Result<platform::Image> image;
  if (value.is_number_unsigned()) {
    // Checked before narrowing, since 4294967297 would otherwise be cut to 1 and name a different
    // resource.
    if (value.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      return invalid_argument(name, "an id");
    const auto rid = value.get<std::uint32_t>();
    auto stored = call.page->resources()->get<platform::Image>(rid);
    if (!stored) return invalid_resource(rid);
    return Answer(*stored);
  }
  if (value.is_string()) {
    image = image_from_path(value.get<std::string>());
  } else if (value.is_array()) {
    image = decode_image(TRY(bytes_value(value, name, kMaxImageFileBytes)));
  } else if (value.is_object()) {
    auto rgba = TRY(bytes_value(value.value("rgba", json()), "rgba", kMaxImageFileBytes));
    auto width = pixels_arg(value, "width");
    auto height = pixels_arg(value, "height");
    if (!width || !height) return invalid_argument(name, "a width and a height");
    image = image_from_rgba(std::move(rgba), *width, *height);
  } else {
    return invalid_argument(name, "an image resource id, bytes, a path or {rgba, width, height}");
  }
  return Answer(TRY(std::move(image)));
}

// The first call fixes the window label, which later serves choices from tray menus; subsequent
// calls return the same object. The attachment wraps it in a shared_ptr, which weak_from_this
// depends on.
std::shared_ptr<PageUi> page_ui(const Invocation& call) {
  return call.page->attachment<PageUi>(
      [&] { return new PageUi(call.app, call.page, call.request.window_label); });
}

PageUi::~PageUi() {
  // Menu bars belong to windows that may outlive the page; take this page's down.
  auto take_down = [&app = m_app, menus = std::move(m_window_menus)] {
    for (const auto& [label, menu] : menus)
      if (auto* window = app.platform().find_window(label)) (void)window->set_menu_bar({}, {});
  };
  // Off the UI thread the work is posted. The task owns the moved map and must not use this
  // object, which is destroyed by the time it runs.
  if (m_app.on_ui_thread()) {
    take_down();
  } else {
    m_app.post(std::move(take_down));
  }
}

// Gives the same node the same id for as long as the page keeps that resource, so repeated lookups
// do not fill the table.
std::uint32_t PageUi::handle_of(const std::shared_ptr<MenuNode>& node) {
  const auto& resources = m_page.lock()->resources();
  if (auto it = m_handles.find(node.get()); it != m_handles.end()) {
    // The map is keyed by address, and a remembered id may have been released. It counts only if
    // the table still returns this very node; otherwise a new id is added.
    if (resources->get<MenuNode>(it->second) == node) return it->second;
  }
  const std::uint32_t rid = resources->add(node);
  m_handles[node.get()] = rid;
  return rid;
}

json PageUi::reference(const std::shared_ptr<MenuNode>& node) {
  return json::array({handle_of(node), menu_kind_name(node->kind())});
}

platform::MenuHandler PageUi::handler_for(std::string window_label) {
  return [weak = weak_from_this(), window_label = std::move(window_label)](std::uint64_t key) {
    if (auto self = weak.lock()) self->chosen(window_label, key);
  };
}

Result<void> PageUi::set_window_menu(const std::string& window_label,
                                     std::shared_ptr<MenuNode> menu) {
  auto* window = m_app.platform().find_window(window_label);
  if (!window)
    return fail(Error::Kind::NotFound, fmt::format("window not found: {}", window_label));
  // The menu is recorded only once the window has accepted it, so after a failure choices still
  // resolve against the previous one.
  if (auto set = window->set_menu_bar(menu->snapshot(), handler_for(window_label)); !set)
    return set;
  m_window_menus[window_label] = std::move(menu);
  return {};
}

Result<void> PageUi::popup(const std::string& window_label, std::shared_ptr<MenuNode> menu,
                           std::optional<platform::Point> at) {
  auto* window = m_app.platform().find_window(window_label);
  if (!window)
    return fail(Error::Kind::NotFound, fmt::format("window not found: {}", window_label));
  // Kept so that node_with_key can find the chosen item; the next popup replaces it.
  m_popup = menu;
  return window->popup_menu(menu->snapshot(), at, handler_for(window_label));
}

Result<std::shared_ptr<PageTrayItem>> PageUi::add_tray(std::shared_ptr<PageTrayItem> item) {
  if (auto existing = tray(item->id()))
    return fail(Error::Kind::InvalidInput,
                fmt::format("a tray item with the id \"{}\" exists", item->id()));
  // The item owns the native tray, which owns these callbacks. A strong reference here would be a
  // cycle that keeps the tray alive.
  std::weak_ptr<PageTrayItem> weak_item = item;
  std::weak_ptr<PageState> weak_page = m_page;
  platform::TrayOptions options{
      .id = item->id(),
      .state = item->state,
      .on_event =
          [weak_item, weak_page](const platform::TrayEvent& event) {
            auto tray = weak_item.lock();
            auto page = weak_page.lock();
            if (!tray || !page || tray->handler() == 0) return;
            auto channel = page->channel(tray->handler());
            if (!channel) return;
            static constexpr const char* kKinds[] = {"Click", "DoubleClick", "Enter", "Move",
                                                     "Leave"};
            static constexpr const char* kButtons[] = {"Left", "Right", "Middle"};
            // The enum values index the name arrays, so those must stay in the order of the
            // platform's enumerators: kind 1 is sent as "DoubleClick".
            channel->send(
                {{"type", kKinds[static_cast<int>(event.kind)]},
                 {"id", tray->id()},
                 {"button", kButtons[static_cast<int>(event.button)]},
                 {"buttonState", event.state == platform::ButtonState::Down ? "Down" : "Up"}});
          },
      // A page's choice needs no window brought forward: the token is not used.
      .on_menu = [handler = handler_for(m_window_label)](std::uint64_t key,
                                                         const std::string&) { handler(key); },
  };
  if (item->menu) options.state.menu = item->menu->snapshot();
  auto native = m_app.platform().create_page_tray(std::move(options));
  if (!native) return std::unexpected(native.error());
  item->native = std::move(*native);
  // Entered only after the native tray exists, so a failed creation leaves the id free.
  m_trays[item->id()] = item;
  return item;
}

std::shared_ptr<PageTrayItem> PageUi::tray(std::string_view id) {
  auto it = m_trays.find(id);
  if (it == m_trays.end()) return nullptr;
  auto item = it->second.lock();
  if (!item) {
    // Both entries go together, so a new tray with this id cannot inherit the old one's handle.
    m_trays.erase(it);
    m_tray_handles.erase(std::string(id));
  }
  return item;
}

std::optional<std::uint32_t> PageUi::tray_handle(std::string_view id) {
  // Must come before the find below, because tray() may erase from m_tray_handles and invalidate
  // the iterator.
  auto item = tray(id);
  auto it = m_tray_handles.find(id);
  if (!item || it == m_tray_handles.end()) return std::nullopt;
  return it->second;
}

void PageUi::remember_tray_handle(const std::string& id, std::uint32_t rid) {
  m_tray_handles[id] = rid;
}

Result<void> PageUi::update_tray(PageTrayItem& item) {
  if (!item.native) return {};
  // The snapshot goes into a copy, leaving the item's stored state without a menu that would go
  // stale.
  platform::TrayState state = item.state;
  if (item.menu) state.menu = item.menu->snapshot();
  return item.native->update(state);
}

// Sends whole new snapshots. A popup needs none, as each one takes its snapshot when opened.
void PageUi::refresh() {
  for (const auto& [label, menu] : m_window_menus)
    if (auto* window = m_app.platform().find_window(label))
      (void)window->set_menu_bar(menu->snapshot(), handler_for(label));
  for (auto& [id, weak] : m_trays)
    if (auto item = weak.lock(); item && item->menu) (void)update_tray(*item);
}

// Searches only menus still attached, so a key from a replaced menu normally yields null and the
// choice is dropped.
std::shared_ptr<MenuNode> PageUi::node_with_key(std::uint64_t key) const {
  std::vector<const MenuNode*> roots;
  for (const auto& [label, menu] : m_window_menus) roots.push_back(menu.get());
  if (m_popup) roots.push_back(m_popup.get());
  for (const auto& [id, weak] : m_trays)
    if (auto item = weak.lock(); item && item->menu) roots.push_back(item->menu.get());
  for (const MenuNode* root : roots)
    if (auto found = root->find_key(key)) return std::const_pointer_cast<MenuNode>(found);
  return nullptr;
}

void PageUi::chosen(const std::string& window_label, std::uint64_t key) {
  auto node = node_with_key(key);
  if (!node || !node->enabled) return;
  // Menus are rebuilt and predefined actions run after the toolkit has finished delivering the
  // choice, never from inside it.
  if (node->kind() == MenuKind::Check) {
    // Toggled at once, before the channel message below; only the redraw waits.
    node->checked = !node->checked;
    m_app.post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->refresh();
    });
  }
  if (node->kind() == MenuKind::Predefined) {
    m_app.post(
        [weak = weak_from_this(), window_label, item = node->predefined, about = node->about_text] {
          if (auto self = weak.lock()) self->run_predefined(window_label, item, about);
        });
  }
  auto page = m_page.lock();
  if (!page) return;
  // The item's own channel hears of it, or else the nearest menu above it that has one.
  for (auto at = node; at; at = at->parent()) {
    // Handler 0 means no channel. If the item has 0 and its parent menu has 7, channel 7 receives
    // the item's id, not the menu's. The walk ends at the first handler set, even if its channel
    // cannot be had.
    if (at->handler == 0) continue;
    if (auto channel = page->channel(at->handler)) channel->send(node->id());
    break;
  }
}

void PageUi::run_predefined(const std::string& window_label, PredefinedItem item,
                            const std::string& about_text) {
  if (item == PredefinedItem::Quit) {
    // The shell's own exit path, which stops the server.
    m_app.request_exit(0);
    return;
  }
  if (item == PredefinedItem::About) {
    const AppConfig& config = m_app.config();
    (void)m_app.show_message_dialog(platform::MessageDialog{
        .title = fmt::format("About {}", config.product_name),
        .message = about_text.empty() ? fmt::format("{} {}", config.product_name, config.version)
                                      : about_text,
        .level = platform::DialogLevel::Info,
        .buttons = {"OK"},
    });
    return;
  }
  // Quit and About are handled above because they need no window. For the rest, a window closed
  // since the choice ends the matter quietly.
  auto* window = m_app.platform().find_window(window_label);
  if (!window) return;
  if (auto command = edit_command(item)) (void)window->run_edit_command(*command);
  if (auto command = window_command(item)) (void)window->run_window_command(*command);
}

}  // namespace corvanta::bridge
