#pragma once

#include <expected>
#include <string>
#include <utility>

namespace corvanta {

// Failures travel as values. `message` is the text a user, a page or a diagnostic record shows,
// so it must already be in its final wording.
struct Error {
  enum class Kind {
    Io,
    NotFound,
    ConnectionRefused,
    PermissionDenied,
    InvalidInput,
    Unsupported,
    LoopEnded,
    Other,
  };

  Kind kind = Kind::Other;
  std::string message;

  static Error io(std::string text) { return {Kind::Io, std::move(text)}; }
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error::Kind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}
inline std::unexpected<Error> fail(std::string text) {
  return fail(Error::Kind::Other, std::move(text));
}

// The operating system's description of an errno value, as the dialogs show it.
std::string errno_text(int error_number);
Error errno_error(int error_number);

}  // namespace corvanta
