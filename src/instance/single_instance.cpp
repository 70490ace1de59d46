#include "instance/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/tray.h"
#include "handoff/instance_client.h"
#include "handoff/launch_message.h"
#include "system/system.h"

namespace corvanta {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTakeoverRetryPause = std::chrono::milliseconds(10);
// After a failed accept (for example no descriptors left) the loop pauses instead of spinning.
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(100);

Error os_error(Error::Kind kind, int error_number) {
  return Error{kind, errno_text(error_number)};
}

// Reads one message to its end within the cap and the time limit. The wake descriptor ends
// the wait early when the listener is stopped.
Result<std::string> read_launch_message(int fd, int wake_fd) {
  std::string bytes;
  const auto deadline = Clock::now() + kLaunchMessageTimeLimit;
  char chunk[16384];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return fail(Error::Kind::Io, fmt::format("no complete launch message within {} s",
                                               kLaunchMessageTimeLimit.count()));
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(Error::Kind::Io, errno));
    }
    if (fds[1].revents != 0) return fail(Error::Kind::Other, "the listener was stopped");
    if (ready == 0) continue;

    // One byte beyond the cap is enough to know the message is too large.
    const std::size_t room = kLaunchMessageLimit + 1 - bytes.size();
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, room));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(os_error(Error::Kind::Io, errno));
    }
    if (n == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > kLaunchMessageLimit) {
      return fail(Error::Kind::InvalidInput,
                  fmt::format("the launch message exceeds {} bytes", kLaunchMessageLimit));
    }
  }
}

Result<LaunchMessage> receive_launch_message(int fd, int wake_fd) {
  // Another user on the machine can reach the socket in /tmp; only our own launches count.
  auto uid = socket_peer_uid(fd);
  if (!uid) return std::unexpected(uid.error());
  if (*uid != ::geteuid()) {
    return fail(Error::Kind::PermissionDenied,
                fmt::format("connection from another user (uid {}) refused", *uid));
  }
  auto bytes = read_launch_message(fd, wake_fd);
  if (!bytes) return std::unexpected(bytes.error());
  return decode_launch_message(*bytes);
}

}  // namespace

std::string instance_lock_path(std::string_view socket_path) {
  return instance_lock_path(socket_path, std::getenv("XDG_RUNTIME_DIR"), ::geteuid());
}

InstanceListener::InstanceListener(UniqueFd listen_fd, UniqueFd wake_read, UniqueFd wake_write)
    : m_listen_fd(std::move(listen_fd)),
      m_wake_read(std::move(wake_read)),
      m_wake_write(std::move(wake_write)) {}

void InstanceListener::request_stop() {
  const char byte = 1;
  while (::write(m_wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

void InstanceListener::stop() {
  request_stop();
  // A loop that never started (its task was dropped with the runtime) has nothing to end; one
  // that starts later finds the wake byte and returns at once.
  MutexLock lock(m_mutex);
  while (!m_ended && m_started) lock.wait(m_ended_cv);
}

bool InstanceListener::stopping() const {
  pollfd wake{m_wake_read.get(), POLLIN, 0};
  return ::poll(&wake, 1, 0) > 0;
}

void InstanceListener::serve(AppShell& app, const SecondLaunchCallback& callback) {
  struct EndSignal {
    InstanceListener& listener;
    ~EndSignal() {
      // Launches still queued on the socket are refused rather than left unanswered.
      listener.m_listen_fd.reset();
      MutexLock lock(listener.m_mutex);
      listener.m_ended = true;
      listener.m_ended_cv.notify_all();
    }
  } end_signal{*this};
  {
    MutexLock lock(m_mutex);
    m_started = true;
  }

  for (;;) {
    pollfd fds[2] = {{m_listen_fd.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      app.diagnostics().debug("single_instance failed to be notified: {}", errno_text(errno));
      std::this_thread::sleep_for(kAcceptFailurePause);
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;

    UniqueFd connection(system::accept_connection(m_listen_fd.get()));
    if (!connection) {
      const int error_number = errno;
      if (error_number == EINTR) continue;
      app.diagnostics().debug("single_instance failed to be notified: {}",
                              errno_text(error_number));
      if (error_number != ECONNABORTED) std::this_thread::sleep_for(kAcceptFailurePause);
      continue;
    }

    auto message = receive_launch_message(connection.get(), m_wake_read.get());
    if (!message) {
      if (stopping()) return;
      app.diagnostics().debug("single_instance failed to be notified: {}", message.error().message);
      continue;
    }
    callback(app, std::move(message->args), std::move(message->cwd),
             std::move(message->activation));
  }
}

std::shared_ptr<InstanceListener> serve_second_launches(const std::string& path, AppShell& app,
                                                        SecondLaunchCallback callback) {
  auto listen_fd = [&]() -> Result<UniqueFd> {
    auto address = unix_socket_address(path);
    if (!address) return std::unexpected(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(errno_error(errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
      return std::unexpected(errno_error(errno));
    }
    return fd;
  }();
  if (!listen_fd) {
    app.diagnostics().error(
        "single_instance failed to listen to other processes - launching normally: {}",
        listen_fd.error().message);
    return nullptr;
  }

  auto wake = system::make_pipe();
  if (!wake) {
    app.diagnostics().error(
        "single_instance failed to listen to other processes - launching normally: {}",
        errno_text(wake.error()));
    // The socket was bound by us and nobody will answer on it.
    remove_instance_socket(path);
    return nullptr;
  }

  auto listener = std::make_shared<InstanceListener>(std::move(*listen_fd), UniqueFd((*wake)[0]),
                                                     UniqueFd((*wake)[1]));
  app.spawn_task(
      [listener, &app, callback = std::move(callback)] { listener->serve(app, callback); });
  return listener;
}

Result<void> remove_stale_instance_socket(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_error(errno));
  }
  // /tmp is shared by all users: anything but our own socket is left where it is.
  if (!S_ISSOCK(status.st_mode) || status.st_uid != ::geteuid()) {
    return fail(Error::Kind::PermissionDenied,
                fmt::format("{} is not a socket of this user; left in place", path));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(errno));
  return {};
}

void remove_instance_socket(const std::string& path) {
  (void)remove_stale_instance_socket(path);
}

Result<std::optional<UniqueFd>> try_instance_lock(const std::string& lock_path) {
  // O_NOFOLLOW: a link planted in /tmp must not make us create or lock another file.
  UniqueFd fd(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    const int error_number = errno;
    return fail(Error::Kind::PermissionDenied, fmt::format("cannot open the lock file {}: {}",
                                                           lock_path, errno_text(error_number)));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return fail(Error::Kind::PermissionDenied,
                fmt::format("the lock file {} is not a regular file of this user", lock_path));
  }
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<UniqueFd>(std::move(fd));
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    if (errno != EINTR) return std::unexpected(errno_error(errno));
  }
}

void on_second_launch(AppShell& app, std::vector<std::string> args, std::string cwd,
                      LaunchActivation activation) {
  // The hand-off only brings the window forward; what the second launch was given is unused.
  (void)args;
  (void)cwd;
  show_main_window(
      app, Unminimize::Yes,
      {.token = std::move(activation.token), .startup_id = std::move(activation.startup_id)});
}

InstanceDecision decide_instance_role(const InstanceSocketPaths& paths,
                                      const std::string& lock_path, std::string_view message,
                                      AppShell& app, SecondLaunchCallback callback) {
  using Role = InstanceDecision::Role;
  const auto unattached = [&](const Error& error) {
    app.diagnostics().debug("single_instance failed to notify - launching normally: {}",
                            error.message);
    return InstanceDecision{.role = Role::Unattached};
  };

  const auto give_up_at = Clock::now() + kTakeoverWait;
  for (;;) {
    auto sent = send_to_running_copy(paths, message);
    if (sent) return InstanceDecision{.role = Role::HandedOff};
    if (sent.error().kind != Error::Kind::NotFound &&
        sent.error().kind != Error::Kind::ConnectionRefused) {
      return unattached(sent.error());
    }

    // Nobody answers. Connect, remove and bind are not atomic, so the copy that takes over is
    // the one holding the lock; the listener keeps it until its process ends.
    auto lock = try_instance_lock(lock_path);
    if (!lock && lock.error().kind == Error::Kind::PermissionDenied) {
      // Without a runtime folder the lock sits in the shared /tmp, where another user may make
      // the file first. The lock only orders launches started at the same moment: this one
      // takes over without it (of two such launches the second then fails to bind and runs
      // unattached) rather than leaving every later launch without a copy to hand off to.
      app.diagnostics().debug("single_instance takes over without the lock: {}",
                              lock.error().message);
      lock = std::optional<UniqueFd>(UniqueFd());
    }
    if (!lock) return unattached(lock.error());
    if (!*lock) {
      // Another copy is between taking the lock and listening, or is ending: ask again soon.
      if (Clock::now() >= give_up_at) {
        return unattached(
            Error{Error::Kind::Other, fmt::format("another copy holds {} but does not answer at {}",
                                                  lock_path, paths.fixed)});
      }
      std::this_thread::sleep_for(kTakeoverRetryPause);
      continue;
    }

    // The fixed path stays the first choice; what another user put there only moves this user's
    // copies to their own folder.
    std::string path = paths.fixed;
    if (!is_free_or_own_socket(paths.fixed)) {
      if (auto prepared = prepare_own_socket_folder(paths.own); !prepared)
        return unattached(prepared.error());
      path = paths.own;
    }
    if (auto removed = remove_stale_instance_socket(path); !removed)
      return unattached(removed.error());
    auto listener = serve_second_launches(path, app, std::move(callback));
    if (!listener) return InstanceDecision{.role = Role::Unattached};
    return InstanceDecision{.role = Role::Listening,
                            .path = std::move(path),
                            .lock = std::move(**lock),
                            .listener = std::move(listener)};
  }
}

SingleInstanceService::~SingleInstanceService() {
  if (m_decision.listener) m_decision.listener->stop();
}

Result<void> SingleInstanceService::initialize(AppShell& app) {
  m_paths = instance_socket_paths(app.config().identifier);
  m_lock_path = instance_lock_path(m_paths->fixed);
  const auto message = encode_launch_message(current_working_directory(), app.arguments(),
                                             launch_activation_from_environment());
  m_decision = decide_instance_role(*m_paths, m_lock_path, message, app, on_second_launch);
  // The running copy has the message: this launch is over.
  if (m_decision.role == InstanceDecision::Role::HandedOff) m_end_launch();
  return {};
}

void SingleInstanceService::on_event(AppShell&, const ShellEvent& event) {
  if (!m_paths) return;
  if (event.kind == ShellEvent::Kind::ExitRequested &&
      m_decision.role == InstanceDecision::Role::Listening) {
    // The socket goes first, so no new launch connects; then the lock, so a launch that finds
    // no socket can take over while this copy waits for its server.
    remove_instance_socket(m_decision.path);
    m_decision.listener->request_stop();
    m_decision.lock.reset();
    m_decision.role = InstanceDecision::Role::Unattached;
    return;
  }
  if (event.kind != ShellEvent::Kind::Exit) return;
  if (m_decision.role != InstanceDecision::Role::Listening) {
    // A copy without a listener must not remove the socket of a live copy; if it can take the
    // lock, no copy listens and a leftover socket may go (only this user's sockets are removed).
    auto lock = try_instance_lock(m_lock_path);
    if (!lock || !*lock) return;
    remove_instance_socket(m_paths->fixed);
    remove_instance_socket(m_paths->own);
    return;
  }
  remove_instance_socket(m_decision.path);
}

}  // namespace corvanta
