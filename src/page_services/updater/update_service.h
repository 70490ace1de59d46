#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "app/app_shell.h"
#include "bridge/resource_table.h"
#include "platform/privileged_runner.h"
#include "update/check/check_options.h"
#include "update/install/install_update_bundle.h"
#include "update/transfer/http_client.h"

namespace corvanta {

// Settings of the service that only tests change.
struct UpdateServiceOptions {
  HttpClientOptions http;
  // The executable whose bundle an update replaces; empty means the running one.
  std::filesystem::path executable_path;
  // The updater's state file; empty means the user's state folder.
  std::filesystem::path state_file;
};

// The native update service and the one owner of everything the updater keeps. Initialisation
// refuses endpoints that are not https, which fails the application build. The page's keys
// (updater_operations.h) receive the service from the composition root, which registers them
// with `register_updater_operations(bridge, service)`.
class UpdateService final : public Service {
 public:
  static constexpr std::string_view kName = "updater";

  explicit UpdateService(UpdateServiceOptions options = {}) : m_options(std::move(options)) {}

  std::string_view name() const override { return kName; }
  Result<void> initialize(AppShell& app) override;

  // The `check` operation: null when there is no update, else the summary of the update whose
  // PendingUpdate is now stored in `resources`. Blocks on the network; any thread, after
  // initialize().
  Result<nlohmann::json> check(const CheckOptions& options, ResourceTable& resources) const;

  // Runs `check` as a task on the shared runtime and hands the answer to `reply` there.
  void check_async(CheckOptions options, std::shared_ptr<ResourceTable> resources,
                   std::function<void(Result<nlohmann::json>)> reply) const;

  // Runs `task` on the shared runtime; false (and nothing runs) before initialize().
  bool spawn(std::function<void()> task) const;
  const HttpClientOptions& http() const { return m_options.http; }
  // What an install needs of the running application. After initialize().
  InstallEnvironment install_environment() const;

 private:
  UpdateServiceOptions m_options;
  AppShell* m_app = nullptr;
  std::unique_ptr<PrivilegedRunner> m_privileged;
};

}  // namespace corvanta
