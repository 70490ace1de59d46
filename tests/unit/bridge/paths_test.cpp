/*
 * Checks the textual path functions against tables of inputs and expected strings, then checks how
 * directory names are turned into folders. What depends on the machine is passed in: resolve takes
 * the working directory as its second argument, and resolve_directory reads a DirectoryContext
 * whose folder callback, identifier and executable folder the test supplies. Expected values can
 * therefore be fixed strings, whichever account runs the tests.
 */
#include "bridge/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace corvanta::bridge::paths {
namespace {

TEST(PathOperations, NormalizeDirnameBasenameExtname) {
  struct Case {
    std::string path, normalized, dir, base, ext;
  };
  // normalize rewrites the path while dirname only cuts it: "a//b/./c/../d.txt" normalizes to
  // "a/b/d.txt", yet its dirname keeps the double slash and the dots. For the same reason "a/.."
  // normalizes to "." but has the basename "..".
  const std::vector<Case> cases = {
      {"", ".", ".", "", ""},
      {"/", "/", "/", "", ""},
      {"a", "a", ".", "a", ""},
      {"/a/b/", "/a/b/", "/a", "b", ""},
      {"a//b/./c/../d.txt", "a/b/d.txt", "a//b/./c/..", "d.txt", ".txt"},
      {"/../x", "/x", "/..", "x", ""},
      {"../../x", "../../x", "../..", "x", ""},
      {"a/..", ".", "a", "..", ""},
      {"/home/u/.profile", "/home/u/.profile", "/home/u", ".profile", ""},
      {"/x/archive.tar.gz", "/x/archive.tar.gz", "/x", "archive.tar.gz", ".gz"},
      {"file.", "file.", ".", "file.", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize(c.path), c.normalized);
    EXPECT_EQ(dirname(c.path), c.dir);
    EXPECT_EQ(basename(c.path, std::nullopt), c.base);
    EXPECT_EQ(extname(c.path), c.ext);
  }
  // The suffix is removed only if something remains, so a name equal to the suffix stays whole.
  EXPECT_EQ(basename("/x/page.html", ".html"), "page");
  EXPECT_EQ(basename("/x/.html", ".html"), ".html");
}

TEST(PathOperations, JoinResolveAndIsAbsolute) {
  using V = std::vector<std::string>;
  EXPECT_EQ(join(V{"a", "b", "../c"}), "a/c");
  EXPECT_EQ(join(V{"/a/", "", "b/"}), "/a/b/");
  EXPECT_EQ(join(V{}), ".");
  EXPECT_EQ(join(V{"", ""}), ".");
  EXPECT_EQ(resolve(V{"a", "b"}, "/cwd"), "/cwd/a/b");
  // A later absolute part discards what came before it: "/z" drops "/x/y", and "w/" then loses its
  // trailing slash.
  EXPECT_EQ(resolve(V{"/x", "y", "/z", "w/"}, "/cwd"), "/z/w");
  EXPECT_EQ(resolve(V{}, "/cwd/"), "/cwd");
  EXPECT_EQ(resolve(V{"../../.."}, "/cwd"), "/");
  EXPECT_TRUE(is_absolute("/a"));
  EXPECT_FALSE(is_absolute("a/b"));
  EXPECT_FALSE(is_absolute(""));
}

TEST(PathOperations, WellKnownFoldersFollowTheSystemsPlaces) {
  using Folder = system::UserFolder;
  const std::map<Folder, std::string> places = {
      {Folder::Home, "/home/u"},
      {Folder::Data, "/home/u/.local/share"},
      {Folder::Log, "/home/u/.local/state"},
      {Folder::Cache, "/home/u/.cache"},
      {Folder::Document, "/home/u/Dokumente"},
      {Folder::Temp, "/var/tmp/u"},
  };
  // The callback captures places by reference, so the map has to outlive the context.
  const DirectoryContext context{
      .folder = [&](Folder kind) -> std::optional<std::filesystem::path> {
        auto it = places.find(kind);
        if (it == places.end()) return std::nullopt;
        return it->second;
      },
      .identifier = "com.example.app",
      .executable_dir = "/opt/app"};
  struct Case {
    const char* name;
    const char* path;
  };
  // The app_ names append the identifier to the system folder, while executable and resource both
  // come from executable_dir.
  const Case cases[] = {
      {"home", "/home/u"},
      {"app_data", "/home/u/.local/share/com.example.app"},
      {"app_local_data", "/home/u/.local/share/com.example.app"},
      {"app_log", "/home/u/.local/state/com.example.app"},
      {"cache", "/home/u/.cache"},
      {"document", "/home/u/Dokumente"},
      {"temp", "/var/tmp/u"},
      {"executable", "/opt/app"},
      {"resource", "/opt/app"},
  };
  for (const Case& c : cases) {
    auto dir = resolve_directory(c.name, context);
    ASSERT_TRUE(dir.has_value()) << c.name;
    EXPECT_EQ(*dir, c.path);
  }
  // An unknown name is InvalidInput; a known name without a folder is NotFound.
  EXPECT_EQ(resolve_directory("nowhere", context).error().kind, Error::Kind::InvalidInput);
  // A folder the system or the user does not have.
  EXPECT_EQ(resolve_directory("runtime", context).error().kind, Error::Kind::NotFound);
  EXPECT_EQ(resolve_directory("audio", context).error().message, "no audio folder for this user");
  const DirectoryContext nobody{.folder = [](Folder) { return std::nullopt; }};
  EXPECT_EQ(resolve_directory("home", nobody).error().message, "the home folder is unknown");
  // A relative folder from the system is refused, not resolved against the working directory.
  const DirectoryContext relative{.folder = [](Folder) { return std::filesystem::path("rel"); }};
  EXPECT_FALSE(resolve_directory("home", relative).has_value());
}

}  // namespace
}  // namespace corvanta::bridge::paths
