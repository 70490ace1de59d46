#include "update/install/privileged_install.h"

#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/try.h"
#include "platform/privileged_runner.h"
#include "update/delta/delta_format.h"
#include "update/install/bundle_folder.h"
#include "update/install/delta_install.h"
#include "update/install/release_version.h"
#include "update/signature/key_rotation.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {

namespace {

// A signature file in Base64 is well under 1 KiB, and so is each rotation statement.
constexpr std::size_t kMaxSignatureLine = (kMaxKeyRotations + 1) * 2048;

Result<std::string> read_to_end(int fd, std::uint64_t limit) {
  std::string data;
  char block[65536];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > limit)
      return fail(Error::Kind::InvalidInput, "the update archive is too large");
    data.append(block, static_cast<std::size_t>(n));
  }
}

struct SignatureLine {
  std::string_view signature;
  std::vector<std::string> key_rotation;  // the statements' text, decoded
};

Result<SignatureLine> read_signature_line(std::string_view line) {
  SignatureLine read;
  const auto first_end = line.find(' ');
  read.signature = line.substr(0, first_end);
  for (std::size_t start = first_end; start != std::string_view::npos;) {
    const auto end = line.find(' ', start + 1);
    const auto word = line.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    read.key_rotation.push_back(TRY(decode_signature_file(word)));
    start = end;
  }
  return read;
}

}  // namespace

std::string privileged_signature_line(std::string_view signature,
                                      const std::vector<std::string>& key_rotation) {
  std::string line(signature);
  for (const auto& statement : key_rotation) (line += ' ') += encode_base64(statement);
  return line;
}

Result<InstallOutcome> run_privileged_install(const std::filesystem::path& executable, int input,
                                              std::string_view pubkey, Downgrades downgrades,
                                              const InstallEnvironment& environment) {
  // Before anything else: root works only in folders nobody else may change. Every path below is
  // then walked again through descriptors.
  std::error_code error;
  auto own = std::filesystem::canonical(executable, error);
  if (error) return fail(Error::Kind::Io, error.message());
  const auto bundle = own.parent_path();
  TRY(open_administrator_folder(bundle));

  const std::string received = TRY(read_to_end(input, kMaxUpdateArchiveSize + kMaxSignatureLine));
  const std::string_view data = received;
  const auto line_end = data.find('\n');
  if (line_end == std::string_view::npos || line_end > kMaxSignatureLine)
    return fail(Error::Kind::InvalidInput, "the privileged install received no signature line");
  const SignatureLine line = TRY(read_signature_line(data.substr(0, line_end)));
  const std::string_view signature = line.signature;
  const std::string_view archive = data.substr(line_end + 1);

  // A key the caller names is worth nothing here: only a chain of rotation statements that this
  // step follows from its own built-in key makes another key sign an update. The step keeps no
  // state, so it cannot tell a chain that was since replaced from the newest one; the archive
  // must still be a newer release of this application (below).
  const std::string key = TRY(archive_key_through_rotations(signature, pubkey, line.key_rotation));
  // The bytes checked here are the bytes unpacked below: they live only in this process.
  TRY(verify_update_signature(archive, signature, key));

  // Nothing the user's process says about versions is taken: the signed trusted comment names
  // the release when the release tool wrote it, and the bundle being replaced is the floor.
  ReleaseClaim release{.version = trusted_comment_version(signature).value_or(""),
                       .allow_downgrades = downgrades == Downgrades::Allowed};
  // A delta names its versions in its own comment form, which it must carry; the rebuild then
  // checks the installed bundle against it file by file.
  if (is_delta(archive)) {
    const ParsedDelta delta = TRY(check_delta_release(archive, signature, environment.identifier,
                                                      "", "", release.allow_downgrades));
    release.version = delta.header.to;
  }
  return replace_bundle_in_place(bundle, archive, release, environment, FolderTrust::Administrator);
}

}  // namespace corvanta
