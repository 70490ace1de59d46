/*
 * Pins the values of the configuration that build_app_config produces, so a changed setting has to
 * be changed here as well. The tests share one configuration, built on the first call to config().
 * Most compare fields directly; the updater test also unpacks the public key, and the icon test
 * decodes the PNG from the source tree and compares pixels.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "config/app_config.h"

namespace corvanta {
namespace {

// The static is built once, so a failed build is reported only in the test that calls this first;
// later tests then see a default AppConfig. The streamed error message is evaluated only on
// failure, which matters because error() may not be read when a value is present.
const AppConfig& config() {
  static const AppConfig built = [] {
    auto result = build_app_config();
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result.value_or(AppConfig{});
  }();
  return built;
}

// The identifier is checked by shape alone: exactly three dot-separated parts, each starting with
// a lower-case letter. "com.corvanta.desktop" passes, "com.corvanta" does not.
TEST(ConfigValues, Identity) {
  const AppConfig& c = config();
  EXPECT_EQ(c.product_name, "Corvanta");
  EXPECT_EQ(c.version, "2.0.8");
  EXPECT_EQ(c.authors, "Velmora");
  EXPECT_EQ(c.description, "Corvanta desktop");
  EXPECT_EQ(c.short_name, "corvanta");
  // The single-instance socket path is derived from it, so it must stay a plain reverse domain.
  EXPECT_TRUE(
      std::regex_match(c.identifier, std::regex(R"([a-z][a-z0-9-]*(\.[a-z][a-z0-9-]*){2})")))
      << c.identifier;
}

TEST(ConfigValues, MainWindowIsTheOnlyWindowAndStartsHidden) {
  const AppConfig& c = config();
  ASSERT_EQ(c.windows.size(), 1U);
  const WindowSettings& w = c.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create_at_start);
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.url, "splash.html");
  EXPECT_EQ(w.title, "Corvanta");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  // The outer parentheses keep the macro from splitting its argument at the commas inside the type
  // and the braces.
  EXPECT_EQ(w.min_size, (std::optional<std::pair<int, int>>{{900, 600}}));
  EXPECT_EQ(w.max_size, std::nullopt);
  EXPECT_FALSE(w.centered);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.shadow);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent);
  EXPECT_FALSE(w.always_on_top || w.always_on_bottom || w.visible_on_all_workspaces);
  EXPECT_FALSE(w.content_protected);
  EXPECT_TRUE(w.focus && w.focusable);
  EXPECT_FALSE(w.accept_first_mouse);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_TRUE(w.allow_link_preview);
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.devtools);
}

TEST(ConfigValues, PagesAndBuildSettings) {
  const AppConfig& c = config();
  // With neither policy set, the page-serving tests expect replies without a
  // Content-Security-Policy header.
  EXPECT_EQ(c.csp, std::nullopt);
  EXPECT_EQ(c.dev_csp, std::nullopt);
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_FALSE(c.asset_protocol_enabled);
  EXPECT_TRUE(c.asset_protocol_scope.empty());
  EXPECT_EQ(c.capabilities, std::vector<std::string>{"default"});
  EXPECT_TRUE(c.with_global_api);
  EXPECT_EQ(c.frontend_dist, "../frontend-stub");
  EXPECT_EQ(c.dev_url, "http://127.0.0.1:4890/");
}

TEST(ConfigValues, BundleContents) {
  const AppConfig& c = config();
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.icns",
                                               "icons/icon.png"}));
  EXPECT_EQ(c.external_bin, std::vector<std::string>{"binaries/corvanta-server"});
}

TEST(ConfigValues, UpdaterSettingsAreTheOnlyServiceSettings) {
  const AppConfig& c = config();
  // The size check makes a second service entry fail here, and it runs before at("updater"), which
  // needs the key to exist.
  ASSERT_EQ(c.service_settings.size(), 1U);
  const auto& json = c.service_settings.at("updater");
  ASSERT_TRUE(json.is_object());
  ASSERT_TRUE(json.at("endpoints").is_array());
  ASSERT_TRUE(json.at("pubkey").is_string());

  // The raw JSON was checked for its types above; this reads the same settings through the typed
  // accessor.
  auto settings = c.updater_settings();
  ASSERT_TRUE(settings.has_value()) << settings.error().message;
  ASSERT_EQ(settings->endpoints.size(), 1U);
  const std::string& endpoint = settings->endpoints.front();
  // https://<host>/<account>/<repository>/releases/latest/download/latest.json, no placeholders.
  EXPECT_TRUE(std::regex_match(
      endpoint,
      std::regex(
          R"(https://[a-z0-9.-]+/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+/releases/latest/download/latest\.json)")))
      << endpoint;
  EXPECT_EQ(endpoint.find('{'), std::string::npos);

  // A minisign public key file: a comment line, then Base64 of "Ed" + key id (8) + key (32).
  EXPECT_EQ(settings->pubkey.size(), 152U);
  const auto file = decode_base64(settings->pubkey);
  ASSERT_TRUE(file.has_value()) << "pubkey is not Base64";
  EXPECT_TRUE(file->starts_with("untrusted comment: ")) << *file;
  const auto newline = file->find('\n');
  // Without this stop, npos + 1 would wrap to 0 and the comment line would be taken for the key.
  ASSERT_NE(newline, std::string::npos);
  std::string key_line = file->substr(newline + 1);
  // The final newline is optional in the file and is not part of the Base64 text.
  if (key_line.ends_with('\n')) key_line.pop_back();
  const auto key = decode_base64(key_line);
  ASSERT_TRUE(key.has_value()) << key_line;
  EXPECT_EQ(key->size(), 42U);
  EXPECT_TRUE(key->starts_with("Ed"));
}

TEST(ConfigValues, DefaultIconIsTheDecodedFirstPng) {
  const AppConfig& c = config();
  ASSERT_TRUE(c.default_icon.has_value());
  const auto& icon = *c.default_icon;
  EXPECT_EQ(icon.width, 32U);
  EXPECT_EQ(icon.height, 32U);
  // 32 x 32 pixels at four bytes each make 4096; the next check rules out an all-zero buffer.
  ASSERT_EQ(icon.rgba.size(), 4096U);
  EXPECT_TRUE(std::any_of(icon.rgba.begin(), icon.rgba.end(), [](auto b) { return b != 0; }));

  // The compiled-in pixels are exactly the file's, so a stale or wrongly decoded icon shows here.
  png_image image{};
  // libpng requires the version to be set before reading starts.
  image.version = PNG_IMAGE_VERSION;
  const std::string path = std::string(CORVANTA_SOURCE_DIR) + "/" + c.icons.front();
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
  // The format has to be set between the begin and finish calls: PNG_IMAGE_SIZE depends on it, and
  // with RGBA it counts four bytes per pixel, the layout of icon.rgba.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> expected(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, so the buffers can be compared whole.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, expected.data(), 0, nullptr)) << image.message;
  EXPECT_EQ(icon.rgba, expected);
}

}  // namespace
}  // namespace corvanta
