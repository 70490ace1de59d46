#pragma once

#include <memory>
#include <vector>

#include "app/app_shell.h"

namespace corvanta {

// The native services in the order they are initialised.
std::vector<std::unique_ptr<Service>> make_services();

}  // namespace corvanta
