#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "app/app_shell.h"
#include "bridge/page_bridge.h"

namespace corvanta {

// The native services in the order they are initialised, and the page namespaces they answer,
// each holding the service it was made with. The bridge registers these after its own.
struct ShellServices {
  // A bare list of services: tests that need no page namespace.
  ShellServices(std::vector<std::unique_ptr<Service>> list = {},
                std::vector<bridge::PageNamespace> namespaces = {})
      : services(std::move(list)), page_namespaces(std::move(namespaces)) {}

  std::vector<std::unique_ptr<Service>> services;
  std::vector<bridge::PageNamespace> page_namespaces;
};

ShellServices make_services();

}  // namespace corvanta
