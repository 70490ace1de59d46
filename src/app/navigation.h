#pragma once

#include <string_view>

namespace corvanta {

// Whether the main window itself may show `url`: only pages of the shell's own origin and of the
// server's. Everything else belongs in the user's browser.
bool stays_in_app(std::string_view url);

// Whether `url` may be handed to the desktop to open: web pages and mail addresses only. Other
// schemes (file:, custom handlers) would let a page start local programs or open local files.
bool opens_in_browser(std::string_view url);

}  // namespace corvanta
