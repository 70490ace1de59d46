/*
 * Runs tools/release on a small bundle and reads the results back through the application's own
 * update code, so that what the tool writes and what an installed copy accepts are tested against
 * each other. ReleaseTool holds the bundle, a key pair and the output folder; its publish step
 * releases, verifies the feed and keeps it as live.json, which the next release can merge. Tests
 * of rollout, halt and rotation are therefore chains whose order matters. ReleaseToolDeltas adds a
 * large server and archives of earlier releases, from which the tool makes deltas.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "install_fixtures.h"
#include "update/check/signed_feed.h"
#include "update/check/update_manifest.h"
#include "update/install/bundle_marker.h"
#include "update/install/delta_install.h"
#include "update/signature/verify_update_signature.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The parts of a tar header that the release promises something about. The mode keeps its file
// type bits, which S_ISREG needs later.
struct ArchiveEntry {
  std::string path;
  mode_t mode;
  la_int64_t uid;
};

// Reads the headers alone; moving to the next one skips the file data. The list ends at the first
// status other than ARCHIVE_OK, be it the end of the archive or an error.
std::vector<ArchiveEntry> list_archive(const std::string& bytes) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                &archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  EXPECT_EQ(archive_read_open_memory(reader.get(), bytes.data(), bytes.size()), ARCHIVE_OK);
  // A plain tar would open here as well, so the compression is checked separately.
  EXPECT_EQ(archive_filter_code(reader.get(), 0), ARCHIVE_FILTER_GZIP);
  std::vector<ArchiveEntry> entries;
  archive_entry* entry = nullptr;
  // The reader owns the entry and reuses it, so its values are copied out before the next header
  // is read.
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK)
    entries.push_back(
        {archive_entry_pathname(entry), archive_entry_mode(entry), archive_entry_uid(entry)});
  return entries;
}

// Gives the exit code, or -1 if the shell was ended by a signal or could not be started. Output is
// not captured: callers redirect it.
int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ReleaseTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Group-writable as a careless checkout may leave it: the release must not carry that.
    fs::create_directories(m_bundle / "icons");
    fs::create_directories(m_bundle / "webkit-extension");
    write_file(m_bundle / "corvanta", "#!/bin/sh\necho launcher\n", 0775);
    write_file(m_bundle / "corvanta-shell", "#!/bin/sh\necho shell\n", 0775);
    write_file(m_bundle / "corvanta-server", "#!/bin/sh\nexec sleep 60\n", 0755);
    write_file(m_bundle / "icons/32x32.png", "png", 0664);
    write_file(m_bundle / "webkit-extension/libcorvanta-page-bridge.so", "module", 0644);
    // Written by the application's own formatter, so the tool is tested against the format the
    // application uses. The rc version matters to the last test, where 2.1.0 counts as newer.
    write_file(m_bundle / kBundleMarkerName,
               format_bundle_marker({"com.corvanta.desktop", "2.1.0-rc.1", std::nullopt}));
  }

  // `env` stands before the program, so its assignments hold for this one run. Both it and
  // `key_option` reach the shell unquoted and bring their own quotes. The log is overwritten by
  // each run, so it must be read before the next one.
  int release(const std::string& key_option, const std::string& env = "") const {
    return run_shell(env + " '" + std::string(CORVANTA_SOURCE_DIR) + "/tools/release' --bundle '" +
                     m_bundle.string() + "' --out '" + m_out.string() +
                     "' --url-base https://downloads.corvanta.test/v2.1.0-rc.1/ --notes 'Fixes.' " +
                     key_option + " >'" + (m_dir.path() / "release.log").string() + "' 2>&1");
  }

  // Follows the path of an update: the archive's layout, the manifest, the entry for this
  // platform, the archive's signature and last the signed feed. It expects a feed released without
  // --expires.
  void expect_release_readable_by_the_update() {
    const fs::path archive = m_out / "corvanta-2.1.0-rc.1-linux-x86_64.tar.gz";
    const std::string bytes = read_file(archive);

    // One top-level folder, the bundle, with nothing writable by others.
    auto entries = list_archive(bytes);
    ASSERT_FALSE(entries.empty());
    std::vector<std::string> top_files;
    for (const auto& entry : entries) {
      EXPECT_TRUE(entry.path == "Corvanta/" || entry.path.starts_with("Corvanta/")) << entry.path;
      // The mask takes the setuid, setgid and sticky bits (07000) and write access for group and
      // others (0022). The launcher's 0775 in the bundle would leave 0020 here; 0755 leaves 0.
      EXPECT_EQ(entry.mode & 07022, 0u) << entry.path;
      EXPECT_EQ(entry.uid, 0) << entry.path;
      // "Corvanta/" is nine characters long, so the search starts right after it.
      // Corvanta/icons/32x32.png has another slash at 14 and is passed over; Corvanta/corvanta has
      // none and is kept. The comparison below also fixes the order of the names.
      if (S_ISREG(entry.mode) && entry.path.find('/', 9) == std::string::npos)
        top_files.push_back(entry.path);
    }
    // The launcher and the full shell it becomes travel together.
    EXPECT_EQ(top_files,
              (std::vector<std::string>{"Corvanta/corvanta", "Corvanta/corvanta-bundle.json",
                                        "Corvanta/corvanta-server", "Corvanta/corvanta-shell"}));

    auto json = decode_manifest_body(read_file(m_out / "latest.json"));
    ASSERT_TRUE(json) << json.error().message;
    auto manifest = read_update_manifest(*json);
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(to_string(manifest->version), "2.1.0-rc.1");
    EXPECT_EQ(manifest->notes, "Fixes.");
    EXPECT_TRUE(manifest->pub_date);
    auto entry =
        select_platform_entry(*manifest, std::nullopt, PlatformTriple{"linux", "x86_64", "app"});
    ASSERT_TRUE(entry) << entry.error().message;
    // The base address already ends in a slash, and the file name must follow it without a second
    // one.
    EXPECT_EQ(
        entry->url,
        "https://downloads.corvanta.test/v2.1.0-rc.1/corvanta-2.1.0-rc.1-linux-x86_64.tar.gz");
    auto verified =
        verify_update_signature(bytes, entry->signature, testing::base64(m_keys.public_key_text()));
    EXPECT_TRUE(verified) << verified.error().message;
    // One byte more must break the signature, which shows that the check above depends on the
    // contents.
    EXPECT_FALSE(verify_update_signature(bytes + "x", entry->signature,
                                         testing::base64(m_keys.public_key_text())));

    // The feed: signed by the same key, its statement repeated in the manifest.
    auto feed = verify_feed(read_file(m_out / "latest.json"),
                            read_file(m_out / "latest.json.minisig"), trust());
    ASSERT_TRUE(feed) << feed.error().message;
    // The sequence and the expiry stand in both the signed statement and the manifest, and the two
    // must agree.
    EXPECT_EQ(manifest->sequence, feed->statement.sequence);
    EXPECT_EQ(manifest->expires, feed->statement.expires_text);
    // With no feed to merge, the sequence starts from the clock in Unix seconds; the minute allows
    // for the time since the release ran.
    EXPECT_GE(feed->statement.sequence, static_cast<std::uint64_t>(std::time(nullptr)) - 60);
    // The cast to hours cuts off the fraction: a moment after release, 30 days are 719 whole
    // hours, or 29.96 days. That is within the 0.1 allowed, which is 2.4 hours.
    const auto days = std::chrono::duration_cast<std::chrono::hours>(
                          feed->statement.expires - std::chrono::system_clock::now())
                          .count() /
                      24.0;
    EXPECT_NEAR(days, 30, 0.1);
  }

  // What a copy knows that has the first key built in and has not followed a rotation.
  FeedTrust trust() const {
    return FeedTrust{.built_in = *minisign::parse_public_key(m_keys.public_key_text()),
                     .rotated = std::nullopt};
  }

  // tools/release with the key file and `options`; the feed it wrote, read back and verified.
  struct Published {
    UpdateManifest manifest;
    VerifiedFeed feed;
  };
  // Gives nothing if the tool fails or its feed cannot be read, with the failure already recorded;
  // callers still stop on the empty result because they go on to use its fields. It signs with
  // m_keys, so a feed after a rotation has to call release itself.
  std::optional<Published> publish(const std::string& options, const FeedTrust& with) {
    if (release("--key '" + m_keys.secret_key_file().string() + "' " + options) != 0) {
      ADD_FAILURE() << options << ": " << read_file(m_dir.path() / "release.log");
      return std::nullopt;
    }
    const std::string text = read_file(m_out / "latest.json");
    // Verified against the trust the caller passes, not simply the key that signed, so a test can
    // take the place of a copy with older knowledge.
    auto feed = verify_feed(text, read_file(m_out / "latest.json.minisig"), with);
    EXPECT_TRUE(feed) << options << ": " << feed.error().message;
    auto manifest = read_update_manifest(*decode_manifest_body(text));
    EXPECT_TRUE(manifest) << options << ": " << manifest.error().message;
    if (!feed || !manifest) return std::nullopt;
    EXPECT_EQ(manifest->sequence, feed->statement.sequence) << options;
    // Kept as the maker keeps it: the next release merges this one.
    fs::copy_file(m_out / "latest.json", m_dir.path() / "live.json",
                  fs::copy_options::overwrite_existing);
    // The signature moves along with its feed under the matching name, so that live.json and
    // live.json.minisig stay a pair.
    fs::copy_file(m_out / "latest.json.minisig", m_dir.path() / "live.json.minisig",
                  fs::copy_options::overwrite_existing);
    return Published{std::move(*manifest), std::move(*feed)};
  }
  // Needs an earlier publish, which writes the file. The space at the end lets further options
  // follow directly.
  std::string live() const { return "--merge '" + (m_dir.path() / "live.json").string() + "' "; }

  // The bundle and output paths below are initialised from this folder, so it has to come first.
  TempDir m_dir;
  fs::path m_bundle = m_dir.path() / "Corvanta";
  fs::path m_out = m_dir.path() / "out";
  testing::MinisignKeys m_keys;
};

TEST_F(ReleaseTool, SignsWithAKeyFileAndWritesAManifestTheUpdateAccepts) {
  ASSERT_EQ(release("--key '" + m_keys.secret_key_file().string() + "'"), 0)
      << read_file(m_dir.path() / "release.log");
  expect_release_readable_by_the_update();
}

TEST_F(ReleaseTool, TakesTheSecretKeyFromTheEnvironment) {
  // The shell puts the key file's text into the variable, and no --key is passed. The file
  // variable is emptied so that a value from the surrounding environment cannot supply the key
  // instead.
  ASSERT_EQ(release("", "CORVANTA_RELEASE_KEY=\"$(cat '" + m_keys.secret_key_file().string() +
                            "')\" CORVANTA_RELEASE_KEY_FILE="),
            0)
      << read_file(m_dir.path() / "release.log");
  expect_release_readable_by_the_update();
}

TEST_F(ReleaseTool, TheFeedSequenceContinuesFromTheMergedFeedAndOnlyGrows) {
  auto first = publish("", trust());
  ASSERT_TRUE(first);
  // A merged feed from ahead of the clock is continued, not undercut.
  json ahead = json::parse(read_file(m_dir.path() / "live.json"));
  // Far above the current Unix time, so a sequence taken from the clock would be lower than the
  // one already published. The result must be this number plus one. It also exceeds 32 bits, whose
  // largest value is 4294967295.
  ahead["sequence"] = 5000000000u;
  write_file(m_dir.path() / "live.json", ahead.dump());
  auto next = publish(live() + "--expires 3", trust());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->feed.statement.sequence, 5000000001u);
  const auto days = std::chrono::duration_cast<std::chrono::hours>(next->feed.statement.expires -
                                                                   std::chrono::system_clock::now())
                        .count() /
                    24.0;
  // Just under 3 days are 71 whole hours, or 2.96 days, which the tolerance covers.
  EXPECT_NEAR(days, 3, 0.1);
}

TEST_F(ReleaseTool, RaisesTheShareAndHaltsTheSameReleaseInNewFeeds) {
  auto staged = publish("--rollout 10", trust());
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->manifest.rollout, 10u);
  // Remembered to show that the later feeds point at the same archive and do not release a new
  // one.
  const std::string url =
      select_platform_entry(staged->manifest, std::nullopt, {"linux", "x86_64", "app"})->url;

  struct Step {
    std::string options;
    std::optional<std::uint32_t> rollout;
    bool halted;
  };
  // Each step merges the feed the step before left in live.json, so the order counts: the share is
  // raised to 50, survives a renewal that does not name it, and is still there once the release is
  // halted.
  const Step steps[] = {
      {"--republish --rollout 50", 50, false},
      {"--republish", 50, false},  // renewed as it is
      {"--halt", 50, true},
  };
  std::uint64_t sequence = staged->feed.statement.sequence;
  for (const auto& step : steps) {
    auto published = publish(step.options + " " + live(), trust());
    ASSERT_TRUE(published) << step.options;
    // Must grow even when two runs fall into the same second, so the clock alone cannot supply it.
    EXPECT_GT(published->feed.statement.sequence, sequence) << step.options;
    sequence = published->feed.statement.sequence;
    EXPECT_EQ(published->manifest.rollout, step.rollout) << step.options;
    EXPECT_EQ(published->manifest.halted, step.halted) << step.options;
    EXPECT_EQ(to_string(published->manifest.version), "2.1.0-rc.1") << step.options;
    EXPECT_EQ(
        select_platform_entry(published->manifest, std::nullopt, {"linux", "x86_64", "app"})->url,
        url)
        << step.options;
  }
  // A new release starts over: neither the share nor the halt of the one before applies.
  auto fresh = publish(live() + "--critical", trust());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->manifest.rollout);
  EXPECT_FALSE(fresh->manifest.halted);
  EXPECT_TRUE(fresh->manifest.critical);

  // Bad calls: a halt with no merged feed to halt, a share above 100 and a feed that would expire
  // at once.
  for (const char* wrong : {"--halt", "--rollout 101", "--expires 0"})
    EXPECT_NE(release("--key '" + m_keys.secret_key_file().string() + "' " + wrong), 0) << wrong;
}

TEST_F(ReleaseTool, RotatesTheKeyWithAStatementTheNextFeedsCarry) {
  testing::MinisignKeys next;
  // Verified with the old key alone, so a copy that does not know the new key can still accept
  // this feed and learn of the change from it.
  auto rotated = publish("--rotate-key '" + next.secret_key_file().string() + "'", trust());
  ASSERT_TRUE(rotated);
  ASSERT_TRUE(rotated->feed.rotation);
  const std::string next_text = next.public_key_text();
  // The statement hands trust to the new key.
  EXPECT_EQ(minisign::parse_public_key_line(rotated->feed.rotation->key_line)->key,
            minisign::parse_public_key(next_text)->key);
  // The archive is signed by the new key.
  auto entry = select_platform_entry(rotated->manifest, std::nullopt, {"linux", "x86_64", "app"});
  EXPECT_TRUE(verify_update_signature(read_file(m_out / "corvanta-2.1.0-rc.1-linux-x86_64.tar.gz"),
                                      entry->signature, testing::base64(next_text)));

  // The next feed, signed by the new key, still carries the statement for copies that missed it.
  const std::string next_key = "--key '" + next.secret_key_file().string() + "' ";
  // Calls release directly because publish would sign with the old key. live() is the rotated feed
  // that publish has just stored.
  ASSERT_EQ(release(next_key + "--republish " + live()), 0)
      << read_file(m_dir.path() / "release.log");
  // The trust still names only the old key: the feed is accepted through the statement it carries,
  // which leads to the new one.
  auto followed = verify_feed(read_file(m_out / "latest.json"),
                              read_file(m_out / "latest.json.minisig"), trust());
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->rotation, rotated->feed.rotation);
}

TEST_F(ReleaseTool, RefusesABundleWithoutOneOfItsPrograms) {
  for (const char* program : {"corvanta", "corvanta-shell", "corvanta-server"}) {
    const fs::path moved = m_dir.path() / program;
    // Moved out and back again, so that each round lacks exactly one program. No round may
    // succeed, hence no manifest may appear in the shared output folder.
    fs::rename(m_bundle / program, moved);
    EXPECT_NE(release("--key '" + m_keys.secret_key_file().string() + "'"), 0) << program;
    EXPECT_FALSE(fs::exists(m_out / "latest.json")) << program;
    fs::rename(moved, m_bundle / program);
  }
}

TEST_F(ReleaseTool, RefusesToReleaseWithoutAKeyOrOverPlainHttp) {
  // Both variables are set to nothing, so a key in the environment of whoever runs the tests
  // cannot make this pass.
  EXPECT_NE(release("", "CORVANTA_RELEASE_KEY= CORVANTA_RELEASE_KEY_FILE="), 0);
  EXPECT_FALSE(fs::exists(m_out / "latest.json"));
  // Spelled out because release() has its https address built in.
  EXPECT_NE(run_shell("'" + std::string(CORVANTA_SOURCE_DIR) + "/tools/release' --bundle '" +
                      m_bundle.string() + "' --url-base http://downloads.corvanta.test --key '" +
                      m_keys.secret_key_file().string() + "' >/dev/null 2>&1"),
            0);
}

// A bundle the size where deltas pay: most of it a program that the next release keeps.
class ReleaseToolDeltas : public ReleaseTool {
 protected:
  void SetUp() override {
    // The base lays out the whole bundle first; then its small server script is replaced by the
    // large image.
    ReleaseTool::SetUp();
    write_file(m_bundle / "corvanta-server", server_image(1), 0755);
  }

  // Gives 300000 bytes that look random but are the same for the same seed. Such bytes hardly
  // compress, so the archive stays about that large and a delta's size can be judged against it.
  // Another seed gives an image with next to nothing in common.
  static std::string server_image(unsigned seed) {
    std::string image;
    std::uint32_t state = seed * 2654435761u + 1;
    for (int i = 0; i < 300000; ++i) {
      // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The top byte is taken
      // because the low bits of such a sequence repeat after few steps.
      state = state * 1664525u + 1013904223u;
      image += static_cast<char>(state >> 24);
    }
    return image;
  }

  // An earlier release's archive, as tools/package made it, of the bundle with `version`
  // and `identifier` in its marker.
  fs::path earlier_archive(const std::string& version,
                           const std::string& identifier = "com.corvanta.desktop",
                           unsigned server_seed = 1) {
    // Both parts are in the name, so the same version of two applications can exist side by side.
    // Call it once per pair in a test: with the Corvanta folder already there, cp would copy the
    // bundle into it instead of creating it.
    const fs::path folder = m_dir.path() / ("earlier-" + version + "-" + identifier);
    const fs::path bundle = folder / "Corvanta";
    fs::create_directories(folder);
    EXPECT_EQ(run_shell("cp -a '" + m_bundle.string() + "' '" + bundle.string() + "'"), 0);
    // Gives the earlier release a small difference that a delta has to carry, while the default
    // seed keeps the server equal to the new one.
    write_file(bundle / "corvanta-shell", "#!/bin/sh\necho shell " + version + "\n", 0755);
    write_file(bundle / "corvanta-server", server_image(server_seed), 0755);
    write_file(bundle / kBundleMarkerName,
               format_bundle_marker({identifier, version, std::nullopt}));
    EXPECT_EQ(
        run_shell("'" + std::string(CORVANTA_SOURCE_DIR) + "/tools/package' --bundle '" +
                  bundle.string() + "' --out '" + folder.string() + "' --tarball-only >/dev/null"),
        0);
    return folder / ("corvanta-" + version + "-linux-x86_64.tar.gz");
  }

  // One option per archive, in the order given. The tool is told through the environment to use
  // the delta program of this build.
  int release_with(const std::vector<fs::path>& earlier) {
    std::string options = "--key '" + m_keys.secret_key_file().string() + "'";
    for (const auto& archive : earlier) options += " --delta-from '" + archive.string() + "'";
    return release(options,
                   "CORVANTA_DELTA_TOOL='" + std::string(CORVANTA_BUILD_BIN) + "/corvanta-delta'");
  }

  std::string log() { return read_file(m_dir.path() / "release.log"); }
};

TEST_F(ReleaseToolDeltas, PublishesASignedDeltaPerEarlierReleaseAndListsItInTheManifest) {
  const fs::path first = earlier_archive("2.0.8");
  const fs::path second = earlier_archive("2.0.9");
  ASSERT_EQ(release_with({first, second}), 0) << log();
  expect_release_readable_by_the_update();

  auto json = decode_manifest_body(read_file(m_out / "latest.json"));
  ASSERT_TRUE(json);
  auto manifest = read_update_manifest(*json);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // at() throws if the platform is missing, where a plain index would not compile on a const map.
  const auto& deltas = manifest->platforms->at("linux-x86_64").deltas;
  ASSERT_EQ(deltas.size(), 2u);
  const std::string archive_size =
      std::to_string(fs::file_size(m_out / "corvanta-2.1.0-rc.1-linux-x86_64.tar.gz"));
  // The manifest must list the deltas in the order the archives were passed.
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const std::string from = i == 0 ? "2.0.8" : "2.0.9";
    const std::string name = "corvanta-" + from + "-to-2.1.0-rc.1-linux-x86_64.delta";
    EXPECT_EQ(deltas[i].from, from);
    EXPECT_EQ(deltas[i].url, "https://downloads.corvanta.test/v2.1.0-rc.1/" + name);
    // The size check below asks for less than a twentieth of the archive: with about 300000 bytes
    // of server in it, a delta has to stay near 15000 at most, which it could not do if it held
    // the server.
    const std::string bytes = read_file(m_out / name);
    EXPECT_EQ(deltas[i].size, bytes.size());
    // The unchanged server is not in it.
    EXPECT_LT(bytes.size() * 20, fs::file_size(m_out / "corvanta-2.1.0-rc.1-linux-x86_64.tar.gz"));
    auto verified = verify_update_signature(bytes, deltas[i].signature,
                                            testing::base64(m_keys.public_key_text()));
    EXPECT_TRUE(verified) << verified.error().message;
    // The versions are read from the signature's comment, so they must match the manifest's from
    // and the release itself.
    auto comment = delta_comment(deltas[i].signature);
    ASSERT_TRUE(comment);
    EXPECT_EQ(comment->from, from);
    EXPECT_EQ(comment->to, "2.1.0-rc.1");
  }
}

TEST_F(ReleaseToolDeltas, SaysSoAndSkipsADeltaLargerThanHalfTheArchive) {
  // With seed 7 the old server shares almost nothing with the new one, so the delta would have to
  // carry nearly all of it. The release still succeeds; it just goes out without that delta.
  const fs::path unlike = earlier_archive("2.0.8", "com.corvanta.desktop", 7);
  ASSERT_EQ(release_with({unlike}), 0) << log();
  EXPECT_NE(log().find("more than half the archive"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(m_out / "corvanta-2.0.8-to-2.1.0-rc.1-linux-x86_64.delta"));
  auto json = decode_manifest_body(read_file(m_out / "latest.json"));
  ASSERT_TRUE(json);
  // The key is left out altogether rather than written as an empty list.
  EXPECT_FALSE((*json)["platforms"]["linux-x86_64"].contains("deltas"));
}

TEST_F(ReleaseToolDeltas, RefusesAnEarlierReleaseItCannotUseInOneLineAndWritesNothing) {
  const fs::path garbage = m_dir.path() / "garbage.tar.gz";
  write_file(garbage, "this is no archive");
  struct Case {
    fs::path archive;
    std::string reason;
  };
  // A prerelease sorts before its final version, so 2.1.0 is newer than 2.1.0-rc.1 and is refused,
  // as is the same version again.
  const std::vector<Case> cases = {
      {earlier_archive("2.0.8", "org.example.other"), "is an archive of another application"},
      {garbage, "cannot read"},
      {m_dir.path() / "missing.tar.gz", "cannot read"},
      {earlier_archive("2.1.0"), "which is not older than 2.1.0-rc.1"},
      {earlier_archive("2.1.0-rc.1"), "which is not older than 2.1.0-rc.1"},
  };
  // The first refusal comes after a delta that could be made: that one is not written either.
  const fs::path usable = earlier_archive("2.0.9");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive.string());
    // Only the first case puts the usable archive in front, so that the tool meets the bad one
    // after a good one.
    EXPECT_NE(c.archive == cases.front().archive ? release_with({usable, c.archive})
                                                 : release_with({c.archive}),
              0);
    const std::string text = log();
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // Packaging may have said what it carries; the release's own word is one line.
    std::size_t release_lines = 0;
    // Stepping one past each match lets the next search move on; without it the loop would find
    // the same place for ever.
    for (std::size_t at = 0; (at = text.find("tools/release:", at)) != std::string::npos; ++at)
      ++release_lines;
    EXPECT_EQ(release_lines, 1u) << text;
    // The folder may not have been created at all, and asking is_empty about a missing path would
    // throw. The cases share it, so anything one of them left would show here.
    EXPECT_TRUE(!fs::exists(m_out) || fs::is_empty(m_out)) << "the output folder is not empty";
  }
}

}  // namespace
}  // namespace corvanta
