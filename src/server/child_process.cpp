// TEMPORARY stub.
#include "server/child_process.h"
namespace corvanta {
class ProcessRecord {};
SidecarChild::~SidecarChild() = default;
}
