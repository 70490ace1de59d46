#pragma once

#include "update/update_service.h"

namespace corvanta::bridge {
class PageBridge;
}

namespace corvanta {

// Gives pages the update operations (check, download, install, download_and_install). Each runs
// as a task on the shared runtime and answers the page from there; the permission table decides
// which pages get through. Call before the application is built.
void register_update_operations(bridge::PageBridge& bridge, UpdateServiceOptions options = {});

}  // namespace corvanta
