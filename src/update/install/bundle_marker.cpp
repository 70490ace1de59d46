/*
 * Reads, checks and writes the small JSON marker that tells an update whether a folder may be
 * replaced. Reading goes from the bundle's path to an open folder, from there to the marker's
 * bytes under a size limit, and ends in the strict parser, so a path and an open folder are held
 * to the same rules. The replacement check takes the outcome of that read, error included, and
 * turns a failed read, another application's identifier or a package manager's claim into the text
 * of a refusal. No state is kept between calls.
 */
#include "update/install/bundle_marker.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/semantic_version.h"
#include "base/try.h"
#include "base/unique_fd.h"

namespace corvanta {

namespace {

// An empty result means that an optional key is absent. A key that is present but holds "" is an
// error, so the two cases cannot be confused by the caller.
Result<std::string> string_field(const nlohmann::json& json, const char* key, bool required) {
  auto it = json.find(key);
  if (it == json.end()) {
    if (required)
      return fail(Error::Kind::InvalidInput, fmt::format("the bundle marker has no \"{}\"", key));
    return std::string();
  }
  if (!it->is_string() || it->get_ref<const std::string&>().empty())
    return fail(Error::Kind::InvalidInput,
                fmt::format("the bundle marker's \"{}\" is not a non-empty string", key));
  return it->get<std::string>();
}

}  // namespace

Result<BundleMarker> parse_bundle_marker(std::string_view text) {
  if (text.size() > kMaxBundleMarkerBytes)
    return fail(Error::Kind::InvalidInput, "the bundle marker is too large");
  // The false argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next test turns into an ordinary error.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return fail(Error::Kind::InvalidInput, "the bundle marker is not a JSON object");

  BundleMarker marker;
  marker.identifier = TRY(string_field(json, "identifier", true));

  // The version is parsed as a test and then kept as the text that was read. The delta check later
  // compares this text with the delta's "from" character by character.
  std::string version = TRY(string_field(json, "version", true));
  if (auto parsed = parse_semantic_version(version); !parsed)
    return fail(Error::Kind::InvalidInput,
                fmt::format("the bundle marker's version \"{}\" is not a semantic version: {}",
                            version, parsed.error().message));
  marker.version = std::move(version);

  std::string manager = TRY(string_field(json, "packageManager", false));
  if (!manager.empty()) marker.package_manager = std::move(manager);
  return marker;
}

// Fields are written as given, without the parser's checks: an empty identifier or an engaged but
// empty package_manager gives text that parse_bundle_marker refuses. The ordered JSON type keeps
// the keys in the order they are added here.
std::string format_bundle_marker(const BundleMarker& marker) {
  nlohmann::ordered_json json{{"identifier", marker.identifier}, {"version", marker.version}};
  if (marker.package_manager) json["packageManager"] = *marker.package_manager;
  return json.dump(2) + "\n";
}

Result<BundleMarker> read_bundle_marker(const std::filesystem::path& bundle) {
  UniqueFd folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    // errno is copied first because building the error may itself change it.
    int error = errno;
    if (error == ENOENT) return fail(Error::Kind::NotFound, errno_text(error));
    return std::unexpected(errno_error(error));
  }
  return read_bundle_marker_at(folder.get());
}

Result<BundleMarker> read_bundle_marker_at(int bundle_fd) {
  const std::string name(kBundleMarkerName);
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the regular-file
  // test below then refuses it. A symbolic link fails in the open itself because of O_NOFOLLOW.
  UniqueFd fd(::openat(bundle_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    int error = errno;
    if (error == ENOENT) return fail(Error::Kind::NotFound, errno_text(error));
    return std::unexpected(errno_error(error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_error(errno));
  if (!S_ISREG(info.st_mode))
    return fail(Error::Kind::InvalidInput, "the bundle marker is not a regular file");
  // Tested before the buffer is allocated, so the file's size cannot demand more than the limit.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxBundleMarkerBytes)
    return fail(Error::Kind::InvalidInput, "the bundle marker is too large");

  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the size from fstat is
  // reached. If the file shrank meanwhile, the read of 0 bytes ends the loop and the text is cut
  // to what arrived; bytes added after fstat are not read.
  while (done < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return parse_bundle_marker(text);
}

Result<void> check_replaceable_bundle(const std::filesystem::path& bundle,
                                      const Result<BundleMarker>& marker,
                                      std::string_view identifier) {
  if (!marker) {
    if (marker.error().kind == Error::Kind::NotFound)
      return fail(Error::Kind::InvalidInput,
                  fmt::format("The folder {} is not a Corvanta application bundle (it has no {}), "
                              "so the update will not replace it.",
                              bundle.string(), kBundleMarkerName));
    return fail(Error::Kind::InvalidInput,
                fmt::format("The application bundle {} cannot be updated: {}.", bundle.string(),
                            marker.error().message));
  }
  // The identifier is tested before the package manager, so another application's bundle is
  // refused as foreign even if it names a package manager too. That second refusal has its own
  // kind, Unsupported, which lets callers tell it from the rest.
  if (marker->identifier != identifier)
    return fail(Error::Kind::InvalidInput,
                fmt::format("The folder {} holds the bundle of another application ({}), so the "
                            "update will not replace it.",
                            bundle.string(), marker->identifier));
  if (marker->package_manager)
    return fail(Error::Kind::Unsupported,
                fmt::format("This copy of Corvanta was installed by the system's package manager "
                            "({}); update it through the package manager.",
                            *marker->package_manager));
  return {};
}

Result<BundleMarker> require_replaceable_bundle(const std::filesystem::path& bundle,
                                                std::string_view identifier) {
  auto marker = read_bundle_marker(bundle);
  // The Result is passed on unopened so that the check can word a read error for the user. Once
  // this line is passed, the marker holds a value.
  TRY(check_replaceable_bundle(bundle, marker, identifier));
  return marker;
}

}  // namespace corvanta
