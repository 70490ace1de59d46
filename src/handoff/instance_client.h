#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta {

// The sending side of the hand-off, with nothing of the application: the launcher links this
// alone, and the running copy's service builds on it.

// The address of the Unix-domain socket at `path`; fails when the path is empty or too long.
Result<sockaddr_un> unix_socket_address(const std::string& path);

// The user id of the process at the other end of the connected socket `fd`.
Result<uid_t> socket_peer_uid(int fd);

// This process's working directory, if it can be determined.
std::optional<std::string> current_working_directory();

// Checks that `path` is a socket of this user (not a link, not another user's), connects to
// the copy listening there, checks that it runs as this user, and sends `message`. Fails with
// NotFound or ConnectionRefused when nobody listens there; any other kind means something is
// there that cannot be used.
Result<void> send_launch_message(const std::string& path, std::string_view message);

// Sends this process's working directory and arguments to the copy listening at `path`.
Result<void> notify_running_instance(const std::string& path);

// Where this user's running copy listens. The fixed path in the shared /tmp comes first; when
// anything but this user's socket stands there (another user's socket or file, a link), every
// launch of this user uses `own` instead, a path in a folder nobody else may write to, so
// another user cannot switch the hand-off off by taking the fixed path.
struct InstanceSocketPaths {
  std::string fixed;
  std::string own;
};

// The user's own path for the socket whose fixed path is `fixed_path`: in `runtime_dir` (the
// user's private runtime folder) when it is set and absolute, else in a folder
// "/tmp/<name>.<uid>" that the launch makes with mode 0700. Pure.
std::string own_instance_socket_path(std::string_view fixed_path, const char* runtime_dir,
                                     unsigned uid);

// Both paths for this process's user (XDG_RUNTIME_DIR, effective uid).
InstanceSocketPaths instance_socket_paths(std::string_view identifier);

// Whether the running copy of this user would listen at `path`: nothing is there, or a socket of
// this user.
bool is_free_or_own_socket(const std::string& path);

// Whether the folder of `own_path` is a folder of this user that nobody else may enter (not a
// link, owned by the effective user, no group or other permissions). Fails with NotFound when it
// is missing and PermissionDenied, naming its owner and mode, when something else stands there.
Result<void> check_own_socket_folder(const std::string& own_path);

// Makes sure the folder of `own_path` exists as a folder of this user that nobody else may
// enter (made with mode 0700 when missing). Fails when something else stands there.
Result<void> prepare_own_socket_folder(const std::string& own_path);

// Sends `message` to this user's running copy: at the fixed path, or when that holds something
// that is not this user's, at the user's own path (asked only in a private folder of this user).
// Fails with NotFound or ConnectionRefused when no copy listens at either; any other kind means
// something is there that cannot be used.
Result<void> send_to_running_copy(const InstanceSocketPaths& paths, std::string_view message);

}  // namespace corvanta
