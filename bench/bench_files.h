#pragma once

// What the C++ benchmarks share: running a set-up command and reading a whole file.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvanta::bench {

// A benchmark cannot measure anything once its set-up has failed, so it stops there.
inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
}

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data(std::filesystem::file_size(path), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

}  // namespace corvanta::bench
