#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "temp_files.h"
#include "update/signature/minisign.h"

namespace corvanta::testing {

struct TarEntry {
  enum class Type { File, Directory, Symlink, Hardlink, Fifo };
  std::string path;
  Type type = Type::File;
  std::string content;  // file data
  std::string link;     // symbolic or hard link target
  mode_t mode = 0644;
};

// A gzip-compressed tar archive (or an uncompressed one) written with libarchive, so tests can
// hold entries no well-behaved packer would make.
std::string make_tar(const std::vector<TarEntry>& entries, bool gzip = true);

// The identifier the test bundles carry in their marker.
inline constexpr std::string_view kTestIdentifier = "com.corvanta.desktop";

// The text of a bundle marker of kTestIdentifier (a `version` that is not a semantic version
// is written as 0.0.1).
std::string bundle_marker_text(const std::string& version,
                               const std::optional<std::string>& package_manager = std::nullopt);

// A minimal bundle archive: <top>/Contents/Info.plist, <top>/Contents/MacOS/<exe> (executable),
// <top>/Contents/Resources/version.txt holding `version` and the bundle marker.
std::string make_bundle_archive(const std::string& top, const std::string& exe,
                                const std::string& version);

// A key pair made by the real minisign command, and signatures made with it.
class MinisignKeys {
 public:
  MinisignKeys();
  const std::filesystem::path& public_key_file() const { return m_public; }
  const std::filesystem::path& secret_key_file() const { return m_secret; }
  std::string public_key_text() const;
  minisign::PublicKey public_key() const;
  // The public key's Base64 line, as a feed names a new key.
  std::string public_key_line() const;
  // Its key id as minisign prints it.
  std::string key_id() const;
  // Signs `data`; `legacy` selects the whole-data algorithm instead of the pre-hashed one.
  std::string sign(
      const std::string& data, bool legacy = false,
      const std::string& trusted_comment = "timestamp:1700000000\tfile:update.tar.gz") const;
  // The name of the directory holding the files, for running minisign -V in benchmarks.
  const std::filesystem::path& directory() const { return m_dir.path(); }
  std::filesystem::path sign_file(const std::filesystem::path& file, bool legacy = false) const;

 private:
  TempDir m_dir{"corvanta-minisign-"};
  std::filesystem::path m_public;
  std::filesystem::path m_secret;
};

std::string base64(const std::string& bytes);

// The names of the entries of a folder, recursively, as relative paths with a trailing "/" for
// folders and " -> target" for links.
std::vector<std::string> list_tree(const std::filesystem::path& root);

// The install's working directories left in `root`.
std::vector<std::string> leftover_work_directories(const std::filesystem::path& root);

std::string info_plist_xml(const std::string& executable);

}  // namespace corvanta::testing
