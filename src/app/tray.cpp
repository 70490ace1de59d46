#include "app/tray.h"

#include "app/app_shell.h"

namespace corvanta {

namespace {
constexpr std::string_view kTrayId = "main-tray";
constexpr std::string_view kShowId = "show";
constexpr std::string_view kQuitId = "quit";
}  // namespace

void show_main_window(AppShell& app, Unminimize unminimize) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  if (unminimize == Unminimize::Yes) (void)window->unminimize();
  (void)window->focus();
}

Result<void> build_tray(AppShell& app) {
  platform::TrayOptions tray;
  tray.id = std::string(kTrayId);
  tray.menu = {
      {.id = std::string(kShowId), .label = "Show Corvanta", .enabled = true},
      {.id = std::string(kQuitId), .label = "Quit", .enabled = true},
  };
  // A full-colour copy of the default icon; without one, an empty 0x0 image.
  if (app.config().default_icon) tray.icon = *app.config().default_icon;
  tray.icon_is_template = false;
  tray.menu_on_left_click = false;
  tray.on_menu = [&app](const std::string& id) {
    if (id == kShowId) {
      show_main_window(app, Unminimize::No);
    } else if (id == kQuitId) {
      app.request_exit(0);
    }
  };
  tray.on_event = [&app](const platform::TrayEvent& event) {
    if (event.kind == platform::TrayEvent::Kind::Click &&
        event.button == platform::MouseButton::Left && event.state == platform::ButtonState::Up) {
      show_main_window(app, Unminimize::No);
    }
  };
  return app.platform().create_tray(std::move(tray));
}

}  // namespace corvanta
