#include "platform/gtk/graphics_driver.h"

#include <cstdlib>
#include <system_error>

namespace corvanta::platform::gtk {

void avoid_blank_web_views(const std::filesystem::path& driver_file) {
  std::error_code error;
  if (!std::filesystem::exists(driver_file, error)) return;
  // Without overwriting: a value the user chose, even an empty one, wins.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace corvanta::platform::gtk
