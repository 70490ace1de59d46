#include "app/tray.h"

#include "app/app_shell.h"

namespace corvanta {

namespace {
constexpr std::string_view kTrayId = "main-tray";
constexpr std::string_view kShowId = "show";
constexpr std::string_view kQuitId = "quit";
// The entries' keys; they only need to differ within this menu, whose handler is its own.
constexpr std::uint64_t kShowKey = 1;
constexpr std::uint64_t kQuitKey = 2;
}  // namespace

void show_main_window(AppShell& app, Unminimize unminimize, platform::Activation activation) {
  auto window = app.get_window("main");
  if (!window) return;
  if (!activation.empty()) (void)window->set_activation(std::move(activation));
  (void)window->show();
  if (unminimize == Unminimize::Yes) (void)window->unminimize();
  (void)window->focus();
}

Result<void> build_tray(AppShell& app) {
  using platform::MenuEntry;
  platform::TrayOptions tray;
  tray.id = std::string(kTrayId);
  MenuEntry menu{.kind = MenuEntry::Kind::Menu};
  menu.children = {
      {.kind = MenuEntry::Kind::Item,
       .key = kShowKey,
       .id = std::string(kShowId),
       .text = "Show Corvanta",
       .enabled = true},
      {.kind = MenuEntry::Kind::Item,
       .key = kQuitKey,
       .id = std::string(kQuitId),
       .text = "Quit",
       .enabled = true},
  };
  tray.state.menu = std::move(menu);
  // A full-colour copy of the default icon; without one, an empty 0x0 image. The status area
  // draws the application's own icon by its id where it can, crisp at every scale.
  if (app.config().default_icon) tray.state.icon = *app.config().default_icon;
  tray.state.icon_is_template = false;
  tray.state.icon_name = app.config().identifier;
  tray.state.menu_on_left_click = false;
  tray.on_menu = [&app](std::uint64_t key, const std::string& token) {
    if (key == kShowKey) {
      show_main_window(app, Unminimize::No, {.token = token});
    } else if (key == kQuitKey) {
      app.request_exit(0);
    }
  };
  tray.on_event = [&app](const platform::TrayEvent& event) {
    if (event.kind == platform::TrayEvent::Kind::Click &&
        event.button == platform::MouseButton::Left && event.state == platform::ButtonState::Up) {
      show_main_window(app, Unminimize::No, {.token = event.activation_token});
    }
  };
  return app.platform().create_tray(std::move(tray));
}

}  // namespace corvanta
