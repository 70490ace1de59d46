/*
 * Checks the configuration in order (version, development address, window labels) and returns the
 * first failure, so a later problem shows only once the earlier one is fixed.
 */
#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/semantic_version.h"
#include "base/url.h"
#include "config/app_config.h"
#include "config/wildcard_pattern.h"

namespace corvanta {

Result<void> validate_app_config(const AppConfig& config) {
  if (!parse_semantic_version(config.version))
    return fail(Error::Kind::InvalidInput,
                fmt::format("invalid semantic version \"{}\"", config.version));
  if (!parse_absolute_url(config.dev_url))
    return fail(Error::Kind::InvalidInput,
                fmt::format("invalid development address \"{}\"", config.dev_url));
  // The permission table's window patterns name these labels.
  for (const WindowSettings& window : config.windows)
    if (auto checked = check_wildcard_pattern(window.label); !checked) return checked;
  // An empty window list passes, and so does an empty label, which gives the pattern check nothing
  // to scan.
  return {};
}

}  // namespace corvanta
