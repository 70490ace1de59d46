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
#include "update/install/install_update_bundle.h"
#include "update/transfer/http_client.h"

namespace corvanta {

namespace bridge {
class PageBridge;
}

inline constexpr std::string_view kUpdateCheckKey = "plugin:updater|check";

// Settings of the service that only tests change.
struct UpdateServiceOptions {
  HttpClientOptions http;
  // The executable whose bundle an update replaces; empty means the running one.
  std::filesystem::path executable_path;
  // The updater's state file; empty means the user's state folder.
  std::filesystem::path state_file;
};

// The native update service and the one owner of everything the updater keeps. Initialisation
// refuses endpoints that are not https, which fails the application build; the page operations
// (register_operations) reach the service through the application.
class UpdateService final : public Service {
 public:
  static constexpr std::string_view kName = "updater";

  explicit UpdateService(UpdateServiceOptions options = {}) : m_options(std::move(options)) {}

  std::string_view name() const override { return kName; }
  Result<void> initialize(AppShell& app) override;

  // The `check` operation: null when there is no update, else the summary of the update whose
  // PendingUpdate is now stored in `resources`. Blocks on the network; any thread, after
  // initialize().
  Result<nlohmann::json> check(const nlohmann::json& options, ResourceTable& resources) const;

  // Runs `check` as a task on the shared runtime and hands the answer to `reply` there.
  void check_async(nlohmann::json options, std::shared_ptr<ResourceTable> resources,
                   std::function<void(Result<nlohmann::json>)> reply) const;

  // The page's keys of the updater (check, download, install, download_and_install), each run as
  // a task on the shared runtime. The composition root lists it among the page namespaces.
  static void register_operations(bridge::PageBridge& bridge);

 private:
  InstallEnvironment install_environment() const;

  UpdateServiceOptions m_options;
  AppShell* m_app = nullptr;
  std::unique_ptr<PrivilegedRunner> m_privileged;
};

}  // namespace corvanta
