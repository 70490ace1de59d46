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

}  // namespace corvanta
