// Delta updates against full archives, on the bundles bench/delta/make_cases writes:
//   - bytes: the delta of each case (made as tools/release makes it) against the full archive;
//   - time from "download finished" to "swapped in": signature verification and install of the
//     delta against the same for the full archive, on a fresh copy of the installed bundle each
//     round (median of rounds, warm page cache for both);
//   - memory: the peak anonymous memory (RssAnon, sampled) and the peak resident size of a
//     process that rebuilds each case's bundle, and of one that rebuilds a 1 GiB file from a
//     bsdiff delta and from a zstd patch.
// Usage: delta_bench CASES_DIR [ROUNDS [--skip-1gib | --only-1gib]]   (needs minisign and tar)
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "bench_files.h"
#include "make_delta.h"
#include "update/delta/delta_format.h"
#include "update/install/bundle_folder.h"
#include "update/install/delta_install.h"
#include "update/install/install_update_bundle.h"
#include "update/signature/verify_update_signature.h"

namespace {

namespace fs = std::filesystem;
using corvanta::bench::read_all;
using corvanta::bench::run;
using namespace corvanta;
using Clock = std::chrono::steady_clock;

// Picks the first run of digits after "name:", up to the next space: "RssAnon:     1234 kB" gives
// "1234". A name that is absent gives "0", so the caller's std::stol still has a number to parse.
std::string field(const std::string& status, const std::string& name) {
  const auto at = status.find(name + ":");
  if (at == std::string::npos) return "0";
  std::size_t start = status.find_first_of("0123456789", at);
  return status.substr(start, status.find(' ', start) - start);
}

// Runs `work` in a child process and answers its peak anonymous memory (sampled every
// millisecond) and its peak resident size, in MiB.
std::pair<double, double> peak_memory(const std::function<bool()>& work) {
  // The child works on its own copy of memory after the fork, so its sampled peak can only come
  // back through this pipe.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    std::atomic<bool> done = false;
    std::atomic<long> peak_anon = 0;
    // The sampler reads the child's own status file while `work` runs on the main thread. A peak
    // shorter than the sampling pause can slip between two readings; the resident peak does not
    // have this limit, because the kernel tracks it.
    std::thread sampler([&] {
      while (!done) {
        std::ifstream in("/proc/self/status");
        std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        peak_anon = std::max(peak_anon.load(), std::stol(field(status, "RssAnon")));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const bool ok = work();
    done = true;
    // The sampler has to be joined before the peak is read, or a last reading could still be on
    // its way.
    sampler.join();
    // No real sample is negative, so -1 can stand for failed work in the same single value.
    const long value = ok ? peak_anon.load() : -1;
    // The child leaves through _exit on both paths: a normal exit would run the parent's exit
    // handlers a second time and flush any table text still buffered in stdout, printing it twice.
    if (::write(pipe_fds[1], &value, sizeof value) != sizeof value) ::_exit(1);
    ::_exit(ok ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end by now, so a child that dies before reporting makes
  // the read return 0 and leaves -1 here, rather than blocking for good.
  long anon = -1;
  if (::read(pipe_fds[0], &anon, sizeof anon) != sizeof anon) anon = -1;
  ::close(pipe_fds[0]);
  // wait4 gives the usage of this one child; RUSAGE_CHILDREN would give the largest of all
  // children waited for so far, and an earlier case could hide a later one.
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  if (anon < 0) {
    std::fprintf(stderr, "the rebuild failed\n");
    std::exit(1);
  }
  // Both figures are in KiB on Linux, so one division by 1024 gives MiB for each.
  return {anon / 1024.0, usage.ru_maxrss / 1024.0};
}

// A key pair made for this run, without a password (-W) so that signing never prompts. The folder
// must exist before construction, and it holds the secret key until main removes it.
struct Keys {
  fs::path dir;
  std::string pubkey;
  explicit Keys(const fs::path& where) : dir(where) {
    run(fmt::format("minisign -G -W -f -p '{0}/key.pub' -s '{0}/key.sec' >/dev/null",
                    dir.string()));
    // The whole public key file, comment line included, is encoded, and this is the form handed to
    // verify_update_signature.
    pubkey = encode_base64(read_all(dir / "key.pub"));
  }
  // Leaves FILE.sig beside the signed file and returns its whole content in base64. `comment`
  // becomes the trusted comment, which minisign covers with the signature too.
  std::string sign(const fs::path& file, const std::string& comment) const {
    run(fmt::format("minisign -S -s '{}/key.sec' -m '{}' -x '{}.sig' -t '{}' >/dev/null",
                    dir.string(), file.string(), file.string(), comment));
    return encode_base64(read_all(file.string() + ".sig"));
  }
};

// A fresh installed copy of the old release, as the user has it.
fs::path fresh_install(const fs::path& cases, const fs::path& where) {
  // The previous round has already updated this folder, so it is dropped rather than unpacked
  // over; otherwise files of the new release could remain.
  fs::remove_all(where);
  fs::create_directories(where);
  run(fmt::format("tar -xzf '{}' -C '{}'",
                  (cases / "old/corvanta-2.0.8-linux-x86_64.tar.gz").string(), where.string()));
  return where / "Corvanta";
}

// `bytes` may be a full archive or a delta: both go through the same two calls, which is what
// makes the times comparable. A failure ends the program, so no time of a broken install reaches
// the median.
double install_seconds(const fs::path& bundle, const std::string& bytes,
                       const std::string& signature, const std::string& pubkey) {
  const auto start = Clock::now();
  if (auto verified = verify_update_signature(bytes, signature, pubkey); !verified) {
    std::fprintf(stderr, "verification failed: %s\n", verified.error().message.c_str());
    std::exit(1);
  }
  auto installed = install_update_bundle(
      bundle, bytes, signature, ReleaseClaim{.version = "2.0.9"},
      InstallEnvironment{.identifier = "com.corvanta.desktop", .running_version = "2.0.8"});
  if (!installed) {
    std::fprintf(stderr, "install failed: %s\n", installed.error().message.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its own copy to sort and needs at least one value. With an even count it gives the upper
// of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Hashes in 1 MiB blocks, so a file of any size needs only one block of memory. The result equals
// a one-shot unkeyed crypto_generichash of the same bytes and digest length, which one_gib relies
// on for the new file.
FileDigest digest_of_file(const fs::path& path) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, kFileDigestSize);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // The last, short block makes read fail although it delivered bytes; the gcount test lets that
  // block be hashed before the loop ends.
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
    crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(block.data()),
                              static_cast<std::size_t>(in.gcount()));
  FileDigest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

// Compresses `data` into a single frame. With a prefix, matches may point into those bytes, so the
// frame can only be decoded by someone holding the same prefix; this is how a patch against the
// old file is made.
std::string zstd_frame(std::string_view data, int level, const void* prefix = nullptr,
                       std::size_t prefix_size = 0, int window_log = 24) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
  if (prefix) {
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_refPrefix(context, prefix, prefix_size);
  }
  ZSTD_CCtx_setPledgedSrcSize(context, data.size());
  // ZSTD_compressBound is the worst case, so the output cannot run out of room; the string is cut
  // to the real size afterwards.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size =
      ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) {
    std::fprintf(stderr, "zstd: %s\n", ZSTD_getErrorName(size));
    std::exit(1);
  }
  out.resize(size);
  return out;
}

// bsdiff's number form: eight bytes, lowest first, holding the magnitude, with the sign in the top
// bit of the last byte rather than two's complement. 258 becomes 02 01 00 00 00 00 00 00, and -1
// becomes 01 00 00 00 00 00 00 80.
std::string bsdiff_number(std::int64_t value) {
  std::string out(8, '\0');
  std::uint64_t magnitude = static_cast<std::uint64_t>(value < 0 ? -value : value);
  for (int i = 0; i < 8; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>(magnitude >> (8 * i));
  if (value < 0) out[7] = static_cast<char>(out[7] | 0x80);
  return out;
}

// A 1 GiB program changed in a few places, and the delta that makes the new one, in both patch
// forms: what matters is the rebuild's memory, so the patches are built directly (bsdiff itself
// would need about 17 GiB to diff it).
void one_gib(const fs::path& work) {
  const std::uint64_t size = (1ull << 30) - (1ull << 20);  // the marker fits beside it
  const fs::path bundle = work / "big/Corvanta";
  fs::create_directories(bundle);
  {
    std::ofstream marker(bundle / "corvanta-bundle.json");
    marker << R"({"identifier": "com.corvanta.desktop", "version": "2.0.8"})"
           << "\n";
  }
  // Random bytes do not compress by themselves, so a small patch can only come from matches with
  // the old file. The fixed seed gives the same content on each run, and the size is a multiple of
  // 8, so the loop fills it to the end.
  std::string old_content(size, '\0');
  std::mt19937_64 random(3);
  for (std::size_t i = 0; i + 8 <= old_content.size(); i += 8) {
    const std::uint64_t value = random();
    std::memcpy(old_content.data() + i, &value, 8);
  }
  {
    std::ofstream out(bundle / "server", std::ios::binary);
    out.write(old_content.data(), static_cast<std::streamsize>(old_content.size()));
  }
  std::string new_content = old_content;
  // Flips one byte at offset 4096 and then every 64 MiB, which is 16 bytes in the 1023 MiB file.
  // XOR with a non-zero value is sure to change each of them.
  for (std::size_t at = 4096; at < new_content.size(); at += 64ull << 20) new_content[at] ^= 0x5a;
  // bsdiff stores new minus old, byte by byte and modulo 256, and the rebuild adds it back: 0x10
  // changed to 0x4a is stored as 0x3a. All but the 16 changed bytes are zero, so this compresses
  // to very little.
  std::string diff(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    diff[i] = static_cast<char>(new_content[i] - old_content[i]);

  const FileDigest marker_digest = digest_of_file(bundle / "corvanta-bundle.json");
  const FileDigest old_digest = digest_of_file(bundle / "server");
  FileDigest new_digest{};
  // The new content is never written to disk, so it is hashed from memory.
  crypto_generichash(new_digest.data(), new_digest.size(),
                     reinterpret_cast<const unsigned char*>(new_content.data()), size, nullptr, 0);
  const auto marker_size = fs::file_size(bundle / "corvanta-bundle.json");

  std::vector<std::pair<std::string, std::string>> deltas;  // name, bytes
  for (const bool bsdiff : {true, false}) {
    DeltaHeader header{.identifier = "com.corvanta.desktop",
                       .from = "2.0.8",
                       .to = "2.0.9",
                       .platform = "linux-x86_64",
                       .old_files = {{"corvanta-bundle.json", marker_size, marker_digest},
                                     {"server", size, old_digest}}};
    DeltaEntry marker{.path = "corvanta-bundle.json", .type = DeltaEntry::Type::File, .mode = 0644};
    marker.size = marker_size;
    marker.digest = marker_digest;
    marker.content = DeltaEntry::Content::Copy;
    marker.old_path = "corvanta-bundle.json";
    DeltaEntry server{.path = "server", .type = DeltaEntry::Type::File, .mode = 0755};
    server.size = size;
    server.digest = new_digest;
    server.old_path = "server";
    std::string payload;
    if (bsdiff) {
      server.content = DeltaEntry::Content::Bsdiff;
      // One control triple describes the whole file: add `size` bytes of the diff to the old
      // bytes, take 0 bytes from the extra block, move 0 in the old file.
      const std::string control = zstd_frame(
          bsdiff_number(static_cast<std::int64_t>(size)) + bsdiff_number(0) + bsdiff_number(0), 3);
      const std::string diff_frame = zstd_frame(diff, 3);
      const std::string extra = zstd_frame("", 3);
      // Each pair is offset and length, counted from the start of the payload, so these must
      // follow the order of the concatenation below. With a control of 20 bytes and a diff of 100,
      // the diff is {20, 100} and the extra block starts at 120.
      server.control = {0, control.size()};
      server.range = {control.size(), diff_frame.size()};
      server.extra = {control.size() + diff_frame.size(), extra.size()};
      payload = control + diff_frame + extra;
    } else {
      server.content = DeltaEntry::Content::Patch;
      // A window log of 31 spans 2 GiB, enough for the old file and the new one together. With the
      // default of 24, only 16 MiB, the matching old bytes almost 1 GiB back would be out of
      // reach.
      payload = zstd_frame(new_content, 1, old_content.data(), old_content.size(), 31);
      server.range = {0, payload.size()};
    }
    header.entries = {marker, server};
    // The header text must be final here, entries included, because the preamble is built from its
    // length.
    const std::string text = format_delta_header(header);
    deltas.emplace_back(bsdiff ? "bsdiff" : "patch", delta_preamble(text.size()) + text + payload);
  }
  // The measuring process starts with nothing of the files in its memory: only the delta.
  std::string().swap(new_content);
  // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
  // capacity and the forked child would inherit it.
  std::string().swap(old_content);
  std::string().swap(diff);
  for (const auto& [kind, delta] : deltas) {
    // Both forms are rebuilt from the same bundle folder, each into a staging folder of its own
    // that the child removes again.
    const auto [anon, resident] = peak_memory([&] {
      auto folder = open_folder(work / "big");
      auto installed = open_folder_at(folder->get(), "Corvanta");
      auto staging_name = make_folder_at(folder->get(), "staging-");
      auto staging = open_folder_at(folder->get(), *staging_name);
      auto rebuilt = rebuild_bundle_from_delta(delta, installed->get(), staging->get(), {});
      if (!rebuilt) std::fprintf(stderr, "rebuild: %s\n", rebuilt.error().message.c_str());
      remove_tree_at(folder->get(), *staging_name);
      return bool(rebuilt);
    });
    std::printf(
        "1 GiB file, %-6s delta %9zu bytes: peak anonymous %.1f MiB, peak resident %.1f MiB\n",
        kind.c_str(), delta.size(), anon, resident);
  }
  fs::remove_all(work / "big");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: delta_bench CASES_DIR [ROUNDS] [--skip-1gib]\n");
    return 2;
  }
  // Has to come before any hashing. It returns 1 when the library is already initialised, so only
  // a negative result is a failure.
  if (sodium_init() < 0) return 1;
  const fs::path cases = fs::absolute(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The flags are looked for only in the third argument, so ROUNDS must be given before them.
  const bool skip_big = argc > 3 && std::string(argv[3]) == "--skip-1gib";
  const bool only_big = argc > 3 && std::string(argv[3]) == "--only-1gib";
  const fs::path work = cases / "bench-work";
  fs::remove_all(work);
  fs::create_directories(work);
  const Keys keys(work);

  std::printf("%-8s %12s %12s %8s %10s %10s %10s %7s %10s %10s\n", "case", "full bytes",
              "delta bytes", "delta %", "saved", "full s", "delta s", "ratio", "anon MiB",
              "rss MiB");
  for (const std::string name : {"version", "data", "relink"}) {
    if (only_big) break;
    const fs::path archive = cases / name / "corvanta-2.0.9-linux-x86_64.tar.gz";
    const fs::path delta_file = work / (name + ".delta");
    // The time to make the delta is shown at the end of the row, but it is no part of the install
    // times.
    const auto made_start = Clock::now();
    auto made = delta_tool::make_delta((cases / "old/corvanta-2.0.8-linux-x86_64.tar.gz").string(),
                                       archive.string(), delta_file.string(), 19);
    if (!made) {
      std::fprintf(stderr, "%s\n", made.error().message.c_str());
      return 1;
    }
    const double make_seconds = std::chrono::duration<double>(Clock::now() - made_start).count();
    const std::string full = read_all(archive);
    const std::string delta = read_all(delta_file);
    const std::string full_signature = keys.sign(archive, "corvanta 2.0.9 linux-x86_64 bench");
    const std::string delta_signature =
        keys.sign(delta_file, "corvanta-delta 2.0.8 2.0.9 linux-x86_64 bench");

    std::vector<double> full_times, delta_times;
    for (int round = 0; round < rounds; ++round) {
      // The fresh copy is unpacked while the arguments are evaluated, before install_seconds
      // starts its clock. Full and delta alternate within a round, so a slow spell of the machine
      // tends to affect both.
      full_times.push_back(
          install_seconds(fresh_install(cases, work / "apps"), full, full_signature, keys.pubkey));
      delta_times.push_back(install_seconds(fresh_install(cases, work / "apps"), delta,
                                            delta_signature, keys.pubkey));
    }
    const fs::path bundle = fresh_install(cases, work / "apps");
    // Only the install runs in the child; the signature check timed above is not part of these
    // memory figures.
    const auto [anon, resident] = peak_memory([&] {
      return bool(install_update_bundle(
          bundle, delta, delta_signature, ReleaseClaim{.version = "2.0.9"},
          InstallEnvironment{.identifier = "com.corvanta.desktop", .running_version = "2.0.8"}));
    });
    // The ratio is delta time over full time, so below 1 means the delta is quicker: 0.5 s against
    // 2 s prints 0.25x.
    std::printf(
        "%-8s %12zu %12zu %7.2f%% %10zu %10.3f %10.3f %6.2fx %10.1f %10.1f   (made in %.0f s)\n",
        name.c_str(), full.size(), delta.size(), 100.0 * double(delta.size()) / double(full.size()),
        full.size() - delta.size(), median(full_times), median(delta_times),
        median(delta_times) / median(full_times), anon, resident, make_seconds);
    // Shows each row as soon as its case is done, even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  if (!skip_big) one_gib(work);
  fs::remove_all(work);
}
