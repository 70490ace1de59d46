// Deltas made by the release tool, installed by the shell through a local HTTPS server: the
// installed bundle must equal the full archive's, and every reason to fall back to the full
// archive must do so visibly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "delta_fixtures.h"
#include "headless_session.h"
#include "https_test_server.h"
#include "update/check/update_manifest.h"
#include "update/delta/delta_format.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Gives the command's exit code, or -1 when it did not exit normally, such as when a signal killed
// it, so that such an end can't pass for the 0 the callers expect.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Releases made once for every test: 2.0.8, and three 2.0.9 releases each with a delta from it.
class DeltaReleases : public ::testing::Test {
 protected:
  // The paths point into the suite's folder. `delta` stays empty for a release made without an
  // earlier one, and `entry` is the linux-x86_64 entry read back from the manifest that the
  // release tool wrote.
  struct Release {
    fs::path archive;
    fs::path delta;
    ManifestPlatformEntry entry;
  };

  // The folder has to exist first because make_release writes into it. The old release is made
  // with an empty `earlier`, so it has no delta, and its archive is later the base for each 2.0.9
  // release.
  static void SetUpTestSuite() {
    s_dir = new testing::TempDir("corvanta-delta-e2e-");
    s_old = make_release("old", "2.0.8", [](const fs::path&) {}, {});
    s_cases = new std::map<std::string, Release>;
  }

  static void TearDownTestSuite() {
    delete s_cases;
    delete s_dir;
  }

  // The 2.0.9 release of one case, made when a test first needs it: only the version changed,
  // a data file changed, or the server's program relinked.
  static const Release& new_release(const std::string& name) {
    // The map is static and so outlives each test's fixture: "relink", which both tests use, is
    // built once. Adding entries to a std::map leaves references to the others valid, which the
    // returned reference depends on.
    if (auto it = s_cases->find(name); it != s_cases->end()) return it->second;
    // "version" matches neither condition below and keeps this empty change, so its bundle differs
    // from the old one only in the marker file that holds the version.
    std::function<void(const fs::path&)> change = [](const fs::path&) {};
    if (name == "data")
      change = [](const fs::path& bundle) {
        std::string catalog = testing::read_file(bundle / "data/catalog.json");
        // Overwrites single bytes at 50, 1550, 3050 and so on, which spreads small edits over the
        // catalog without changing its length.
        for (std::size_t at = 50; at < catalog.size(); at += 1500) catalog[at] = '#';
        testing::write_file(bundle / "data/catalog.json", catalog);
      };
    if (name == "relink")
      change = [](const fs::path& bundle) {
        // Replaces the image that make_release wrote with program_image(20000), under the same
        // path and mode, so the two releases differ in this program's contents as well as in the
        // marker.
        testing::write_file(bundle / "lib/server-core", testing::program_image(20000, 3000), 0755);
      };
    return s_cases->emplace(name, make_release(name, "2.0.9", change, s_old.archive)).first->second;
  }

  // A bundle whose launcher is the update driver, released with tools/release (with a delta
  // from `earlier` when given).
  static Release make_release(const std::string& name, const std::string& version,
                              const std::function<void(const fs::path&)>& change,
                              const fs::path& earlier) {
    // Each release has a folder named after its case, so a name can be used once per suite:
    // copy_file below fails if its target already exists. The cache in new_release keeps to this.
    const fs::path folder = s_dir->path() / name;
    const fs::path bundle = folder / "Corvanta";
    fs::create_directories(bundle / "webkit-extension");
    fs::create_directories(bundle / "data");
    fs::create_directories(bundle / "lib");
    // update() starts this file as the bundle's launcher, so the driver runs from inside the
    // installation that it updates.
    fs::copy_file(fs::path(CORVANTA_BUILD_BIN) / "update_relaunch_driver", bundle / "corvanta");
    testing::write_file(bundle / "corvanta-shell", "#!/bin/sh\nexit 0\n", 0755);
    testing::write_file(bundle / "corvanta-server", "#!/bin/sh\nexec sleep 60\n", 0755);
    testing::write_file(bundle / "webkit-extension/libcorvanta-page-bridge.so", "module", 0644);
    testing::write_file(bundle / "lib/server-core", testing::program_image(20000), 0755);
    testing::write_file(bundle / "data/catalog.json",
                        testing::old_release_files().files.at("data/catalog.json"), 0644);
    testing::write_file(bundle / "corvanta-bundle.json", testing::bundle_marker_text(version));
    // Runs after all the base files are written and before the tool packs them, so a change can
    // overwrite any of them and still end up in the archive.
    change(bundle);
    // The string goes through a shell, hence the quotes that keep a path with spaces as one
    // argument. The URL base has no port because the tests use only the file names of the
    // resulting URLs; update() puts its own server's address in front.
    std::string command = "'" + std::string(CORVANTA_SOURCE_DIR) + "/tools/release' --bundle '" +
                          bundle.string() + "' --out '" + (folder / "out").string() +
                          "' --url-base https://127.0.0.1/" + name + " --key '" +
                          s_keys().secret_key_file().string() + "'";
    if (!earlier.empty()) command += " --delta-from '" + earlier.string() + "'";
    // The variable assignment must stand before the command to apply to it. The redirection of
    // stderr comes after that of stdout so that both end up in release.log, which is shown if the
    // tool fails.
    command = "CORVANTA_DELTA_TOOL='" + std::string(CORVANTA_BUILD_BIN) + "/corvanta-delta' " +
              command + " >'" + (folder / "release.log").string() + "' 2>&1";
    // EXPECT and not ASSERT, since gtest's fatal assertions can only be used in functions that
    // return void.
    EXPECT_EQ(run(command), 0) << testing::read_file(folder / "release.log");

    Release release;
    release.archive = folder / "out" / ("corvanta-" + version + "-linux-x86_64.tar.gz");
    auto manifest_json = decode_manifest_body(testing::read_file(folder / "out/latest.json"));
    auto manifest = read_update_manifest(*manifest_json);
    EXPECT_TRUE(manifest);
    if (manifest) release.entry = manifest->platforms->at("linux-x86_64");
    // The local delta is found by the last part of its manifest URL, in the same output folder as
    // the archive.
    if (!release.entry.deltas.empty())
      release.delta = folder / "out" / fs::path(release.entry.deltas[0].url).filename();
    return release;
  }

  // One key pair, made on first use and kept for the whole run. The releases are signed with it,
  // update() hands its public half to the driver, and the second test signs its altered delta with
  // it, so these must all be the same pair.
  static const testing::MinisignKeys& s_keys() {
    static testing::MinisignKeys keys;
    return keys;
  }

  // The shell installed from release 2.0.8 in a folder of its own.
  fs::path install_old() {
    // Unpacks into the test's own folder, not the suite's. Tests that install repeatedly remove
    // "apps" after each round so that the next starts from an untouched 2.0.8.
    return testing::unpack_release(testing::read_file(s_old.archive), m_dir.path() / "apps");
  }

  // `events` holds the report's lines in order, except the one with an "answer", which is kept
  // apart. `answer` stays null if no such line was written.
  struct Outcome {
    std::vector<json> events;
    json answer;
    std::vector<std::string> log_lines;  // the shell's warnings about the delta
  };

  // Runs the installed driver against an HTTPS server that serves `files` by name.
  Outcome update(const fs::path& bundle, const Release& release, const DeltaOffer& offer,
                 const std::map<std::string, std::string>& files) {
    // The handler refers to `files` without copying it. That holds because the server is local to
    // this call and the caller's map outlives it.
    testing::HttpsTestServer server(
        testing::TestCertificates::get().server_cert, testing::TestCertificates::get().server_key,
        [&](const httplib::Request& request, httplib::Response& response) {
          // Only the last part of the path counts, matching the keys made by served(). A name
          // missing from the map gives a 404, which is how a test makes a download fail.
          const std::string name = fs::path(request.path).filename().string();
          if (auto it = files.find(name); it != files.end())
            response.set_content(it->second, "application/octet-stream");
          else
            response.status = 404;
        });
    const fs::path report = m_dir.path() / "report.jsonl";
    // The offer is passed separately from the release so that a test can alter its size, signature
    // or version while the archive's URL and signature stay those of the real release.
    testing::HeadlessSession session({
        .executable = bundle / "corvanta",
        .env = {{"CORVANTA_TEST_UPDATE_URL", server.url("/" + release.archive.filename().string())},
                {"CORVANTA_TEST_UPDATE_SIGNATURE", release.entry.signature},
                {"CORVANTA_TEST_UPDATE_PUBKEY", testing::base64(s_keys().public_key_text())},
                {"CORVANTA_TEST_UPDATE_VERSION", "2.0.9"},
                {"CORVANTA_TEST_UPDATE_DELTA_FROM", offer.from},
                {"CORVANTA_TEST_UPDATE_DELTA_URL",
                 server.url("/" + fs::path(offer.url).filename().string())},
                {"CORVANTA_TEST_UPDATE_DELTA_SIGNATURE", offer.signature},
                {"CORVANTA_TEST_UPDATE_DELTA_SIZE", std::to_string(offer.size)},
                {"CORVANTA_TEST_UPDATE_CA", testing::TestCertificates::get().ca_file.string()},
                {"CORVANTA_TEST_UPDATE_REPORT", report.string()},
                {"CORVANTA_TEST_NO_RELAUNCH", "1"}},
        .cwd = m_dir.path(),
        .args = {},
    });
    auto status = session.wait_exit(60s);
    EXPECT_EQ(status, 0) << "the update did not end well";
    Outcome outcome;
    // The defaults given to value() let records without these keys be skipped instead of throwing.
    // Only warnings that mention "delta" are kept, so other warnings don't upset the tests'
    // counts.
    for (const auto& record : session.history())
      if (record.value("op", "") == "log" && record.value("level", "") == "warning" &&
          record.value("message", "").find("delta") != std::string::npos)
        outcome.log_lines.push_back(record.value("message", ""));
    std::ifstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      json value = json::parse(line);
      if (value.contains("answer"))
        outcome.answer = value["answer"];
      else
        outcome.events.push_back(value);
    }
    return outcome;
  }

  static std::map<std::string, std::string> served(const Release& release) {
    std::map<std::string, std::string> files{
        {release.archive.filename().string(), testing::read_file(release.archive)}};
    if (!release.delta.empty())
      files[release.delta.filename().string()] = testing::read_file(release.delta);
    return files;
  }

  // The bytes downloaded after each Started, in order, with the Started's data.
  static std::vector<std::pair<json, std::uint64_t>> downloads(const Outcome& outcome) {
    // Each Started opens a new entry and Progress adds to the latest one. Started, 100, 50,
    // Started, 200 gives two entries with 150 and 200 bytes, so a delta given up halfway is not
    // counted into the archive that follows. Progress before any Started is ignored.
    std::vector<std::pair<json, std::uint64_t>> out;
    for (const auto& event : outcome.events) {
      if (event["event"] == "Started") out.emplace_back(event["data"], 0);
      if (event["event"] == "Progress" && !out.empty())
        out.back().second += event["data"]["chunkLength"].get<std::uint64_t>();
    }
    return out;
  }

  // The reference for comparison: the release's full archive unpacked beside the installation,
  // without going through the updater.
  std::map<std::string, std::string> full_tree(const Release& release) {
    return testing::tree_snapshot(
        testing::unpack_release(testing::read_file(release.archive), m_dir.path() / "full"));
  }

  // New for each test, unlike the static members below, which hold what is costly to build and are
  // shared by the suite.
  testing::TempDir m_dir;
  static testing::TempDir* s_dir;
  static Release s_old;
  static std::map<std::string, Release>* s_cases;
};

testing::TempDir* DeltaReleases::s_dir = nullptr;
DeltaReleases::Release DeltaReleases::s_old;
std::map<std::string, DeltaReleases::Release>* DeltaReleases::s_cases = nullptr;

TEST_F(DeltaReleases, EachCaseInstallsFromItsDeltaAndEqualsTheFullArchive) {
  for (const std::string name : {"version", "data", "relink"}) {
    SCOPED_TRACE(name);
    const Release& release = new_release(name);
    // Fatal, because deltas[0] is used just below.
    ASSERT_EQ(release.entry.deltas.size(), 1u);
    const fs::path bundle = install_old();
    const Outcome outcome = update(bundle, release, release.entry.deltas[0], served(release));

    // Compares the whole object, so an answer that also carried a fallbackReason would fail.
    EXPECT_EQ(outcome.answer, json({{"kind", "delta"}}));
    const auto downloaded = downloads(outcome);
    // The server offers the full archive too, so a single download, of kind "delta" and with the
    // delta's exact size, shows that the archive was not fetched as well.
    ASSERT_EQ(downloaded.size(), 1u);
    EXPECT_EQ(downloaded[0].first["kind"], "delta");
    EXPECT_EQ(downloaded[0].second, fs::file_size(release.delta));
    EXPECT_TRUE(outcome.log_lines.empty());
    EXPECT_EQ(testing::tree_snapshot(bundle), full_tree(release));
    EXPECT_TRUE(testing::leftover_work_directories(bundle.parent_path()).empty());
    fs::remove_all(m_dir.path() / "apps");
    fs::remove_all(m_dir.path() / "full");
  }
}

TEST_F(DeltaReleases, FallsBackToTheFullArchiveVisiblyAndLeavesNothingOfTheDelta) {
  // This case is chosen because its delta rebuilds lib/server-core, the file whose digest is
  // falsified below.
  const Release& release = new_release("relink");
  const DeltaOffer offer = release.entry.deltas[0];
  const std::string delta = testing::read_file(release.delta);
  const std::string delta_name = release.delta.filename().string();
  testing::MinisignKeys other_keys;
  // The release tool's delta with a rebuilt file's digest changed, signed again with the key.
  auto parsed = parse_delta(delta);
  ASSERT_TRUE(parsed);
  DeltaHeader lying = parsed->header;
  // Flipping the lowest bit always gives a different value, for example 4 for 5. The payload is
  // kept as it is, so the file is rebuilt as before and only the comparison with its digest can
  // fail.
  for (auto& entry : lying.entries)
    if (entry.path == "lib/server-core") entry.digest[0] ^= 1;
  const std::string lying_header = format_delta_header(lying);
  // The preamble is made from the new header's length, so the parts still fit together if
  // formatting the header again changes its size.
  const std::string lying_delta =
      delta_preamble(lying_header.size()) + lying_header + std::string(parsed->payload);

  // `touch` alters the installed bundle and `serve` alters the offer or the served files; a null
  // one means nothing to alter. `reason` is a part of the expected message, not all of it.
  struct Case {
    std::string name;
    std::function<void(const fs::path& bundle)> touch;
    std::function<void(DeltaOffer&, std::map<std::string, std::string>&)> serve;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"an installed file changed",
       [](const fs::path& bundle) { testing::write_file(bundle / "data/catalog.json", "{}"); },
       nullptr, "the installed file \"data/catalog.json\" is not the one of version 2.0.8"},
      {"the delta cannot be downloaded", nullptr,
       [&](DeltaOffer&, std::map<std::string, std::string>& files) { files.erase(delta_name); },
       "the delta could not be downloaded"},
      {"the delta is not the size announced", nullptr,
       [](DeltaOffer& o, std::map<std::string, std::string>&) { o.size += 1; },
       "the release announced"},
      {"the delta is signed by another key", nullptr,
       [&](DeltaOffer& o, std::map<std::string, std::string>&) {
         // Signs the genuine delta with the usual comment text but an unrelated key, so the key is
         // the only thing wrong.
         o.signature = testing::base64(
             other_keys.sign(delta, false, testing::delta_comment_text("2.0.8", "2.0.9")));
       },
       "the delta's signature does not verify"},
      {"a rebuilt file does not match its digest", nullptr,
       [&](DeltaOffer& o, std::map<std::string, std::string>& files) {
         // Bytes, size and signature have to change together. With the old size or signature, the
         // update would be turned down for one of the reasons tested above and the digest would
         // not be reached.
         files[delta_name] = lying_delta;
         o.size = lying_delta.size();
         o.signature = testing::base64(
             s_keys().sign(lying_delta, false, testing::delta_comment_text("2.0.8", "2.0.9")));
       },
       "the file \"lib/server-core\" rebuilt from the delta does not match its digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = install_old();
    // Calling an empty std::function throws, hence the test here and before `serve`.
    if (c.touch) c.touch(bundle);
    // Offer and files are copied for each case, so that what one case alters does not carry over
    // to the next.
    DeltaOffer served_offer = offer;
    auto files = served(release);
    if (c.serve) c.serve(served_offer, files);

    const Outcome outcome = update(bundle, release, served_offer, files);
    EXPECT_EQ(outcome.answer.value("kind", ""), "full");
    EXPECT_NE(outcome.answer.value("fallbackReason", "").find(c.reason), std::string::npos)
        << outcome.answer.dump();
    const auto downloaded = downloads(outcome);
    // The number of downloads is not fixed here, as a delta may have been started before the
    // fallback. The check guards the back() calls below.
    ASSERT_FALSE(downloaded.empty());
    // The progress the page shows is what was really downloaded: the full archive last.
    EXPECT_EQ(downloaded.back().first["kind"], "full");
    // The reason announced when the archive's download starts must be the same as the one in the
    // final answer.
    EXPECT_EQ(downloaded.back().first["fallbackReason"], outcome.answer["fallbackReason"]);
    EXPECT_EQ(downloaded.back().second, fs::file_size(release.archive));
    // Exactly one warning per fallback: none would hide it and a second would repeat it. It is
    // fatal because the line is indexed next.
    ASSERT_EQ(outcome.log_lines.size(), 1u);
    EXPECT_NE(outcome.log_lines[0].find("delta update from 2.0.8 to 2.0.9 not used"),
              std::string::npos);
    // This also covers the case with the changed catalog: the fallback must replace the altered
    // file, not keep it.
    EXPECT_EQ(testing::tree_snapshot(bundle), full_tree(release));
    EXPECT_TRUE(testing::leftover_work_directories(bundle.parent_path()).empty());
    fs::remove_all(m_dir.path() / "apps");
    fs::remove_all(m_dir.path() / "full");
  }
}

}  // namespace
}  // namespace corvanta
