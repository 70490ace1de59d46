#pragma once

#include <string_view>

#include "config/asset_table.h"
#include "platform/platform.h"

namespace corvanta {

// Answers one request for the app origin from the embedded page table. `origin` is the
// requesting window's origin, echoed in Access-Control-Allow-Origin. Pure; any thread.
platform::SchemeResponse serve_app_page(std::string_view url, std::string_view origin);

// The same over another table (tests serve their own pages through it).
platform::SchemeResponse serve_app_page(const AssetTable& assets, std::string_view url,
                                        std::string_view origin);

}  // namespace corvanta
