#pragma once

#include <string_view>

namespace corvanta::platform::gtk::extension {

// The script that defines a frame's port (page_port.js), embedded at build time.
std::string_view page_port_script() noexcept;

}  // namespace corvanta::platform::gtk::extension
