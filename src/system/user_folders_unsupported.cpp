#include "system/system.h"

// A system whose folder layout is not known yet: the home folder only, so nothing is written
// anywhere a user would not expect it.
namespace corvanta::system {

std::optional<std::filesystem::path> user_folder(UserFolder folder,
                                                 const EnvironmentReader& environment) {
  if (folder == UserFolder::Home) return home_folder(environment);
  return std::nullopt;
}

}  // namespace corvanta::system
