#include "composition/services.h"

#include "base/process_exit.h"
#include "instance/single_instance.h"
#include "page_services/updater/update_service.h"
#include "page_services/updater/updater_operations.h"

namespace corvanta {

namespace {

// A service whose operations reach pages only through the bridge; it needs no start-up work.
class PassiveService final : public Service {
 public:
  explicit PassiveService(std::string_view name) : m_name(name) {}
  std::string_view name() const override { return m_name; }

 private:
  std::string_view m_name;
};

}  // namespace

ShellServices make_services() {
  ShellServices made;
  auto& services = made.services;
  services.push_back(std::make_unique<SingleInstanceService>([] { exit_process(0); }));
  services.push_back(std::make_unique<PassiveService>("shell"));
  services.push_back(std::make_unique<PassiveService>("dialog"));
  auto updater = std::make_unique<UpdateService>();
  // The application owns the service and outlives the bridge's operations.
  made.page_namespaces.push_back({"updater", [service = updater.get()](bridge::PageBridge& bridge) {
                                    register_updater_operations(bridge, *service);
                                  }});
  services.push_back(std::move(updater));
  services.push_back(std::make_unique<PassiveService>("process"));
  return made;
}

}  // namespace corvanta
