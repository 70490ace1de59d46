#include "composition/run.h"

#ifdef CORVANTA_INSTALL_KILL_POINTS
#include <cstdlib>

#include "update/install/install_update_bundle.h"
#endif

int main(int argc, char** argv) {
#ifdef CORVANTA_INSTALL_KILL_POINTS
  // Test builds only: a crash at a named step of an install, for the tests that kill it there.
  if (const char* step = std::getenv("CORVANTA_TEST_INSTALL_KILL_AT"))
    if (auto at = corvanta::install_step_named(step)) corvanta::kill_installs_at(*at);
#endif
  corvanta::run(argc, argv);
}
