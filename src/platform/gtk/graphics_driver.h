#pragma once

#include <filesystem>

namespace corvanta::platform::gtk {

// Present while NVIDIA's proprietary driver is loaded.
inline constexpr const char* kNvidiaDriverFile = "/proc/driver/nvidia/version";

// On NVIDIA's proprietary driver, WebKit's DMA-BUF renderer often leaves the web view blank, so
// it is turned off there (WEBKIT_DISABLE_DMABUF_RENDERER=1) unless the user has set that
// variable already, to any value. `driver_file` is where the driver shows itself. Call before
// WebKit starts and before the process has other threads: it changes the environment.
void avoid_blank_web_views(const std::filesystem::path& driver_file = kNvidiaDriverFile);

}  // namespace corvanta::platform::gtk
