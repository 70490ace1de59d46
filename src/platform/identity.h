#pragma once

#include <filesystem>
#include <string>

namespace corvanta::platform {

// One id names the application everywhere a desktop looks for it, so docks, switchers and
// status areas match the window to the desktop entry `id`.desktop without any fallback.
struct ApplicationIdentity {
  // What the system shows wherever it names the application (window list, tray title, dialogs).
  std::string name;
  // The program name, the window class (X11) and app id (Wayland), the desktop entry's name and
  // the status-area item's Id.
  std::string id;
  // A hicolor icon tree holding `id`.png at several sizes: the windows' icons. May be missing.
  std::filesystem::path icon_folder;
};

}  // namespace corvanta::platform
