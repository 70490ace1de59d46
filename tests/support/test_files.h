/*
 * Loads a file of the source tree byte for byte; one that cannot be opened reads as empty.
 */
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace corvanta::test {

inline std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(CORVANTA_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace corvanta::test
