#include "composition/run.h"

int main(int argc, char** argv) {
  corvanta::run(argc, argv);
}
