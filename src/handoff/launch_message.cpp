/*
 * Turns a launch into bytes and back, and derives the socket and lock paths. The encoder puts an
 * activation, if there is one, behind the arguments; the decoder checks the whole message as
 * UTF-8, splits it at zero bytes and then tries the last piece as an activation. Both directions
 * share the constants below, so changing one breaks the exchange with a running copy built before
 * the change.
 */
#include "handoff/launch_message.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/utf8.h"

namespace corvanta {

namespace {

// The explicit length matters: made from the bare literal, the view would stop at the first zero
// byte and be empty.
constexpr std::string_view kSeparator{"\0\0", 2};
constexpr std::string_view kMark = "\xEF\xB7\x90";  // U+FDD0
constexpr std::string_view kActivationPiece =
    "\xEF\xB7\x90"
    "corvanta-activation";
constexpr std::string_view kTokenName = "XDG_ACTIVATION_TOKEN=";
constexpr std::string_view kStartupIdName = "DESKTOP_STARTUP_ID=";

// A mark inside a value would start a new field in parse_activation, and a zero byte would split
// the piece in decoding, so such a value is refused whole.
bool fits_in_piece(std::string_view value) {
  return !value.empty() && !first_invalid_utf8(value) &&
         value.find(kMark) == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

std::optional<LaunchActivation> parse_activation(std::string_view piece) {
  if (!piece.starts_with(kActivationPiece)) return std::nullopt;
  piece.remove_prefix(kActivationPiece.size());
  LaunchActivation activation;
  while (!piece.empty()) {
    // Other text directly after the prefix means an ordinary argument that merely begins the same
    // way.
    if (!piece.starts_with(kMark)) return std::nullopt;
    piece.remove_prefix(kMark.size());
    const auto end = piece.find(kMark);
    // Without a further mark, end is npos and the field takes all that is left.
    const std::string_view field = piece.substr(0, end);
    piece.remove_prefix(field.size());
    if (field.starts_with(kTokenName)) {
      activation.token = std::string(field.substr(kTokenName.size()));
    } else if (field.starts_with(kStartupIdName)) {
      activation.startup_id = std::string(field.substr(kStartupIdName.size()));
    }
    // A field of a later kind is passed over.
  }
  // Anything else that looks like this stays an argument.
  if (activation.empty()) return std::nullopt;
  return activation;
}

}  // namespace

std::string instance_socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return "/tmp/" + name + "_si.sock";
}

// With uid 1000, "/tmp/a_si.sock" gives "/run/user/1000/a_si.lock" when the runtime folder is
// "/run/user/1000", and "/tmp/a_si.1000.lock" when that is null, empty or relative.
std::string instance_lock_path(std::string_view socket_path, const char* runtime_dir,
                               unsigned uid) {
  constexpr std::string_view kSocketSuffix = ".sock";
  if (socket_path.ends_with(kSocketSuffix)) socket_path.remove_suffix(kSocketSuffix.size());
  const std::string_view runtime = runtime_dir ? runtime_dir : "";
  if (runtime.starts_with('/')) {
    const auto slash = socket_path.rfind('/');
    const std::string_view stem =
        slash == std::string_view::npos ? socket_path : socket_path.substr(slash + 1);
    std::string path(runtime);
    if (!path.ends_with('/')) path += '/';
    return path.append(stem).append(".lock");
  }
  return std::string(socket_path) + "." + std::to_string(uid) + ".lock";
}

LaunchActivation launch_activation_from_environment() {
  const auto read = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  return {.token = read("XDG_ACTIVATION_TOKEN"), .startup_id = read("DESKTOP_STARTUP_ID")};
}

std::string encode_launch_message(std::optional<std::string_view> cwd,
                                  std::span<const std::string> args,
                                  const LaunchActivation& activation) {
  std::string message;
  // One bad byte would make the decoder reject the whole message, so such a directory is dropped;
  // the separator still follows and marks it as empty.
  if (cwd && !first_invalid_utf8(*cwd)) message.append(*cwd);
  message.append(kSeparator);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) message.push_back('\0');
    message.append(decode_utf8_lossy(args[i]));
  }
  std::string piece;
  for (const auto& [name, value] :
       {std::pair{kTokenName, std::string_view(activation.token)},
        std::pair{kStartupIdName, std::string_view(activation.startup_id)}}) {
    if (!fits_in_piece(value)) continue;
    piece.append(kMark).append(name).append(value);
  }
  if (!piece.empty()) {
    // Without arguments the piece follows the separator directly; a zero byte here would decode as
    // an extra empty argument.
    if (!args.empty()) message.push_back('\0');
    message.append(kActivationPiece).append(piece);
  }
  return message;
}

Result<LaunchMessage> decode_launch_message(std::string_view bytes) {
  if (auto invalid = first_invalid_utf8(bytes)) {
    return fail(Error::Kind::InvalidInput,
                "the launch message is not valid UTF-8 (invalid byte at offset " +
                    std::to_string(*invalid) + ")");
  }

  LaunchMessage message;
  std::string_view arg_part;
  if (auto pair = bytes.find(kSeparator); pair != std::string_view::npos) {
    message.cwd = std::string(bytes.substr(0, pair));
    arg_part = bytes.substr(pair + kSeparator.size());
  }
  for (;;) {
    const auto zero = arg_part.find('\0');
    // Appending before the end test leaves at least one element even for an empty part, which the
    // back() call below relies on.
    message.args.emplace_back(arg_part.substr(0, zero));
    if (zero == std::string_view::npos) break;
    arg_part.remove_prefix(zero + 1);
  }
  if (auto activation = parse_activation(message.args.back())) {
    message.activation = std::move(*activation);
    message.args.pop_back();
  }
  return message;
}

}  // namespace corvanta
