#include "lib/run.h"

int main() { corvanta::run(); }
