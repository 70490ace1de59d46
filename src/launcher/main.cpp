/*
 * Hands the process arguments to the launcher, which never returns.
 */
#include "launcher/launcher.h"

int main(int argc, char** argv) {
  corvanta::launch(argc, argv);
}
