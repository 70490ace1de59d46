#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/clean_spawn.h"
#include "base/unique_fd.h"
#include "platform/privileged_runner.h"

namespace corvanta {

namespace {

// The program that asks for the administrator's password and starts the privileged step.
constexpr std::string_view kPkexecPath = "/usr/bin/pkexec";

// Writes everything unless the reader went away (the user cancelled before the step started).
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A socket rather than a pipe: MSG_NOSIGNAL spares the caller SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The step's report: a few short lines, read until it closes its end.
std::string receive_report(int fd) {
  constexpr std::size_t kMaxReport = 64 * 1024;
  std::string report;
  char chunk[4096];
  while (report.size() < kMaxReport) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(chunk, static_cast<std::size_t>(n));
  }
  return report;
}

class LaunchingRunner final : public PrivilegedRunner {
 public:
  explicit LaunchingRunner(std::vector<std::string> launcher) : m_launcher(std::move(launcher)) {}

  Result<PrivilegedInstallOutcome> install_update(const std::filesystem::path& executable,
                                                  std::string_view signature,
                                                  std::string_view archive,
                                                  Downgrades downgrades) override {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return std::unexpected(errno_error(errno));
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);

    std::vector<std::string> argv = m_launcher;
    for (auto& argument : privileged_install_arguments(executable, downgrades))
      argv.push_back(std::move(argument));
    // One socket for both directions: the step reads everything first and writes its report
    // after, so neither side waits on the other.
    auto started = spawn_clean(argv, theirs.get(), theirs.get());
    if (!started) return std::unexpected(started.error());
    theirs.reset();

    // The step reads one line of signature text, then the archive to its end.
    bool sent = send_all(ours.get(), signature) && send_all(ours.get(), "\n") &&
                send_all(ours.get(), archive);
    ::shutdown(ours.get(), SHUT_WR);
    const std::string report = receive_report(ours.get());
    auto status = wait_for_exit(*started);
    if (!status) return std::unexpected(status.error());
    // pkexec: 126 the user dismissed the prompt, 127 not authorised; the step: 1 it failed.
    if (*status != 0)
      return fail(Error::Kind::PermissionDenied,
                  fmt::format("the privileged install ended with status {}", *status));
    if (!sent) return fail(Error::Kind::Io, "the privileged install did not read the update");
    PrivilegedInstallOutcome outcome;
    for (std::size_t start = 0, end; (end = report.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string_view line = std::string_view(report).substr(start, end - start);
      if (line.starts_with(kLeftBehindLine))
        outcome.left_behind = std::filesystem::path(line.substr(kLeftBehindLine.size()));
    }
    return outcome;
  }

 private:
  std::vector<std::string> m_launcher;
};

}  // namespace

std::unique_ptr<PrivilegedRunner> make_system_privileged_runner() {
  return make_privileged_runner({std::string(kPkexecPath)});
}

std::unique_ptr<PrivilegedRunner> make_privileged_runner(std::vector<std::string> launcher) {
  return std::make_unique<LaunchingRunner>(std::move(launcher));
}

}  // namespace corvanta
