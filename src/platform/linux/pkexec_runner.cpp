#include "platform/linux/pkexec_runner.h"

#include <fmt/format.h>

#include "base/clean_spawn.h"
#include "platform/privileged_runner.h"

namespace corvanta {

namespace {

class PkexecRunner final : public PrivilegedRunner {
 public:
  Result<void> replace_bundle(const std::filesystem::path& staging,
                              const std::filesystem::path& bundle) override {
    std::vector<std::string> argv{"/usr/bin/pkexec"};
    for (auto& argument : pkexec_replace_arguments(staging, bundle))
      argv.push_back(std::move(argument));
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

}  // namespace corvanta
