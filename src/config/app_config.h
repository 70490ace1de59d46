#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace corvanta {

// The shell serves its embedded pages from this private origin.
inline constexpr std::string_view kAppScheme = "corvanta";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "corvanta://localhost";
// The server's pages, which the main window shows after the hand-over.
inline constexpr std::string_view kServerOrigin = "http://127.0.0.1:4890";

struct WindowSettings {
  std::string label;
  bool create_at_start = true;
  std::string url;  // relative to the app origin
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::pair<int, int>> max_size;
  bool centered = false;
  bool visible = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool focus = true;
  bool focusable = true;
  bool accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool allow_link_preview = true;
  bool incognito = false;
  bool devtools = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // An extra certificate authority file for the endpoint and the download; empty in releases.
  std::string ca_file;
  // Take a manifest without a feed signature (no sequence, expiry or key rotation then); a build
  // option for makers who publish without the release tool.
  bool accept_unsigned_feeds = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string authors;
  std::string description;
  std::string short_name;

  std::vector<WindowSettings> windows;

  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;
  bool with_global_api = true;
  std::string frontend_dist;
  std::string dev_url;

  std::vector<std::string> icons;
  std::vector<std::string> external_bin;

  // Settings per native service; only "updater" has any.
  std::map<std::string, nlohmann::json> service_settings;

  std::optional<platform::Image> default_icon;

  Result<UpdaterSettings> updater_settings() const;
};

// Checks the compiled-in values that must parse: the version, the development address and the
// window patterns of the permission table.
Result<void> validate_app_config(const AppConfig& config);

// The compiled-in configuration. Builds from constants only; fails only if one of them does not
// parse (version, development address, window patterns).
Result<AppConfig> build_app_config();

}  // namespace corvanta
