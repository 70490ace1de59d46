/*
 * Runs a bundle replacement as a child process under pkexec and turns the way it ended into a
 * Result. replace_bundle puts the fixed shell program and both paths into an argument vector, and
 * run_program_and_wait blocks until that process has ended. For AppleScript the command is built
 * as text instead, so there the paths become part of the command and pass through two layers of
 * quoting.
 */
#include "update/privileged_runner.h"

#include <fmt/format.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/clean_spawn.h"

namespace corvanta {

namespace {

class PkexecRunner final : public PrivilegedRunner {
 public:
  Result<void> replace_bundle(const std::filesystem::path& staging,
                              const std::filesystem::path& bundle) override {
    std::vector<std::string> argv{"pkexec"};
    for (auto& argument : pkexec_replace_arguments(staging, bundle))
      argv.push_back(std::move(argument));
    // An error here means the program could not be started or waited for; a nonzero status,
    // negative after a signal, means it ran and did not succeed.
    auto status = run_program_and_wait(argv);
    if (!status) return std::unexpected(status.error());
    // 126: the user dismissed the prompt; 127: not authorised; anything else: the move failed.
    if (*status != 0)
      return fail(Error::Kind::PermissionDenied,
                  fmt::format("pkexec ended with status {}", *status));
    return {};
  }
};

}  // namespace

std::unique_ptr<PrivilegedRunner> make_system_privileged_runner() {
  return std::make_unique<PkexecRunner>();
}

std::vector<std::string> pkexec_replace_arguments(const std::filesystem::path& staging,
                                                  const std::filesystem::path& bundle) {
  // The name after the program is the shell's $0; the paths follow as $1 and $2.
  return {
      "/bin/sh",       "-c", std::string(kReplaceBundleProgram), "corvanta-update", bundle.string(),
      staging.string()};
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // Closes the quoted run, adds an escaped quote and opens a new run: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string applescript_string_literal(std::string_view text) {
  std::string literal = "\"";
  for (char c : text) {
    switch (c) {
      case '"': literal += "\\\""; break;
      case '\\': literal += "\\\\"; break;
      case '\n': literal += "\\n"; break;
      case '\r': literal += "\\r"; break;
      case '\t': literal += "\\t"; break;
      default: literal += c;
    }
  }
  literal += '"';
  return literal;
}

std::string build_admin_applescript(const std::filesystem::path& staging,
                                    const std::filesystem::path& bundle) {
  // Shell quoting goes on first and AppleScript quoting last, because AppleScript undoes its own
  // layer before the shell sees the text: a backslash written by shell_quote is doubled below and
  // reaches the shell single.
  std::string command = fmt::format("rm -rf -- {0} && mv -f -- {1} {0}",
                                    shell_quote(bundle.string()), shell_quote(staging.string()));
  return fmt::format("do shell script {} with administrator privileges",
                     applescript_string_literal(command));
}

Result<int> run_program_and_wait(const std::vector<std::string>& argv) {
  auto started = spawn_clean(argv, SearchPath::Yes);
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;

  int status = 0;
  pid_t waited = 0;
  // A signal handled in this process can interrupt the wait with EINTR; without the retry the
  // child would be left unreaped.
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(errno_error(errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace corvanta
