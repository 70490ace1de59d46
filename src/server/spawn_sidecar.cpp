// TEMPORARY stub.
#include "server/spawn_sidecar.h"
namespace corvanta { void spawn_sidecar(AppShell&) {} }
