#include "platform/gtk/app_identity.h"

#include <gtk/gtk.h>

namespace corvanta::platform::gtk {

namespace {
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256, 512};
// Nothing shows a larger one: the window list takes up to 256 pixels, the tray up to 128. A larger
// icon is read only when the bundle has no smaller one; decoding the 512-pixel one took longer
// than all the others together, on the way to the first page.
constexpr int kLargestShown = 256;
}  // namespace

std::vector<GObjectPtr<GdkPixbuf>> load_app_icons(const std::string& id,
                                                  const std::filesystem::path& folder) {
  std::vector<GObjectPtr<GdkPixbuf>> icons;
  if (id.empty() || folder.empty()) return icons;
  for (int size : kIconSizes) {
    if (size > kLargestShown && !icons.empty()) break;
    const auto path = folder / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) /
                      "apps" / (id + ".png");
    auto icon = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
    if (icon) icons.push_back(std::move(icon));
  }
  return icons;
}

void set_default_window_icons(const std::vector<GObjectPtr<GdkPixbuf>>& icons) {
  // X11 carries every size in one window property, which GDK keeps below 256 Ki values: a
  // 512-pixel icon alone would fill it, so it is left to the desktop entry's icon.
  constexpr int kLargestWindowIcon = 256;
  GList* list = nullptr;
  for (const auto& icon : icons)
    if (gdk_pixbuf_get_width(icon.get()) <= kLargestWindowIcon)
      list = g_list_append(list, icon.get());
  if (!list) return;
  gtk_window_set_default_icon_list(list);
  g_list_free(list);
}

GObjectPtr<WebKitWebContext> create_web_context() {
  GFreePtr<gchar> data(g_build_filename(g_get_user_data_dir(), "corvanta", nullptr));
  GFreePtr<gchar> cache(g_build_filename(g_get_user_cache_dir(), "corvanta", nullptr));
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.get(), "base-cache-directory", cache.get(), nullptr));
  return GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
}

}  // namespace corvanta::platform::gtk
