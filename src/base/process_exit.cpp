/*
 * Writes an optional last line and ends the process.
 */
#include "base/process_exit.h"

#include <cstdio>
#include <cstdlib>

namespace corvanta {

void exit_process(int status, std::string_view line) {
  if (!line.empty()) {
    for (char c : line) std::fputc(c == '\n' ? ' ' : c, stderr);
    std::fputc('\n', stderr);
  }
  // std::_Exit need not flush, so buffered output could be lost without this.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace corvanta
