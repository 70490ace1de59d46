/*
 * Persists the updater's state as one JSON object and gives callers a locked read-modify-write on
 * it. A change takes the process-wide mutex, loads the file, runs the caller's function on the
 * result and saves if the state now differs. Loading is lenient and saving is strict: text that
 * does not parse, or a field of the wrong type, falls back to its default, while a failed write is
 * returned as an error. The mutex covers threads of this process, not other processes.
 */
#include "update/check/update_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/unique_fd.h"
#include "system/system.h"

namespace corvanta {

namespace {

using json = nlohmann::json;

// A local static is built on first use, and C++ makes that initialisation thread-safe.
std::mutex& state_mutex() {
  static std::mutex mutex;
  return mutex;
}

// write may accept fewer bytes than asked, so the rest is offered again until nothing is left; a
// call interrupted by a signal is simply repeated.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Builds the path from its first component down. EEXIST counts as success, and a folder that
// already exists keeps the mode it has.
Result<void> make_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path walked;
  for (const auto& part : folder) {
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(errno_error(errno));
  }
  return {};
}

json to_json(const UpdateState& state) {
  json out = {{"feedSequence", state.feed_sequence}};
  if (state.rollout_bucket) out["rolloutBucket"] = *state.rollout_bucket;
  if (state.rotated_key)
    out["rotatedKey"] = {{"key", state.rotated_key->key_line},
                         {"sequence", state.rotated_key->sequence},
                         {"root", state.rotation_root},
                         {"statements", state.rotated_key->statements}};
  return out;
}

// Each field is checked separately, so one bad value does not cost the others. A discarded parse
// result is not an object and gives the default state.
UpdateState from_json(const json& in) {
  UpdateState state;
  if (!in.is_object()) return state;
  if (auto it = in.find("feedSequence"); it != in.end() && it->is_number_unsigned())
    state.feed_sequence = it->get<std::uint64_t>();
  // A bucket outside the range is dropped as if never drawn: 99 is kept, 100 is not.
  if (auto it = in.find("rolloutBucket");
      it != in.end() && it->is_number_unsigned() && it->get<std::uint64_t>() < kRolloutBuckets)
    state.rollout_bucket = it->get<std::uint32_t>();
  if (auto it = in.find("rotatedKey"); it != in.end() && it->is_object()) {
    const auto key = it->find("key");
    const auto sequence = it->find("sequence");
    const auto root = it->find("root");
    // Key, sequence and root are taken together or not at all, so a rotated key never appears
    // without the root it was accepted under.
    if (key != it->end() && key->is_string() && sequence != it->end() &&
        sequence->is_number_unsigned() && root != it->end() && root->is_string()) {
      state.rotated_key = RotatedKey{key->get<std::string>(), sequence->get<std::uint64_t>(), {}};
      state.rotation_root = root->get<std::string>();
      // Without its statements the key is still trusted here; only the privileged install
      // step, which checks them, cannot follow it.
      if (const auto statements = it->find("statements");
          statements != it->end() && statements->is_array() &&
          std::all_of(statements->begin(), statements->end(),
                      [](const json& text) { return text.is_string(); }))
        state.rotated_key->statements = statements->get<std::vector<std::string>>();
    }
  }
  return state;
}

Result<void> save(const std::filesystem::path& file, const UpdateState& state) {
  const auto folder = file.parent_path();
  if (auto made = make_private_folders(folder); !made) return made;
  const auto temporary = file.string() + ".new";
  // The mode given here applies only when open creates the file, and O_NOFOLLOW makes open fail if
  // the temporary name is a symbolic link.
  UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(errno_error(errno));
  // A file left by an older run may have other bits; the state is this user's alone.
  if (::fchmod(out.get(), 0600) != 0) return std::unexpected(errno_error(errno));
  if (auto written = write_all(out.get(), to_json(state).dump() + "\n"); !written) return written;
  // The content must reach the disk before the rename; otherwise a crash could leave the real name
  // pointing at an incomplete file.
  if (::fsync(out.get()) != 0) return std::unexpected(errno_error(errno));
  out.reset();
  if (::rename(temporary.c_str(), file.c_str()) != 0) return std::unexpected(errno_error(errno));
  // Best effort: the new state is already in place by now, so a failure here is not reported as a
  // failed write.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return {};
}

}  // namespace

std::optional<std::filesystem::path> default_update_state_file() {
  auto folder = system::user_folder(system::UserFolder::State);
  if (!folder) return std::nullopt;
  return *folder / "Corvanta" / "update-state.json";
}

UpdateState load_update_state(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return from_json(json::parse(text.str(), nullptr, false));
}

// The callback runs with the mutex held and must not call this function again, since std::mutex is
// not recursive.
Result<UpdateState> change_update_state(const std::filesystem::path& file,
                                        const std::function<void(UpdateState&)>& change) {
  std::lock_guard lock(state_mutex());
  UpdateState state = load_update_state(file);
  const UpdateState before = state;
  change(state);
  // An unchanged state causes no disk write and therefore cannot fail.
  if (state != before) {
    if (auto saved = save(file, state); !saved)
      return fail(saved.error().kind, "The update state " + file.string() +
                                          " could not be written: " + saved.error().message);
  }
  return state;
}

std::uint32_t draw_rollout_bucket() {
  std::random_device source;
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::uint32_t> bucket(0, kRolloutBuckets - 1);
  return bucket(source);
}

}  // namespace corvanta
