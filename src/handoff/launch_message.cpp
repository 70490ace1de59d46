#include "handoff/launch_message.h"

#include <cstdint>

#include "base/utf8.h"

namespace corvanta {

namespace {

constexpr std::string_view kSeparator{"\0\0", 2};

}  // namespace

std::string instance_socket_path(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    if (c == '.' || c == '-') c = '_';
  }
  return "/tmp/" + name + "_si.sock";
}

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

std::string encode_launch_message(std::optional<std::string_view> cwd,
                                  std::span<const std::string> args) {
  std::string message;
  if (cwd && !first_invalid_utf8(*cwd)) message.append(*cwd);
  message.append(kSeparator);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) message.push_back('\0');
    message.append(decode_utf8_lossy(args[i]));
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
    message.args.emplace_back(arg_part.substr(0, zero));
    if (zero == std::string_view::npos) break;
    arg_part.remove_prefix(zero + 1);
  }
  return message;
}

}  // namespace corvanta
