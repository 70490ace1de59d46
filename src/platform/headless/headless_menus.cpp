#include "platform/headless/headless_menus.h"

#include <algorithm>

#include "platform/headless/headless_platform.h"

namespace corvanta::platform {

namespace headless {

using nlohmann::json;

namespace {

std::string_view kind_name(MenuEntry::Kind kind) {
  switch (kind) {
    case MenuEntry::Kind::Menu: return "menu";
    case MenuEntry::Kind::Submenu: return "submenu";
    case MenuEntry::Kind::Item: return "item";
    case MenuEntry::Kind::Check: return "check";
    case MenuEntry::Kind::Separator: return "separator";
  }
  return "item";
}

json icon_json(const Image& icon, bool is_template) {
  return {{"width", icon.width},
          {"height", icon.height},
          {"bytes", icon.rgba.size()},
          {"template", is_template}};
}

}  // namespace

json menu_json(const MenuEntry& entry) {
  json out = {{"kind", kind_name(entry.kind)},
              {"id", entry.id},
              {"text", entry.text},
              {"enabled", entry.enabled},
              {"checked", entry.checked},
              {"accelerator", entry.accelerator},
              {"icon", entry.icon ? icon_json(*entry.icon, false) : json()}};
  if (entry.kind == MenuEntry::Kind::Menu || entry.kind == MenuEntry::Kind::Submenu) {
    json children = json::array();
    for (const MenuEntry& child : entry.children) children.push_back(menu_json(child));
    out["children"] = std::move(children);
  }
  return out;
}

const MenuEntry* find_entry(const MenuEntry& root, std::string_view id) {
  for (const MenuEntry& child : root.children)
    if (child.id == id) return &child;
  for (const MenuEntry& child : root.children)
    if (const MenuEntry* found = find_entry(child, id)) return found;
  return nullptr;
}

std::string_view edit_command_name(EditCommand command) {
  switch (command) {
    case EditCommand::Copy: return "copy";
    case EditCommand::Cut: return "cut";
    case EditCommand::Paste: return "paste";
    case EditCommand::SelectAll: return "select-all";
    case EditCommand::Undo: return "undo";
    case EditCommand::Redo: return "redo";
  }
  return "copy";
}

}  // namespace headless

// A page's tray item: every change is a record, and the item removes itself from the platform's
// list when it goes.
class HeadlessPlatform::HeadlessPageTray final : public PageTray {
 public:
  HeadlessPageTray(HeadlessPlatform& platform, PageTrayOptions options)
      : m_platform(platform), m_options(std::move(options)) {
    m_platform.m_page_trays.push_back(this);
    record("page-tray");
  }
  ~HeadlessPageTray() override {
    std::erase(m_platform.m_page_trays, this);
    m_platform.emit({{"op", "page-tray-removed"}, {"id", m_options.id}});
  }

  Result<void> update(const PageTrayState& state) override {
    m_options.state = state;
    record("page-tray-update");
    return {};
  }

  const PageTrayOptions& options() const { return m_options; }

 private:
  void record(std::string_view op) {
    const PageTrayState& s = m_options.state;
    m_platform.emit({{"op", op},
                     {"id", m_options.id},
                     {"icon", headless::icon_json(s.icon, s.icon_is_template)},
                     {"tooltip", s.tooltip},
                     {"title", s.title},
                     {"visible", s.visible},
                     {"menu", s.menu ? headless::menu_json(*s.menu) : nlohmann::json()},
                     {"menu_on_left_click", s.menu_on_left_click}});
  }

  HeadlessPlatform& m_platform;
  PageTrayOptions m_options;
};

Result<std::unique_ptr<PageTray>> HeadlessPlatform::create_page_tray(PageTrayOptions options) {
  const PageTrayState& state = options.state;
  if (!state.icon.rgba.empty() &&
      state.icon.rgba.size() != std::size_t{state.icon.width} * state.icon.height * 4)
    return fail(Error::Kind::InvalidInput, "tray icon data does not match its size");
  return std::unique_ptr<PageTray>(std::make_unique<HeadlessPageTray>(*this, std::move(options)));
}

bool HeadlessPlatform::perform_page_tray_action(const nlohmann::json& action) {
  const std::string op = action.value("op", "");
  if (op != "page-tray-click" && op != "page-tray-menu") return false;
  const std::string id = action.value("id", "");
  // The newest item with the id: pages of different origins may reuse one.
  auto it = std::find_if(m_page_trays.rbegin(), m_page_trays.rend(),
                         [&](const HeadlessPageTray* tray) { return tray->options().id == id; });
  if (it == m_page_trays.rend()) {
    emit({{"op", "no-such-item"}, {"action", action}});
    return true;
  }
  const PageTrayOptions& options = (*it)->options();
  if (op == "page-tray-click") {
    // Copies: a handler may end the item.
    if (auto handler = options.on_event) handler(tray_event_of(action));
    return true;
  }
  const MenuEntry* entry = options.state.menu
                               ? headless::find_entry(*options.state.menu, action.value("item", ""))
                               : nullptr;
  if (!entry) {
    emit({{"op", "no-such-item"}, {"action", action}});
    return true;
  }
  if (auto handler = options.on_menu; entry->enabled && handler) handler(entry->key);
  return true;
}

}  // namespace corvanta::platform
