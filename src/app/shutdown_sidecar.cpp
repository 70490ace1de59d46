// TEMPORARY stub.
#include "app/shutdown_sidecar.h"
namespace corvanta { void shutdown_sidecar(AppShell&) {} }
