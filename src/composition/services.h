#pragma once

#include <memory>
#include <span>
#include <vector>

#include "app/app_shell.h"
#include "bridge/page_bridge.h"

namespace corvanta {

// The native services in the order they are initialised.
std::vector<std::unique_ptr<Service>> make_services();

// The namespaces of the page services, which the bridge registers after its own.
std::span<const bridge::PageNamespace> page_service_namespaces();

}  // namespace corvanta
