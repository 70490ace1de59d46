#include "composition/services.h"

#include "base/process_exit.h"
#include "instance/single_instance.h"
#include "page_services/updater/update_service.h"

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

std::vector<std::unique_ptr<Service>> make_services() {
  std::vector<std::unique_ptr<Service>> services;
  services.push_back(std::make_unique<SingleInstanceService>([] { exit_process(0); }));
  services.push_back(std::make_unique<PassiveService>("shell"));
  services.push_back(std::make_unique<PassiveService>("dialog"));
  services.push_back(std::make_unique<UpdateService>());
  services.push_back(std::make_unique<PassiveService>("process"));
  return services;
}

std::span<const bridge::PageNamespace> page_service_namespaces() {
  static constexpr bridge::PageNamespace kNamespaces[] = {
      {"updater", UpdateService::register_operations},
  };
  return kNamespaces;
}

}  // namespace corvanta
