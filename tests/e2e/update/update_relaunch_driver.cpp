// A copy of the headless shell with one extra service: once the loop is ready it downloads,
// verifies and installs the update named by its environment into its own bundle, then asks for
// a relaunch, as a page does through check, download, install and restart. A test instrument.
// With CORVANTA_TEST_UPDATE_DELTA_* set the update offers that delta and goes through
// download_and_install; the progress events and the answer are written as JSON lines to
// CORVANTA_TEST_UPDATE_REPORT, and CORVANTA_TEST_NO_RELAUNCH ends the shell instead of
// relaunching it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "app/app_shell.h"
#include "composition/run.h"
#include "composition/services.h"
#include "page_services/updater/update_operations.h"
#include "update/check/update_check.h"

namespace {

using namespace corvanta;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class InstallOnReady final : public Service {
 public:
  std::string_view name() const override { return "update-driver"; }

  void on_event(AppShell& app, const ShellEvent& event) override {
    if (event.kind != ShellEvent::Kind::Ready) return;
    app.spawn_task([&app] {
      if (auto done = install(app); !done) {
        std::fprintf(stderr, "update failed: %s\n", done.error().message.c_str());
        app.request_exit(3);
        return;
      }
      if (env("CORVANTA_TEST_NO_RELAUNCH").empty())
        app.request_relaunch();
      else
        app.request_exit(0);
    });
  }

 private:
  static Result<void> install(AppShell& app) {
    auto executable = current_executable_path();
    if (!executable) return std::unexpected(executable.error());
    auto bundle = locate_app_bundle(*executable);
    if (!bundle) return std::unexpected(bundle.error());

    auto update = std::make_shared<PendingUpdate>();
    update->current_version = app.config().version;
    update->version =
        env("CORVANTA_TEST_UPDATE_VERSION").empty() ? "9.9.9" : env("CORVANTA_TEST_UPDATE_VERSION");
    update->download_url = env("CORVANTA_TEST_UPDATE_URL");
    update->signature = env("CORVANTA_TEST_UPDATE_SIGNATURE");
    update->pubkey = env("CORVANTA_TEST_UPDATE_PUBKEY");
    update->bundle_location = *bundle;

    if (!env("CORVANTA_TEST_UPDATE_DELTA_URL").empty())
      update->delta = DeltaOffer{
          .from = env("CORVANTA_TEST_UPDATE_DELTA_FROM"),
          .url = env("CORVANTA_TEST_UPDATE_DELTA_URL"),
          .signature = env("CORVANTA_TEST_UPDATE_DELTA_SIGNATURE"),
          .size = std::strtoull(env("CORVANTA_TEST_UPDATE_DELTA_SIZE").c_str(), nullptr, 10)};

    ResourceTable resources;
    auto update_rid = resources.add(update);
    HttpClientOptions http{.ca_bundle_file = env("CORVANTA_TEST_UPDATE_CA")};
    auto runner = make_system_privileged_runner();
    InstallEnvironment environment{
        .identifier = app.config().identifier,
        .executable_name = executable->filename().string(),
        .running_version = app.config().version,
        .privileged = runner.get(),
        .run_on_ui = [&app](const std::function<Result<void>()>& fn) -> Result<void> {
          auto answered = app.run_on_ui_and_wait(fn);
          if (!answered) return std::unexpected(answered.error());
          return *answered;
        },
        .diagnostics = &app.diagnostics(),
    };

    if (update->delta) {
      std::ofstream report(env("CORVANTA_TEST_UPDATE_REPORT"));
      std::mutex report_mutex;
      auto answer = download_and_install_operation(
          UpdaterDownloadAndInstallArgs{.rid = update_rid}, resources,
          [&](const nlohmann::json& event) {
            std::lock_guard lock(report_mutex);
            report << event.dump() << "\n";
          },
          http, environment);
      if (!answer) return std::unexpected(answer.error());
      report << nlohmann::json{{"answer", *answer}}.dump() << "\n";
      return {};
    }

    auto bytes_rid =
        download_operation(UpdaterDownloadArgs{.rid = update_rid}, resources, {}, http);
    if (!bytes_rid) return std::unexpected(bytes_rid.error());
    auto installed =
        install_operation(UpdaterInstallArgs{.updateRid = update_rid, .bytesRid = *bytes_rid},
                          resources, environment);
    if (!installed) return std::unexpected(installed.error());
    return {};
  }
};

}  // namespace

int main() {
  auto parts = corvanta::default_shell_parts();
  parts.make_services = [] {
    auto services = corvanta::make_services();
    services.services.push_back(std::make_unique<InstallOnReady>());
    return services;
  };
  corvanta::run_shell(std::move(parts));
}
