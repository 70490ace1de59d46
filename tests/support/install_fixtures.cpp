/*
 * Builds the inputs an update install is tested with and inspects what it leaves on disk. Archives
 * are written in memory by make_tar(), on which make_bundle_archive() layers a small app bundle
 * with a marker. MinisignKeys creates a key pair in its own temporary folder and runs the minisign
 * command for each signature, so key and signature files live there until the object is destroyed.
 * The two listing functions turn a folder into names a test can compare.
 */
#include "install_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/base64.h"
#include "base/semantic_version.h"
#include "update/install/bundle_marker.h"

namespace corvanta::testing {

namespace fs = std::filesystem;

std::string make_tar(const std::vector<TarEntry>& entries, bool gzip) {
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  if (gzip) archive_write_add_filter_gzip(writer);
  // libarchive writes into this fixed 64 MiB block and keeps the number of bytes written in used;
  // the block does not grow.
  std::vector<char> buffer(64 * 1024 * 1024);
  std::size_t used = 0;
  // Large enough for every archive the tests build.
  if (archive_write_open_memory(writer, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open_memory failed");
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_perm(entry, item.mode);
    // A fixed modification time keeps the entry headers independent of when the test runs.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (item.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size has to be known before the header is written, as tar stores it there and
        // libarchive accepts no more data than it announces.
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case TarEntry::Type::Directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, item.link.c_str());
        break;
      case TarEntry::Type::Hardlink:
        // A hard link is a regular entry that names another path and carries no data; any content
        // set on the item is ignored.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, item.link.c_str());
        break;
      case TarEntry::Type::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    // Anything but ARCHIVE_OK throws, so even a libarchive warning about an odd entry fails the
    // test instead of passing unseen.
    if (archive_write_header(writer, entry) != ARCHIVE_OK)
      throw std::runtime_error(
          fmt::format("archive_write_header: {}", archive_error_string(writer)));
    if (item.type == TarEntry::Type::File && !item.content.empty())
      archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive, so used is final only after
  // this call.
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

// The executable name is inserted as it is, so it must already be valid XML text.
std::string info_plist_xml(const std::string& executable) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "<key>CFBundleIdentifier</key><string>com.corvanta.desktop</string>\n"
      "<key>CFBundleExecutable</key><string>{}</string>\n"
      "</dict></plist>\n",
      executable);
}

// With top "A.app", exe "run" and version "1.2.3", the archive holds A.app/Contents/MacOS/run, a
// script that prints 1.2.3. Contents/Resources has no directory entry of its own, so an extractor
// has to create that parent for version.txt.
std::string make_bundle_archive(const std::string& top, const std::string& exe,
                                const std::string& version) {
  return make_tar({
      {.path = top + "/", .type = TarEntry::Type::Directory, .mode = 0755},
      {.path = top + "/Contents/", .type = TarEntry::Type::Directory, .mode = 0755},
      {.path = top + "/Contents/Info.plist", .content = info_plist_xml(exe)},
      {.path = top + "/Contents/MacOS/", .type = TarEntry::Type::Directory, .mode = 0755},
      {.path = top + "/Contents/MacOS/" + exe,
       .content = "#!/bin/sh\necho " + version + "\n",
       .mode = 0755},
      {.path = top + "/Contents/Resources/version.txt", .content = version},
      {.path = top + "/corvanta-bundle.json", .content = bundle_marker_text(version)},
  });
}

std::string bundle_marker_text(const std::string& version,
                               const std::optional<std::string>& package_manager) {
  // Parsing serves only as a test: "1.2.3" goes into the marker with its text unchanged, while
  // "abc" becomes 0.0.1. In a bundle archive version.txt still holds "abc".
  return format_bundle_marker({std::string(kTestIdentifier),
                               parse_semantic_version(version) ? version : "0.0.1",
                               package_manager});
}

namespace {

// Standard input is /dev/null, so a command that reads it gets end of file instead of waiting for
// someone to type.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

}  // namespace

MinisignKeys::MinisignKeys() {
  m_public = m_dir.path() / "key.pub";
  m_secret = m_dir.path() / "key.sec";
  // -W makes a key without a password, so later signing needs no prompt. The single quotes protect
  // spaces in the paths but not a single quote.
  run(fmt::format("minisign -G -W -f -p '{}' -s '{}'", m_public.string(), m_secret.string()));
}

std::string MinisignKeys::public_key_text() const {
  return read_file(m_public);
}

minisign::PublicKey MinisignKeys::public_key() const {
  return *minisign::parse_public_key(public_key_text());
}

std::string MinisignKeys::public_key_line() const {
  const std::string text = public_key_text();
  // Skips the comment line. For "c\nRWabc\n" start is 2 and the next newline is at 7, which gives
  // "RWabc". Without a final newline the count is huge and substr() stops at the end of the text.
  const auto start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

std::string MinisignKeys::key_id() const {
  return minisign::key_id_text(public_key().key_id);
}

// The signature is written beside the file: update.tar.gz gets update.tar.gz.minisig.
fs::path MinisignKeys::sign_file(const fs::path& file, bool legacy) const {
  fs::path signature = file.string() + ".minisig";
  run(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}'", legacy ? "-l" : "", m_secret.string(),
                  file.string(), signature.string()));
  return signature;
}

std::string MinisignKeys::sign(const std::string& data, bool legacy,
                               const std::string& trusted_comment) const {
  fs::path file = m_dir.path() / "data.bin";
  fs::path signature = m_dir.path() / "data.bin.minisig";
  write_file(file, data);
  // Each call reuses the same file names, so the previous signature is removed first and cannot be
  // mistaken for the new one. For the same reason calls on one object must not overlap.
  fs::remove(signature);
  // The trusted comment goes through a file so any byte of it reaches minisign unchanged.
  write_file(m_dir.path() / "comment.txt", trusted_comment);
  // The double quotes keep the substituted comment a single argument, with its tabs and spaces
  // intact.
  run(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t \"$(cat '{}')\"", legacy ? "-l" : "",
                  m_secret.string(), file.string(), signature.string(),
                  (m_dir.path() / "comment.txt").string()));
  return read_file(signature);
}

std::string base64(const std::string& bytes) {
  return encode_base64(bytes);
}

std::vector<std::string> list_tree(const fs::path& root) {
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string name = fs::relative(it->path(), root).string();
    // Links are tested first because is_directory() follows them, and a link to a folder would
    // otherwise be listed as a folder.
    if (it->is_symlink()) {
      name += " -> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      name += "/";
    }
    names.push_back(name);
  }
  // Directory iteration has no defined order; sorting makes the list comparable with a fixed
  // expectation.
  std::sort(names.begin(), names.end());
  return names;
}

// Looks at the top level of root alone, and returns the names in whatever order the iterator
// gives.
std::vector<std::string> leftover_work_directories(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("corvanta-update-backup-") || name.starts_with("corvanta-update-staging-"))
      names.push_back(name);
  }
  return names;
}

}  // namespace corvanta::testing
