#include "platform/privileged_runner.h"

// A system without a way to ask for administrator rights yet: a bundle the user may not write
// to is not updated, and the install says why.
namespace corvanta {

namespace {

class UnsupportedRunner final : public PrivilegedRunner {
 public:
  Result<PrivilegedInstallOutcome> install_update(const std::filesystem::path&, std::string_view,
                                                  std::string_view, Downgrades) override {
    return fail(Error::Kind::Unsupported,
                "installing with administrator rights is not supported on this system");
  }
};

}  // namespace

std::unique_ptr<PrivilegedRunner> make_system_privileged_runner() {
  return std::make_unique<UnsupportedRunner>();
}

std::unique_ptr<PrivilegedRunner> make_privileged_runner(std::vector<std::string>) {
  return std::make_unique<UnsupportedRunner>();
}

}  // namespace corvanta
