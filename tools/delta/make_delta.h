#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace corvanta::delta_tool {

struct MadeDelta {
  std::string from;
  std::string to;
  std::uint64_t size = 0;
};

// Writes to `out` the delta that turns the bundle of the archive `old_archive` into that of
// `new_archive`. Nothing is written when it fails: an archive that cannot be read or holds no
// bundle marker, archives of two applications, or an old version that is not older than the
// new one. The error's text is one line naming the archive and the reason.
Result<MadeDelta> make_delta(const std::string& old_archive, const std::string& new_archive,
                             const std::string& out, int level);

}  // namespace corvanta::delta_tool
