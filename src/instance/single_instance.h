#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_shell.h"
#include "base/error.h"
#include "base/process_arguments.h"
#include "base/thread_safety.h"
#include "base/unique_fd.h"
#include "handoff/instance_client.h"
#include "handoff/launch_message.h"

namespace corvanta {

// Called in the running copy once per received launch message, on the listener's thread, with
// what the desktop gave the launch for bringing the window forward.
using SecondLaunchCallback = std::function<void(AppShell& app, std::vector<std::string> args,
                                                std::string cwd, LaunchActivation activation)>;

// One message is read with this size cap and time limit, so a silent or flooding client cannot
// hold up the launches queued behind it.
inline constexpr std::size_t kLaunchMessageLimit = 1024 * 1024;
inline constexpr std::chrono::seconds kLaunchMessageTimeLimit{5};

// How long a launch waits for another copy that holds the take-over lock to start answering.
inline constexpr std::chrono::seconds kTakeoverWait{5};

// The take-over lock for `socket_path` of this process's user (XDG_RUNTIME_DIR, effective uid).
std::string instance_lock_path(std::string_view socket_path);

// The accept loop of the running copy. It runs on one task of the shared runtime for the rest
// of the process; the product never stops it, stop() exists for tests.
class InstanceListener {
 public:
  InstanceListener(UniqueFd listen_fd, UniqueFd wake_read, UniqueFd wake_write);
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // Accepts and serves connections one at a time until stop(). Blocks its thread.
  void serve(AppShell& app, const SecondLaunchCallback& callback);
  // Wakes the loop and waits until it has returned. Not from the callback.
  void stop();
  // Wakes the loop without waiting; it closes the listening socket as it returns, so
  // connections still queued there are refused. Safe from any thread.
  void request_stop();

 private:
  bool stopping() const;

  Mutex m_mutex;
  std::condition_variable m_ended_cv;
  bool m_started GUARDED_BY(m_mutex) = false;
  bool m_ended GUARDED_BY(m_mutex) = false;
  UniqueFd m_listen_fd;
  UniqueFd m_wake_read;
  UniqueFd m_wake_write;
};

// Binds a listening socket at `path` and starts the accept loop. On a bind failure it records
// the error diagnostic and returns null; the start-up goes on without hand-off.
std::shared_ptr<InstanceListener> serve_second_launches(const std::string& path, AppShell& app,
                                                        SecondLaunchCallback callback);

// Deletes a socket of this user at `path`; fails, leaving the file alone, when something else
// is there (another user's socket, a regular file, a link). A missing file is success.
Result<void> remove_stale_instance_socket(const std::string& path);

// remove_stale_instance_socket with every error ignored.
void remove_instance_socket(const std::string& path);

// Opens the lock file (created if missing) and tries to take an exclusive lock without
// waiting. Holds the descriptor on success; nullopt when another process holds the lock.
Result<std::optional<UniqueFd>> try_instance_lock(const std::string& lock_path);

// The shell's callback: brings the main window forward, restoring it if minimized, with the
// launch's activation, so the desktop lets it come forward and ends that launch's feedback.
void on_second_launch(AppShell& app, std::vector<std::string> args, std::string cwd,
                      LaunchActivation activation);

struct InstanceDecision {
  enum class Role { HandedOff, Listening, Unattached };
  Role role = Role::Unattached;
  std::string path;  // where this copy listens

  UniqueFd lock;  // held for the whole run while listening
  std::shared_ptr<InstanceListener> listener;
};

// The start-up decision: hand `message` to a running copy, or take the lock at `lock_path`,
// clear a stale socket and listen: at the fixed path, or at the user's own path when the fixed
// one holds anything but this user's socket. A launch that finds the lock held by another
// starting copy retries the hand-off until that copy answers (at most kTakeoverWait), so of many
// simultaneous launches exactly one listens and the others hand off.
InstanceDecision decide_instance_role(const InstanceSocketPaths& paths,
                                      const std::string& lock_path, std::string_view message,
                                      AppShell& app, SecondLaunchCallback callback);

// The first native service: ends a second launch with status 0 during the build and makes the
// first copy the listener. When the exit is requested it stops listening at once (socket
// removed, lock released), so a launch during the shutdown wait becomes the next copy instead
// of handing its window request to a copy that is going away. The final exit event removes a
// socket that no copy listens on.
class SingleInstanceService final : public Service {
 public:
  // `end_launch` ends a launch that handed its message over: the process goes before it has a
  // window, a tray or a server, and without any of the exit path.
  explicit SingleInstanceService(std::function<void()> end_launch)
      : m_end_launch(std::move(end_launch)) {}
  std::string_view name() const override { return "single-instance"; }
  // Stops the accept loop, so no task of the service outlives it.
  ~SingleInstanceService() override;
  Result<void> initialize(AppShell& app) override;
  void on_event(AppShell& app, const ShellEvent& event) override;

 private:
  std::function<void()> m_end_launch;
  std::optional<InstanceSocketPaths> m_paths;
  std::string m_lock_path;
  InstanceDecision m_decision;
};

}  // namespace corvanta
