#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace corvanta::gen {

// Writes a generated file through a temporary beside it, so that an interrupted build never
// leaves a half-written source for the next one to compile. Returns the failure's text.
inline std::optional<std::string> write_output(const std::string& output, const std::string& text) {
  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return fmt::format("cannot write {}", temporary);
    file << text;
    if (!file.flush()) return fmt::format("cannot write {}", temporary);
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0)
    return fmt::format("cannot move {} into place", output);
  return std::nullopt;
}

}  // namespace corvanta::gen
