/*
 * Runs update checks for pages. initialize must succeed first, because it stores the application
 * that the checks take their settings, version and diagnostics from. A check parses the page's
 * options, looks for an update and, if there is one, stores it in the page's resource table and
 * returns a summary carrying its id. check_async does the same work in a task.
 */
#include "update/update_service.h"

#include "update/check_options.h"
#include "update/update_check.h"

namespace corvanta {

Result<void> UpdateService::initialize(AppShell& app) {
  auto settings = app.config().updater_settings();
  if (!settings) return std::unexpected(settings.error());
  if (auto valid = validate_updater_endpoints(*settings); !valid) return valid;
  // Set last, so a non-null m_app means that the settings were read and their endpoints accepted.
  m_app = &app;
  return {};
}

Result<nlohmann::json> UpdateService::check(const nlohmann::json& options,
                                            ResourceTable& resources) const {
  if (!m_app) return fail(Error::Kind::Other, "the updater service is not initialised");
  auto parsed = parse_check_options(options);
  if (!parsed) return std::unexpected(parsed.error());
  // Settings are read afresh for every check; a check keeps nothing between calls.
  auto settings = m_app->config().updater_settings();
  if (!settings) return std::unexpected(settings.error());

  CheckEnvironment environment{
      .current_version = m_app->config().version,
      .executable_path = m_options.executable_path,
      .platform = kBuildPlatform,
      .http = m_options.http,
      .diagnostics = &m_app->diagnostics(),
  };
  // A path given in the service options wins; the running executable is looked up only without
  // one.
  if (environment.executable_path.empty()) {
    auto executable = current_executable_path();
    if (!executable) return std::unexpected(executable.error());
    environment.executable_path = std::move(*executable);
  }

  auto found = check_for_update(*settings, *parsed, environment);
  if (!found) return std::unexpected(found.error());
  // Finding no update is a success, told apart from an error by a JSON null.
  if (!*found) return nlohmann::json(nullptr);

  auto update = std::make_shared<PendingUpdate>(std::move(**found));
  std::uint32_t rid = resources.add(update);
  auto summary = summarize_update(*update, rid);
  if (!summary) {
    // Without a summary the page never learns the id, so the entry is taken out again rather than
    // left in the table.
    resources.close(rid);
    return std::unexpected(summary.error());
  }
  return to_json(*summary);
}

void UpdateService::check_async(nlohmann::json options, std::shared_ptr<ResourceTable> resources,
                                std::function<void(Result<nlohmann::json>)> reply) const {
  if (!m_app) {
    reply(fail(Error::Kind::Other, "the updater service is not initialised"));
    return;
  }
  // The task owns the options and shares the table, but holds the service by plain pointer, so the
  // service must outlive it.
  m_app->spawn_task([this, options = std::move(options), resources = std::move(resources),
                     reply = std::move(reply)]() { reply(check(options, *resources)); });
}

}  // namespace corvanta
