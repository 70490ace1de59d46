#pragma once

#include <string_view>

#include "platform/platform.h"

namespace corvanta {

// Answers one request for the app origin from the embedded page table. `origin` is the
// requesting window's origin, echoed in Access-Control-Allow-Origin. Pure; any thread.
platform::SchemeResponse serve_app_page(std::string_view url, std::string_view origin);

}  // namespace corvanta
