// Measures, in one run, signature verification of a 256 MiB archive against `minisign -V` on
// the same file, and installing a 96 MiB bundle archive against `tar xzf` into a fresh folder
// (with and without a `sync` after it: the install writes the bundle to disk before it swaps).
// Prints both as ratios (ours / reference; below 1 means faster). Then one more install runs
// under strace, which shows the order of the sync calls and the time of each. Needs minisign,
// tar and strace.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "bench_files.h"
#include "update/install/bundle_marker.h"
#include "update/install/install_update_bundle.h"
#include "update/signature/verify_update_signature.h"

namespace {

namespace fs = std::filesystem;
using corvanta::bench::read_all;
using corvanta::bench::run;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

void write_random(const fs::path& path, std::size_t size, std::mt19937_64& random) {
  fs::create_directories(path.parent_path());
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto value = random();
    std::copy_n(reinterpret_cast<const char*>(&value), 8, data.data() + i);
  }
  std::ofstream(path, std::ios::binary) << data;
}

// The best of a few rounds, in seconds; `prepare` runs untimed before each.
double best_of(const std::function<void()>& work, const std::function<void()>& prepare = {}) {
  double best = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    if (prepare) prepare();
    auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void prepare_installed(const fs::path& installed) {
  fs::remove_all(installed);
  fs::create_directories(installed / "Contents/MacOS");
  // The installed copy is older: only a newer bundle replaces it.
  std::ofstream(installed / corvanta::kBundleMarkerName)
      << corvanta::format_bundle_marker({"com.corvanta.desktop", "2.0.8", {}});
  ::sync();
}

bool install(const fs::path& installed, const std::string& archive_bytes) {
  corvanta::InstallEnvironment environment{.identifier = "com.corvanta.desktop"};
  auto done = corvanta::install_update_bundle(installed, archive_bytes, "", {}, environment);
  if (!done) std::fprintf(stderr, "install failed: %s\n", done.error().message.c_str());
  return static_cast<bool>(done);
}

// One install of `archive` over a fresh old bundle at `installed`, traced: the sync calls and
// the exchange in order, each with its time.
void trace_syncs(const fs::path& self, const fs::path& archive, const fs::path& installed) {
  prepare_installed(installed);
  const fs::path log = archive.parent_path() / "syncs.log";
  run(
      fmt::format("strace -f -qq -T -e trace=fsync,fdatasync,syncfs,renameat2 -o {} {} "
                  "--install-once {} {}",
                  log.string(), self.string(), archive.string(), installed.string()));
  std::ifstream lines(log);
  double total = 0;
  std::printf("sync calls of one install, in order:\n");
  for (std::string line; std::getline(lines, line);) {
    const auto name_start = line.find_first_not_of("0123456789 ");
    const auto time_start = line.rfind('<');
    if (name_start == std::string::npos || time_start == std::string::npos) continue;
    const double seconds = std::atof(line.c_str() + time_start + 1);
    total += seconds;
    std::printf("  %-90.90s %.4f s\n",
                line.substr(name_start, line.find(" =") - name_start).c_str(), seconds);
  }
  std::printf("time in sync calls and the exchange: %.3f s\n", total);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--install-once")
    return install(argv[3], read_all(argv[2])) ? 0 : 1;
  char pattern[] = "/tmp/corvanta-update-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  std::mt19937_64 random(42);

  // Verification.
  const fs::path archive = dir / "archive.bin";
  write_random(archive, 256u << 20, random);
  run(fmt::format("minisign -G -W -f -p {0}/key.pub -s {0}/key.sec >/dev/null", dir.string()));
  run(fmt::format("minisign -S -s {0}/key.sec -m {1} -x {1}.minisig >/dev/null", dir.string(),
                  archive.string()));
  const std::string pubkey = corvanta::encode_base64(read_all(dir / "key.pub"));
  const std::string signature = corvanta::encode_base64(read_all(archive.string() + ".minisig"));

  const double minisign_seconds = best_of([&] {
    run(fmt::format("minisign -V -q -p {0}/key.pub -x {1}.minisig -m {1}", dir.string(),
                    archive.string()));
  });
  std::string bytes = read_all(archive);
  const double verify_seconds = best_of([&] {
    if (!corvanta::verify_update_signature(bytes, signature, pubkey)) std::exit(1);
  });
  const double read_and_verify_seconds = best_of([&] {
    std::string fresh = read_all(archive);
    if (!corvanta::verify_update_signature(fresh, signature, pubkey)) std::exit(1);
  });
  bytes.clear();
  bytes.shrink_to_fit();
  fs::remove(archive);

  // Install: a bundle of about 100 MiB, mostly incompressible like machine code and images,
  // with a share of small text files.
  const fs::path source = dir / "src/Corvanta.app";
  write_random(source / "Contents/MacOS/corvanta", 60u << 20, random);
  write_random(source / "Contents/MacOS/corvanta-server", 30u << 20, random);
  for (int i = 0; i < 400; ++i) {
    if (i % 2 == 0) {
      write_random(source / fmt::format("Contents/Resources/r{}/blob{}.bin", i % 20, i), 20u << 10,
                   random);
    } else {
      const fs::path page = source / fmt::format("Contents/Resources/r{}/page{}.html", i % 20, i);
      fs::create_directories(page.parent_path());
      std::ofstream(page) << std::string(16u << 10,
                                         "<p>corvanta</p>\n"[static_cast<std::size_t>(i) % 16]);
    }
  }
  run(fmt::format("chmod 755 {}/Contents/MacOS/*", source.string()));
  const std::string marker = corvanta::format_bundle_marker({"com.corvanta.desktop", "2.1.0", {}});
  std::ofstream(source / corvanta::kBundleMarkerName) << marker;
  const fs::path bundle_archive = dir / "Corvanta.app.tar.gz";
  run(fmt::format("tar czf {} -C {} Corvanta.app", bundle_archive.string(),
                  (dir / "src").string()));
  const std::string archive_bytes = read_all(bundle_archive);

  const fs::path tar_target = dir / "tar-out";
  auto fresh_tar_target = [&] {
    fs::remove_all(tar_target);
    fs::create_directories(tar_target);
    ::sync();
  };
  const double tar_seconds = best_of(
      [&] { run(fmt::format("tar xzf {} -C {}", bundle_archive.string(), tar_target.string())); },
      fresh_tar_target);
  const double tar_sync_seconds = best_of(
      [&] {
        run(fmt::format("tar xzf {} -C {} && sync", bundle_archive.string(), tar_target.string()));
      },
      fresh_tar_target);

  const fs::path installed = dir / "apps/Corvanta.app";
  const double install_seconds = best_of(
      [&] {
        if (!install(installed, archive_bytes)) std::exit(1);
      },
      [&] { prepare_installed(installed); });

  // The measured install must have produced the whole bundle.
  if (fs::file_size(installed / "Contents/MacOS/corvanta") != (60u << 20) ||
      fs::file_size(installed / "Contents/Resources/r1/page1.html") != (16u << 10)) {
    std::fprintf(stderr, "the installed bundle is incomplete\n");
    return 1;
  }

  std::printf(
      "verify 256 MiB: ours %.3f s (with reading the file %.3f s), minisign -V %.3f s, ratio %.2f "
      "(%.2f)\n",
      verify_seconds, read_and_verify_seconds, minisign_seconds, verify_seconds / minisign_seconds,
      read_and_verify_seconds / minisign_seconds);
  std::printf(
      "install %.1f MiB archive: ours %.3f s, tar xzf %.3f s (ratio %.2f), tar xzf + sync %.3f s "
      "(ratio %.2f)\n",
      static_cast<double>(archive_bytes.size()) / (1 << 20), install_seconds, tar_seconds,
      install_seconds / tar_seconds, tar_sync_seconds, install_seconds / tar_sync_seconds);
  trace_syncs(fs::canonical("/proc/self/exe"), bundle_archive, installed);
  fs::remove_all(dir);
  return 0;
}
