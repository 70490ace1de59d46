#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanta {

// "/tmp/" + the identifier with every "." and "-" replaced by "_" + "_si.sock". Pure.
std::string instance_socket_path(std::string_view identifier);

// The take-over lock for a socket path. It must be this user's alone: a lock file in the
// shared /tmp, once made by one account, could not be taken by any other. In `runtime_dir`
// (the user's private runtime folder, when set and absolute) "..._si.sock" becomes
// "..._si.lock"; otherwise it sits beside the socket with the user id in its name,
// "..._si.<uid>.lock". Pure.
std::string instance_lock_path(std::string_view socket_path, const char* runtime_dir, unsigned uid);

// What the desktop gave a launch for bringing the application's window forward.
struct LaunchActivation {
  std::string token;       // XDG_ACTIVATION_TOKEN (Wayland)
  std::string startup_id;  // DESKTOP_STARTUP_ID (X11 startup notification; some Wayland launchers)

  bool empty() const { return token.empty() && startup_id.empty(); }
  friend bool operator==(const LaunchActivation&, const LaunchActivation&) = default;
};

// This process's own, from its environment.
LaunchActivation launch_activation_from_environment();

// What a second launch hands to the running copy.
struct LaunchMessage {
  std::string cwd;
  std::vector<std::string> args;
  LaunchActivation activation;

  friend bool operator==(const LaunchMessage&, const LaunchMessage&) = default;
};

// The working directory's bytes (empty when unknown or not UTF-8), two zero bytes, then the
// arguments joined by single zero bytes. Arguments that are not UTF-8 are converted lossily.
//
// An activation travels as one more piece after the arguments, so a copy that predates it reads
// an ordinary launch with one extra argument, which it does not use: U+FDD0 (a noncharacter,
// reserved for a program's internal use) and "corvanta-activation", then for each value that is
// set, U+FDD0 and "XDG_ACTIVATION_TOKEN=" or "DESKTOP_STARTUP_ID=" and the value. A value that
// is not UTF-8 or holds U+FDD0 is left out. Without an activation the bytes are exactly those
// of the plain message.
std::string encode_launch_message(std::optional<std::string_view> cwd,
                                  std::span<const std::string> args,
                                  const LaunchActivation& activation = {});

// Splits at the first pair of zero bytes into working directory and argument part (no pair:
// both empty), then the argument part at every zero byte, keeping empty pieces. A last piece
// that is an activation as above is taken off the arguments and read. Fails with InvalidInput
// when the bytes are not UTF-8.
Result<LaunchMessage> decode_launch_message(std::string_view bytes);

}  // namespace corvanta
