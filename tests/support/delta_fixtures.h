#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "install_fixtures.h"

namespace corvanta::testing {

// The bundles the delta tests move between: an old release and the changes a new one makes.
struct BundleFiles {
  std::map<std::string, std::string> files;  // path -> content (executables: names under bin/)
  std::map<std::string, std::string> links;  // path -> target
};

// A release 2.0.8 bundle: launcher and server programs, data, icons, a file the next release
// drops and a link.
BundleFiles old_release_files();

// A program of `blocks` 16-byte blocks whose first 4 bytes are absolute positions of other
// blocks, as code refers to code. `inserted_at` >= 0 inserts 32 bytes there and moves every
// reference behind it, as relinking after a small change does.
std::string program_image(int blocks, int inserted_at = -1);

// The release archive (top folder Corvanta/) of `files` with the marker of `version`.
std::string release_archive(const BundleFiles& files, const std::string& version);

// Unpacks a release archive with tar into `folder`; answers folder/Corvanta.
std::filesystem::path unpack_release(const std::string& archive,
                                     const std::filesystem::path& folder);

// Every entry below `root` with its type, permission bits and content (or link target), so two
// trees compare byte for byte.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

// The delta tool's delta from `old_archive` to `new_archive`, made in `folder`.
std::string make_test_delta(const std::string& old_archive, const std::string& new_archive,
                            const std::filesystem::path& folder);

// The trusted comment the release tool signs a delta with.
std::string delta_comment_text(const std::string& from, const std::string& to);

}  // namespace corvanta::testing
