#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace corvanta::testing {

// A fresh folder under the system temporary folder, removed with its content at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "corvanta-install-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644);
std::string read_file(const std::filesystem::path& path);

}  // namespace corvanta::testing
