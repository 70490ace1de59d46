/*
 * Turns errno values into message text and Error values; EACCES and EPERM share one kind, and
 * numbers without a case of their own count as Io.
 */
#include "base/error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace corvanta {

std::string errno_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

Error errno_error(int error_number) {
  Error::Kind kind = Error::Kind::Io;
  switch (error_number) {
    case ENOENT: kind = Error::Kind::NotFound; break;
    case ECONNREFUSED: kind = Error::Kind::ConnectionRefused; break;
    case EACCES:
    case EPERM: kind = Error::Kind::PermissionDenied; break;
    default: break;
  }
  return Error{kind, errno_text(error_number)};
}

}  // namespace corvanta
