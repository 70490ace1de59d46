// The added cost of the signed feed on an update check: reading the feed's signature file,
// verifying a 2 KiB manifest against the built-in key, the statement's sequence and expiry;
// then, apart, writing the state file when the sequence moved (it is synced to disk). Prints
// the median of many rounds in microseconds. Needs the minisign command to sign the fixture.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "bench_files.h"
#include "update/check/signed_feed.h"
#include "update/check/update_manifest.h"
#include "update/check/update_state.h"

namespace {

namespace fs = std::filesystem;
using corvanta::bench::read_all;
using corvanta::bench::run;
using Clock = std::chrono::steady_clock;

// The median of `rounds` runs of `work`, in microseconds.
double median_us(int rounds, const std::function<void()>& work) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
  return times[static_cast<std::size_t>(rounds / 2)];
}

}  // namespace

int main() {
  using namespace corvanta;
  char pattern[] = "/tmp/corvanta-feed-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  run(fmt::format("minisign -G -W -p '{0}/k.pub' -s '{0}/k.key' >/dev/null", dir.string()));

  // A feed of 2 KiB: the release's fields, notes and one platform entry.
  nlohmann::json feed = {{"version", "2.1.0"},
                         {"pub_date", "2026-12-18T10:00:00Z"},
                         {"sequence", 1797588011u},
                         {"expires", "2099-01-01T00:00:00Z"},
                         {"rollout", 10},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url",
                              "https://github.com/velmora/corvanta/releases/download/v2.1.0/"
                              "corvanta-2.1.0-linux-x86_64.tar.gz"},
                             {"signature", std::string(420, 'S')}}}}}};
  feed["notes"] = std::string(2048 - feed.dump().size() - 12, 'n');
  const std::string text = feed.dump();
  std::ofstream(dir / "latest.json", std::ios::binary) << text;
  run(
      fmt::format("minisign -S -s '{0}/k.key' -m '{0}/latest.json' -t 'corvanta-feed "
                  "1797588011 2099-01-01T00:00:00Z' >/dev/null",
                  dir.string()));
  const std::string signature = read_all(dir / "latest.json.minisig");
  const std::string pubkey = encode_base64(read_all(dir / "k.pub"));

  const FeedTrust trust{.built_in = *minisign::parse_public_key(read_all(dir / "k.pub")),
                        .rotated = std::nullopt};
  const auto now = std::chrono::system_clock::now();
  bool ok = true;
  const int rounds = 2000;
  const double verify = median_us(rounds, [&] {
    auto verified = verify_feed(text, signature, trust);
    ok = ok && verified && check_feed_freshness(verified->statement, 1, now);
  });
  // What the check did before the feed was signed, for scale: reading the manifest.
  const double read = median_us(rounds, [&] {
    auto body = decode_manifest_body(text);
    ok = ok && body && read_update_manifest(*body);
  });
  std::uint64_t sequence = 1;
  const fs::path state = dir / "state/Corvanta/update-state.json";
  const double keep = median_us(50, [&] {
    ok = ok && change_update_state(state, [&](UpdateState& s) { s.feed_sequence = ++sequence; });
  });
  const double load = median_us(rounds, [&] { ok = ok && load_update_state(state).feed_sequence; });
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "a round failed\n");
    return 1;
  }
  std::printf("feed of %zu bytes, median of %d rounds\n", text.size(), rounds);
  std::printf("verify signature + statement + freshness: %8.1f us\n", verify);
  std::printf("read the state file:                      %8.1f us\n", load);
  std::printf("read the manifest (for scale):            %8.1f us\n", read);
  std::printf("keep a new sequence (write, fsync, rename): %6.1f us (only when it moved)\n", keep);
  return 0;
}
