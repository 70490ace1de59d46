#include "system/system.h"

// macOS places: the folders of the user's Library and the standard folders of the home.
namespace corvanta::system {

std::optional<std::filesystem::path> user_folder(UserFolder folder,
                                                 const EnvironmentReader& environment) {
  if (folder == UserFolder::Temp) {
    // The system gives every user a private temporary folder in TMPDIR.
    auto temp = environment("TMPDIR");
    return temp && temp->starts_with('/') ? std::filesystem::path(*temp) : "/tmp";
  }
  if (folder == UserFolder::Runtime || folder == UserFolder::Template) return std::nullopt;
  auto home = home_folder(environment);
  if (!home) return std::nullopt;
  switch (folder) {
    case UserFolder::Home: return *home;
    case UserFolder::Config:
    case UserFolder::Data:
    case UserFolder::State: return *home / "Library/Application Support";
    case UserFolder::Cache: return *home / "Library/Caches";
    case UserFolder::Log: return *home / "Library/Logs";
    case UserFolder::Font: return *home / "Library/Fonts";
    case UserFolder::Desktop: return *home / "Desktop";
    case UserFolder::Document: return *home / "Documents";
    case UserFolder::Download: return *home / "Downloads";
    case UserFolder::Music: return *home / "Music";
    case UserFolder::Picture: return *home / "Pictures";
    case UserFolder::Public: return *home / "Public";
    case UserFolder::Video: return *home / "Movies";
    default: return std::nullopt;
  }
}

}  // namespace corvanta::system
