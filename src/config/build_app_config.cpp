/*
 * Assembles the application configuration from build settings and fixed values, validates it, and
 * turns the updater's JSON back into a typed struct. The two halves meet in
 * service_settings["updater"]: the builder writes the key names that updater_settings() looks up,
 * so a key renamed on one side alone is silently ignored.
 */
#include <fmt/format.h>

#include "config/app_config.h"
#include "config/default_icon.h"
#include "settings/build_settings.h"

namespace corvanta {

Result<AppConfig> build_app_config() {
  AppConfig config;
  config.product_name = "Corvanta";
  config.version = std::string(build_settings::kVersion);
  config.identifier = std::string(build_settings::kIdentifier);
  config.authors = "Velmora";
  config.description = "Corvanta desktop";
  config.short_name = "corvanta";

  WindowSettings main;
  main.label = "main";
  main.create_at_start = true;
  main.url = "splash.html";
  main.title = "Corvanta";
  main.width = 1280;
  main.height = 800;
  main.min_size = std::pair{900, 600};
  main.max_size = std::nullopt;
  main.centered = false;
  // The window is created at start but hidden, so it stays off the screen until something shows
  // it.
  main.visible = false;
  config.windows.push_back(std::move(main));

  config.csp = std::nullopt;
  config.dev_csp = std::nullopt;
  config.freeze_prototype = false;
  config.asset_protocol_enabled = false;
  config.capabilities = {"default"};
  config.with_global_api = true;
  config.frontend_dist = "../frontend-stub";
  config.dev_url = "http://127.0.0.1:4890/";

  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.png"};
  config.external_bin = {"binaries/corvanta-server"};

  // The explicit array keeps "endpoints" a list even with its single element; the reader skips any
  // other type.
  config.service_settings["updater"] = nlohmann::json{
      {"endpoints", nlohmann::json::array({std::string(build_settings::kUpdateEndpoint)})},
      {"pubkey", std::string(build_settings::kUpdatePubkey)},
  };
  // Optional keys are written only when set. Their absence reads back as the UpdaterSettings
  // defaults, false and an empty string.
  if (build_settings::kAcceptUnsignedFeeds)
    config.service_settings["updater"]["acceptUnsignedFeeds"] = true;
  if (!build_settings::kUpdateCaFile.empty())
    config.service_settings["updater"]["caFile"] = std::string(build_settings::kUpdateCaFile);

  // Four bytes per pixel: 32 × 32 × 4 = 4096, the length of the pixel array. Width, height and
  // array must change together.
  config.default_icon = platform::Image{
      .width = kDefaultIconWidth,
      .height = kDefaultIconHeight,
      .rgba = {kDefaultIconRgba.begin(), kDefaultIconRgba.end()},
  };

  // Runs last, so that it sees every value set above.
  if (auto checked = validate_app_config(config); !checked) return std::unexpected(checked.error());
  return config;
}

Result<UpdaterSettings> AppConfig::updater_settings() const {
  auto it = service_settings.find("updater");
  if (it == service_settings.end() || !it->second.is_object())
    return fail(Error::Kind::InvalidInput, "missing updater settings");
  // Only a missing or non-object entry is an error. A field that is absent or of the wrong type
  // keeps its default, so endpoints and pubkey can come back empty in a successful result.
  UpdaterSettings settings;
  const auto& json = it->second;
  if (auto endpoints = json.find("endpoints"); endpoints != json.end() && endpoints->is_array()) {
    for (const auto& endpoint : *endpoints)
      if (endpoint.is_string()) settings.endpoints.push_back(endpoint.get<std::string>());
  }
  if (auto pubkey = json.find("pubkey"); pubkey != json.end() && pubkey->is_string())
    settings.pubkey = pubkey->get<std::string>();
  if (auto ca_file = json.find("caFile"); ca_file != json.end() && ca_file->is_string())
    settings.ca_file = ca_file->get<std::string>();
  // Takes a JSON boolean only; the string "true" or the number 1 leaves the option off.
  if (auto unsigned_feeds = json.find("acceptUnsignedFeeds");
      unsigned_feeds != json.end() && unsigned_feeds->is_boolean())
    settings.accept_unsigned_feeds = unsigned_feeds->get<bool>();
  return settings;
}

}  // namespace corvanta
