/*
 * Makes the material of delta tests. A bundle described in memory becomes archive bytes, which are
 * either unpacked with the system's tar or handed in pairs to the delta tool. Contents come from
 * loop counters and a fixed random seed, so runs repeat exactly. A failing tar or delta tool
 * surfaces as std::runtime_error.
 */
#include "delta_fixtures.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "make_delta.h"

namespace corvanta::testing {

namespace fs = std::filesystem;

BundleFiles old_release_files() {
  BundleFiles bundle;
  bundle.files["bin/corvanta"] = "#!/bin/sh\necho launcher 2.0.8\n";
  // 6000 blocks of 16 bytes make 96000 bytes.
  bundle.files["bin/corvanta-server"] = program_image(6000);
  std::string catalog;
  for (int i = 0; i < 1500; ++i)
    catalog += "{\"id\": " + std::to_string(i) + ", \"name\": \"item " + std::to_string(i * 7919) +
               "\", \"stock\": " + std::to_string(i % 97) + "},\n";
  bundle.files["data/catalog.json"] = catalog;
  bundle.files["icons/32x32.png"] = std::string(300, '\x89') + "png";
  bundle.files["share/old-notes.txt"] = "only in 2.0.8\n";
  bundle.links["data/current"] = "catalog.json";
  return bundle;
}

std::string program_image(int blocks, int inserted_at) {
  // The seed is fixed and all draws happen before the insertion is considered. Two images with the
  // same `blocks` therefore differ only by the inserted bytes and the shifted references.
  std::mt19937 random(42);
  std::vector<std::uint32_t> targets(static_cast<std::size_t>(blocks));
  std::vector<std::string> code(static_cast<std::size_t>(blocks));
  for (int i = 0; i < blocks; ++i) {
    targets[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(random() % blocks);
    for (int j = 0; j < 12; ++j) code[static_cast<std::size_t>(i)] += static_cast<char>(random());
  }
  // A block is 4 position bytes and 12 code bytes, so block 10 starts at 160. Without an insertion
  // the offset is UINT32_MAX, which leaves the positions unshifted.
  const std::uint32_t insert_offset =
      inserted_at < 0 ? UINT32_MAX : std::uint32_t(inserted_at) * 16;
  std::string image;
  for (int i = 0; i < blocks; ++i) {
    if (i == inserted_at) image += std::string(32, '\x90');
    std::uint32_t position = targets[static_cast<std::size_t>(i)] * 16;
    // With `inserted_at` 10, a reference to block 9 stays 144 and one to block 12 goes from 192 to
    // 224. Block 10 itself moves too, because the new bytes go in front of it.
    if (position >= insert_offset) position += 32;
    // Lowest byte first: 224 is written as E0 00 00 00.
    for (int b = 0; b < 4; ++b) image += static_cast<char>(position >> (8 * b));
    image += code[static_cast<std::size_t>(i)];
  }
  return image;
}

std::string release_archive(const BundleFiles& files, const std::string& version) {
  std::vector<TarEntry> entries{
      {.path = "Corvanta/", .type = TarEntry::Type::Directory, .mode = 0755}};
  // Shared by the files and the links, so `data/` gets one entry although both lie in it. Each
  // parent is written before what it holds: "a/b/c" adds "a", then "a/b", and a path without a
  // slash adds nothing.
  std::map<std::string, bool> folders;
  auto add_folders = [&](const std::string& path) {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      if (!folders[path.substr(0, slash)])
        entries.push_back({.path = "Corvanta/" + path.substr(0, slash) + "/",
                           .type = TarEntry::Type::Directory,
                           .mode = 0755}),
            folders[path.substr(0, slash)] = true;
  };
  for (const auto& [path, content] : files.files) {
    add_folders(path);
    entries.push_back({.path = "Corvanta/" + path,
                       .content = content,
                       .mode = path.starts_with("bin/") ? mode_t(0755) : mode_t(0644)});
  }
  for (const auto& [path, target] : files.links) {
    add_folders(path);
    entries.push_back(
        {.path = "Corvanta/" + path, .type = TarEntry::Type::Symlink, .link = target});
  }
  entries.push_back(
      {.path = "Corvanta/corvanta-bundle.json", .content = bundle_marker_text(version)});
  return make_tar(entries);
}

fs::path unpack_release(const std::string& archive, const fs::path& folder) {
  fs::create_directories(folder);
  write_file(folder / "release.tar.gz", archive);
  const std::string command =
      "tar -xzf '" + (folder / "release.tar.gz").string() + "' -C '" + folder.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed: " + command);
  // Removed so that the archive does not stay beside the extracted tree.
  fs::remove(folder / "release.tar.gz");
  return folder / "Corvanta";
}

std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    const std::string relative = fs::relative(it->path(), root).string();
    // The bits are printed in decimal: a 0644 file holding "hi" becomes "420 file hi". A link's
    // description replaces this prefix, so its mode is not compared.
    std::string description = std::to_string(info.st_mode & 07777) + " ";
    if (S_ISLNK(info.st_mode))
      description = "link " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(info.st_mode))
      description += "folder";
    else
      description += "file " + read_file(it->path());
    tree[relative] = description;
  }
  return tree;
}

std::string make_test_delta(const std::string& old_archive, const std::string& new_archive,
                            const fs::path& folder) {
  fs::create_directories(folder);
  write_file(folder / "old.tar.gz", old_archive);
  write_file(folder / "new.tar.gz", new_archive);
  // Clears the result of an earlier call in the same folder, so the file read at the end can only
  // come from this one.
  fs::remove(folder / "update.delta");
  auto made =
      delta_tool::make_delta((folder / "old.tar.gz").string(), (folder / "new.tar.gz").string(),
                             (folder / "update.delta").string(), 3);
  if (!made) throw std::runtime_error(made.error().message);
  return read_file(folder / "update.delta");
}

// Platform and time are constants, so the text depends on the two versions alone.
std::string delta_comment_text(const std::string& from, const std::string& to) {
  return "corvanta-delta " + from + " " + to + " linux-x86_64 2026-01-01T00:00:00Z";
}

}  // namespace corvanta::testing
