/*
 * Records a tray item's life through the platform's emit: one record on construction, one per
 * update and one on destruction. The first two kinds carry the full state, built by the shared
 * record method from the stored options, while the removal carries just the id.
 */
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "platform/headless/headless_menus.h"
#include "platform/headless/headless_platform.h"

namespace corvanta::platform {

// A page's tray item: every change is a record, and the item removes itself from the platform's
// list when it goes.
class HeadlessPlatform::HeadlessPageTray final : public Tray {
 public:
  // The platform's list holds a plain pointer to this object and m_platform is a reference, so the
  // platform must outlive the tray.
  HeadlessPageTray(HeadlessPlatform& platform, TrayOptions options)
      : m_platform(platform), m_options(std::move(options)) {
    m_platform.m_page_trays.push_back(this);
    record("page-tray");
  }
  ~HeadlessPageTray() override {
    std::erase(m_platform.m_page_trays, this);
    m_platform.emit({{"op", "page-tray-removed"}, {"id", m_options.id}});
  }

  Result<void> update(const TrayState& state) override {
    CORVANTA_ASSERT_UI_THREAD(m_platform.on_ui_thread());
    // Replaces the whole state before recording, since record reads m_options; the id stays the
    // same.
    m_options.state = state;
    record("page-tray-update");
    return {};
  }

  const TrayOptions& options() const { return m_options; }

 private:
  void record(std::string_view op) {
    const TrayState& s = m_options.state;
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
  TrayOptions m_options;
};

}  // namespace corvanta::platform
