#include "handoff/instance_client.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/process_arguments.h"
#include "base/unique_fd.h"
#include "handoff/launch_message.h"
#include "system/system.h"

namespace corvanta {

namespace {

// Matches the sender's buffered writer: the message leaves in pieces of at most this size.
constexpr std::size_t kWriteChunk = 8192;
// A listener that stops reading (stopped by a debugger, swapped out) must not hang a launch.
constexpr int kSendTimeoutSeconds = 10;

Error os_error(Error::Kind kind, int error_number) {
  return Error{kind, errno_text(error_number)};
}

}  // namespace

Result<sockaddr_un> unix_socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return fail(Error::Kind::InvalidInput, fmt::format("socket path too long: {}", path));
  }
  std::copy(path.begin(), path.end(), address.sun_path);
  return address;
}

Result<uid_t> socket_peer_uid(int fd) {
  auto uid = system::peer_uid(fd);
  if (!uid) return std::unexpected(os_error(Error::Kind::Io, uid.error()));
  return *uid;
}

std::optional<std::string> current_working_directory() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> send_launch_message(const std::string& path, std::string_view message) {
  auto address = unix_socket_address(path);
  if (!address) return std::unexpected(address.error());
  // connect() follows a link planted at the fixed path in /tmp; only our own socket is tried.
  // In the sticky /tmp nobody else can replace it between this check and the connect.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) {
    return fail(Error::Kind::PermissionDenied,
                fmt::format("{} is not a socket of this user", path));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error(Error::Kind::Io, errno));
  const timeval send_timeout{.tv_sec = kSendTimeoutSeconds, .tv_usec = 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // errno_error keeps NotFound and ConnectionRefused, the two kinds that mean "nobody here".
    return std::unexpected(errno_error(errno));
  }

  // A listener of another user is not ours to hand launches to.
  auto uid = socket_peer_uid(fd.get());
  if (!uid) return std::unexpected(uid.error());
  if (*uid != ::geteuid()) {
    return fail(Error::Kind::PermissionDenied,
                fmt::format("the copy listening at {} runs as another user (uid {})", path, *uid));
  }

  while (!message.empty()) {
    const std::size_t piece = std::min(message.size(), kWriteChunk);
    const ssize_t n = ::send(fd.get(), message.data(), piece, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A write error after connecting never means "nobody listens".
      return std::unexpected(os_error(Error::Kind::Io, errno));
    }
    message.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string own_instance_socket_path(std::string_view fixed_path, const char* runtime_dir,
                                     unsigned uid) {
  const auto slash = fixed_path.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? fixed_path : fixed_path.substr(slash + 1);
  const std::string_view runtime = runtime_dir ? runtime_dir : "";
  if (runtime.starts_with('/')) {
    std::string path(runtime);
    if (!path.ends_with('/')) path += '/';
    return path.append(name);
  }
  std::string stem(name);
  if (stem.ends_with(".sock")) stem.resize(stem.size() - 5);
  return fmt::format("/tmp/{}.{}/{}", stem, uid, name);
}

InstanceSocketPaths instance_socket_paths(std::string_view identifier) {
  std::string fixed = instance_socket_path(identifier);
  std::string own = own_instance_socket_path(fixed, std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
  return {std::move(fixed), std::move(own)};
}

bool is_free_or_own_socket(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;
  return S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid();
}

Result<void> check_own_socket_folder(const std::string& own_path) {
  const std::string folder = std::filesystem::path(own_path).parent_path().string();
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
    return fail(Error::Kind::PermissionDenied,
                fmt::format("{} is not a private folder of this user (owner uid {}, mode {:o})",
                            folder, status.st_uid, status.st_mode & 07777));
  return {};
}

Result<void> prepare_own_socket_folder(const std::string& own_path) {
  const std::string folder = std::filesystem::path(own_path).parent_path().string();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_error(errno));
  return check_own_socket_folder(own_path);
}

Result<void> send_to_running_copy(const InstanceSocketPaths& paths, std::string_view message) {
  auto sent = send_launch_message(paths.fixed, message);
  if (sent) return sent;
  const auto kind = sent.error().kind;
  // A write error after connecting, or the like: something is there that cannot be used.
  if (kind != Error::Kind::NotFound && kind != Error::Kind::ConnectionRefused &&
      kind != Error::Kind::PermissionDenied)
    return sent;
  // The own path counts only in a private folder of this user: no copy of ours listens in a
  // folder another user made (in /tmp, without a runtime folder, anyone may make it first). With
  // the fixed path free, such a folder is not needed and the launch takes the fixed path;
  // with the fixed path taken too, nothing is left to listen at. A missing folder holds nobody.
  if (auto folder = check_own_socket_folder(paths.own); !folder)
    return kind == Error::Kind::PermissionDenied ? folder : sent;
  // Nobody at the fixed path, or someone else's: the copy may listen at the user's own path.
  auto own = send_launch_message(paths.own, message);
  if (own) return own;
  const auto own_kind = own.error().kind;
  if (own_kind != Error::Kind::NotFound && own_kind != Error::Kind::ConnectionRefused) return own;
  return kind == Error::Kind::PermissionDenied ? own : sent;
}

Result<void> notify_running_instance(const std::string& path) {
  const auto cwd = current_working_directory();
  const auto args = current_process_arguments();
  return send_launch_message(path, encode_launch_message(cwd, args));
}

}  // namespace corvanta
