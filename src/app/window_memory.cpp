/*
 * Maps a window label to a path in the user's state folder, then reads or writes one placement
 * there as text whose format encode_placement and decode_placement define. Loading turns every
 * failure into no placement, so a caller falls back to defaults, while saving returns the step
 * that failed with its errno text. Nothing is kept between calls.
 */
#include "app/window_memory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "base/unique_fd.h"

namespace corvanta {

namespace {

// A state file is a few lines; anything larger is not one of ours.
constexpr std::uintmax_t kLargestFile = 4096;

Result<void> errno_failure(std::string_view what, const std::filesystem::path& path, int error) {
  return fail(fmt::format("cannot {} {}: {}", what, path.string(), std::strerror(error)));
}

}  // namespace

std::optional<std::filesystem::path> window_placement_file(
    std::string_view label, const system::EnvironmentReader& environment) {
  auto folder = system::user_folder(system::UserFolder::State, environment);
  if (!folder) return std::nullopt;
  return *folder / "Corvanta" / fmt::format("window-{}.conf", label);
}

std::optional<WindowPlacement> load_window_placement(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  // The size is checked before reading, so an oversized file is never pulled into memory; a
  // missing file ends here too, through the error code.
  if (error || size > kLargestFile) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return decode_placement(text);
}

Result<void> save_window_placement(const std::filesystem::path& file,
                                   const WindowPlacement& placement) {
  const auto folder = file.parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    // Only the last folder gets mode 0700; its parents take the default mode. A failure here is
    // left for mkdir to report, and EEXIST covers a folder that appeared since the check.
    std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return errno_failure("make", folder, errno);
  }
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
  // fills in the X's in place, so this string then names the real file for unlink and rename.
  std::string temporary = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // 0600
  if (!fd) return errno_failure("write", temporary, errno);
  const std::string text = encode_placement(placement);
  // A short write counts as failure, and fsync puts the data on disk before the rename makes it
  // visible under the final name.
  const bool written =
      ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
      ::fsync(fd.get()) == 0;
  // Kept now, since closing the descriptor and unlinking may overwrite errno.
  const int write_error = errno;
  fd = UniqueFd();
  if (!written) {
    ::unlink(temporary.c_str());
    return errno_failure("write", temporary, write_error);
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int rename_error = errno;
    ::unlink(temporary.c_str());
    return errno_failure("replace", file, rename_error);
  }
  return {};
}

}  // namespace corvanta
