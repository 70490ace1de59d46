// Linked into every test program that opens web views: the process keeps the web engine's data
// and caches in a folder of its own, so test programs running side by side never share one
// store, and none writes into the home of whoever runs the tests.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateWebData {
 public:
  PrivateWebData() {
    std::string name =
        (std::filesystem::temp_directory_path() / "corvanta-web-data-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return;
    m_folder = name;
    ::setenv("XDG_DATA_HOME", (m_folder / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (m_folder / "cache").c_str(), 1);
  }
  ~PrivateWebData() {
    std::error_code ignored;
    if (!m_folder.empty()) std::filesystem::remove_all(m_folder, ignored);
  }
  PrivateWebData(const PrivateWebData&) = delete;
  PrivateWebData& operator=(const PrivateWebData&) = delete;

 private:
  std::filesystem::path m_folder;
};

const PrivateWebData private_web_data;

}  // namespace
