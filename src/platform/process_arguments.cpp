#include "platform/process_arguments.h"

#include <fstream>
#include <iterator>

namespace corvanta {

std::vector<std::string> current_process_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // Every argument, the last included, is terminated by a zero byte.
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    args.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace corvanta
