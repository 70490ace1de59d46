#include <fstream>
#include <string_view>

#include "system/system.h"

// Linux places: the XDG base directories, and the user folders that xdg-user-dirs names in
// $XDG_CONFIG_HOME/user-dirs.dirs (localised names included). The file is read on every call,
// so a folder the user moves is found without a restart.
namespace corvanta::system {

namespace {

namespace fs = std::filesystem;

// A base directory variable counts only when it holds an absolute path.
std::optional<fs::path> absolute_variable(const EnvironmentReader& environment, const char* name) {
  auto value = environment(name);
  if (value && value->starts_with('/')) return fs::path(*value);
  return std::nullopt;
}

std::optional<fs::path> base_folder(const EnvironmentReader& environment, const char* name,
                                    const char* below_home) {
  if (auto set = absolute_variable(environment, name)) return set;
  auto home = home_folder(environment);
  if (!home) return std::nullopt;
  return *home / below_home;
}

struct UserDirectory {
  UserFolder folder;
  const char* key;
  const char* fallback;  // the name xdg-user-dirs gives the folder in a new home
};

constexpr UserDirectory kUserDirectories[] = {
    {UserFolder::Desktop, "XDG_DESKTOP_DIR", "Desktop"},
    {UserFolder::Document, "XDG_DOCUMENTS_DIR", "Documents"},
    {UserFolder::Download, "XDG_DOWNLOAD_DIR", "Downloads"},
    {UserFolder::Music, "XDG_MUSIC_DIR", "Music"},
    {UserFolder::Picture, "XDG_PICTURES_DIR", "Pictures"},
    {UserFolder::Public, "XDG_PUBLICSHARE_DIR", "Public"},
    {UserFolder::Template, "XDG_TEMPLATES_DIR", "Templates"},
    {UserFolder::Video, "XDG_VIDEOS_DIR", "Videos"},
};

// The value of `key` in user-dirs.dirs: lines of the form KEY="$HOME/Name" or KEY="/abs/path",
// with backslash escapes inside the quotes. Nothing when the file or the key is missing or the
// line is not of that form.
std::optional<fs::path> user_dirs_entry(const fs::path& file, std::string_view key,
                                        const fs::path& home) {
  std::ifstream in(file);
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    if (!rest.starts_with("=\"")) continue;
    rest.remove_prefix(2);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == '\\' && i + 1 < rest.size()) {
        value += rest[++i];
      } else if (rest[i] == '"') {
        closed = true;
        break;
      } else {
        value += rest[i];
      }
    }
    if (!closed) continue;
    // The last line for a key wins, as the shell that sources the file would have it.
    if (value.starts_with("$HOME/") || value == "$HOME") {
      found = home / std::string_view(value).substr(value == "$HOME" ? 5 : 6);
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;
}

std::optional<fs::path> user_directory(const UserDirectory& directory,
                                       const EnvironmentReader& environment) {
  auto home = home_folder(environment);
  if (!home) return std::nullopt;
  auto config = base_folder(environment, "XDG_CONFIG_HOME", ".config");
  auto entry =
      config ? user_dirs_entry(*config / "user-dirs.dirs", directory.key, *home) : std::nullopt;
  if (!entry) return *home / directory.fallback;
  // xdg-user-dirs marks a folder the user switched off by pointing it at the home itself.
  if (entry->lexically_normal().lexically_relative(*home).native() == ".") return std::nullopt;
  return entry->lexically_normal();
}

}  // namespace

std::optional<fs::path> user_folder(UserFolder folder, const EnvironmentReader& environment) {
  switch (folder) {
    case UserFolder::Home: return home_folder(environment);
    case UserFolder::Config: return base_folder(environment, "XDG_CONFIG_HOME", ".config");
    case UserFolder::Data: return base_folder(environment, "XDG_DATA_HOME", ".local/share");
    case UserFolder::Cache: return base_folder(environment, "XDG_CACHE_HOME", ".cache");
    // Logs are state: history that outlives a run but is not worth a backup.
    case UserFolder::State:
    case UserFolder::Log: return base_folder(environment, "XDG_STATE_HOME", ".local/state");
    case UserFolder::Runtime: return absolute_variable(environment, "XDG_RUNTIME_DIR");
    case UserFolder::Temp:
      return absolute_variable(environment, "TMPDIR").value_or(fs::path("/tmp"));
    case UserFolder::Font: {
      auto data = base_folder(environment, "XDG_DATA_HOME", ".local/share");
      if (!data) return std::nullopt;
      return *data / "fonts";
    }
    default: break;
  }
  for (const UserDirectory& directory : kUserDirectories)
    if (directory.folder == folder) return user_directory(directory, environment);
  return std::nullopt;
}

}  // namespace corvanta::system
