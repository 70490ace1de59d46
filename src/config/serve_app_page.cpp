#include "config/serve_app_page.h"
namespace corvanta {
// TEMPORARY stub.
platform::SchemeResponse serve_app_page(std::string_view, std::string_view origin) {
  return {500, {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(origin)}}, "asset not found: stub"};
}
}
