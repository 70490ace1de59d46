/*
 * Checks the path functions against fixed inputs and results: taking one path apart, combining
 * several, and turning folder names into paths. The working folder and the home folder are passed
 * in as arguments, so the tests choose them and do not take them from the machine.
 */
#include "bridge/path_operations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta::bridge::paths {
namespace {

TEST(PathOperations, NormalizeDirnameBasenameExtname) {
  struct Case {
    std::string path, normalized, dir, base, ext;
  };
  // normalize folds "." and "..", while dirname cuts the text as written, so the fifth row gives
  // "a/b/d.txt" but keeps "a//b/./c/..". A ".." above the root vanishes; one that leads a relative
  // path stays. A leading dot starts no extension.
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
  EXPECT_EQ(basename("/x/page.html", ".html"), "page");
  // A suffix equal to the whole name is not removed, so the result is not empty.
  EXPECT_EQ(basename("/x/.html", ".html"), ".html");
}

TEST(PathOperations, JoinResolveAndIsAbsolute) {
  using V = std::vector<std::string>;
  EXPECT_EQ(join(V{"a", "b", "../c"}), "a/c");
  EXPECT_EQ(join(V{"/a/", "", "b/"}), "/a/b/");
  EXPECT_EQ(join(V{}), ".");
  EXPECT_EQ(join(V{"", ""}), ".");
  EXPECT_EQ(resolve(V{"a", "b"}, "/cwd"), "/cwd/a/b");
  // The last absolute part wins: "/z" discards all before it, giving "/z/w". Unlike join, resolve
  // drops the trailing slash.
  EXPECT_EQ(resolve(V{"/x", "y", "/z", "w/"}, "/cwd"), "/z/w");
  EXPECT_EQ(resolve(V{}, "/cwd/"), "/cwd");
  EXPECT_EQ(resolve(V{"../../.."}, "/cwd"), "/");
  EXPECT_TRUE(is_absolute("/a"));
  EXPECT_FALSE(is_absolute("a/b"));
  EXPECT_FALSE(is_absolute(""));
}

TEST(PathOperations, WellKnownFoldersFollowTheHomeFolder) {
  const DirectoryContext context{
      .home = "/home/u", .identifier = "com.example.app", .executable_dir = "/opt/app"};
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"home", "/home/u"},
      {"app_data", "/home/u/Library/Application Support/com.example.app"},
      {"app_log", "/home/u/Library/Logs/com.example.app"},
      {"cache", "/home/u/Library/Caches"},
      {"document", "/home/u/Documents"},
      {"temp", "/tmp"},
      {"executable", "/opt/app"},
      {"resource", "/opt/app"},
  };
  for (const Case& c : cases) {
    auto dir = resolve_directory(c.name, context);
    ASSERT_TRUE(dir.has_value()) << c.name;
    EXPECT_EQ(*dir, c.path);
  }
  EXPECT_FALSE(resolve_directory("nowhere", context).has_value());
  EXPECT_FALSE(resolve_directory("runtime", context).has_value());
  // A missing or relative home folder gives no result, not a relative path.
  EXPECT_FALSE(resolve_directory("home", DirectoryContext{.home = std::nullopt}).has_value());
  EXPECT_FALSE(resolve_directory("home", DirectoryContext{.home = "relative"}).has_value());
}

}  // namespace
}  // namespace corvanta::bridge::paths
