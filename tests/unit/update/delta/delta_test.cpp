/*
 * Builds delta updates between two small releases, installs them over an unpacked bundle, and
 * checks that the result equals the full archive's tree or that a refusal leaves the bundle as it
 * was. A delta is a preamble with the header's length, a JSON header and a payload; the helpers
 * take a good one apart, change the header or add patch blocks, and put it together again. Signing
 * happens after such changes, so these refusals come from the delta's own checks and not from a
 * broken signature. Cases in a loop share one temporary folder and must remove what they unpacked
 * before the next one starts. The last test works on headers alone, through parse_delta.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "delta_fixtures.h"
#include "update/delta/delta_format.h"
#include "update/install/delta_install.h"
#include "update/install/install_update_bundle.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::BundleFiles;
using testing::TempDir;

// Rewrites the header of a delta (the payload stays), as a maker with a fault or a hostile
// signer could.
std::string with_header(const std::string& delta, const std::function<void(json&)>& change) {
  auto parsed = parse_delta(delta);
  EXPECT_TRUE(parsed) << parsed.error().message;
  // The header's length is whatever lies between the fixed-size preamble and the payload.
  const std::uint64_t header_size = delta.size() - kDeltaPreambleSize - parsed->payload.size();
  json header = json::parse(delta.substr(kDeltaPreambleSize, header_size));
  change(header);
  const std::string text = header.dump();
  // The changed header may be longer or shorter, so the preamble is made anew with its length.
  // Ranges in the header count from the start of the payload and therefore stay right.
  return delta_preamble(text.size()) + text + std::string(parsed->payload);
}

// Returns a reference into `header`, so callers edit the entry in place. An unknown path throws;
// otherwise a mistyped case would go on to test a delta nobody changed.
json& entry_named(json& header, const std::string& path) {
  for (auto& entry : header["entries"])
    if (entry["path"] == path) return entry;
  throw std::runtime_error("no entry " + path);
}

class DeltaInstall : public ::testing::Test {
 protected:
  // Installs `old_files` as release 2.0.8 in a bundle folder of its own.
  void install_old(const BundleFiles& old_files) {
    m_old_archive = testing::release_archive(old_files, "2.0.8");
    m_bundle = testing::unpack_release(m_old_archive, m_dir.path() / "apps");
  }

  // Signs whatever bytes it is given, so a tampered delta still carries a correct signature.
  // `from` and `to` go into the signature's comment, and `to` is also the claimed release; the
  // running version stays 2.0.8.
  Result<InstallOutcome> install_delta(const std::string& delta, const std::string& from = "2.0.8",
                                       const std::string& to = "2.0.9") {
    const std::string signature =
        testing::base64(m_keys.sign(delta, false, testing::delta_comment_text(from, to)));
    return install_update_bundle(
        m_bundle, delta, signature, ReleaseClaim{.version = to},
        InstallEnvironment{.identifier = std::string(testing::kTestIdentifier),
                           .running_version = "2.0.8"});
  }

  // What the full archive of `new_files` unpacks to.
  std::map<std::string, std::string> full_tree(const std::string& new_archive) {
    return testing::tree_snapshot(testing::unpack_release(new_archive, m_dir.path() / "full"));
  }

  // Unpacks the old archive a second time, into "old", and compares the two trees, so
  // m_old_archive must still be what the bundle was made from. A loop that calls this has to
  // remove "old" after each case.
  void expect_untouched_and_clean() {
    EXPECT_EQ(testing::tree_snapshot(m_bundle),
              testing::tree_snapshot(testing::unpack_release(m_old_archive, m_dir.path() / "old")));
    // Work directories are looked for beside the bundle, in its parent folder.
    EXPECT_TRUE(testing::leftover_work_directories(m_bundle.parent_path()).empty());
  }

  TempDir m_dir;
  testing::MinisignKeys m_keys;
  std::string m_old_archive;
  fs::path m_bundle;
};

TEST_F(DeltaInstall, RebuildsEachKindOfReleaseBitForBitStoringOnlyWhatChanged) {
  struct Case {
    std::string name;
    std::function<void(BundleFiles&)> change;
    std::vector<std::string> stored;  // files whose content travels in the delta
  };
  // corvanta-bundle.json is in each list because it records the version, which differs even when
  // no other file does. The lists are written in sorted order to match the sorted result below.
  const std::vector<Case> cases = {
      {"only the version", [](BundleFiles&) {}, {"corvanta-bundle.json"}},
      {"a data file",
       [](BundleFiles& files) {
         std::string& catalog = files.files["data/catalog.json"];
         // Touches one byte in every 2000, so the file differs in many places but only slightly.
         for (std::size_t at = 100; at < catalog.size(); at += 2000) catalog[at] = '#';
       },
       {"corvanta-bundle.json", "data/catalog.json"}},
      {"the server relinked",
       [](BundleFiles& files) {
         files.files["bin/corvanta-server"] = testing::program_image(6000, 1000);
       },
       {"bin/corvanta-server", "corvanta-bundle.json"}},
      {"files added, removed and moved",
       [](BundleFiles& files) {
         files.files.erase("share/old-notes.txt");
         files.files["share/new-notes.txt"] = "new in 2.0.9\n";
         // The icon's bytes exist in the old release under another path. The delta can copy them
         // from there, which is why the moved file is missing from the stored list.
         files.files["assets/icon.png"] = files.files["icons/32x32.png"];
         files.files.erase("icons/32x32.png");
         files.links["data/current"] = "../assets/icon.png";
       },
       {"corvanta-bundle.json", "share/new-notes.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_old(testing::old_release_files());
    BundleFiles new_files = testing::old_release_files();
    c.change(new_files);
    const std::string new_archive = testing::release_archive(new_files, "2.0.9");
    const std::string delta =
        testing::make_test_delta(m_old_archive, new_archive, m_dir.path() / "make");

    auto parsed = parse_delta(delta);
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::vector<std::string> stored;
    // A Copy entry takes its content from an installed file and needs nothing from the payload.
    // Links have no content and are skipped too.
    for (const auto& entry : parsed->header.entries)
      if (entry.type == DeltaEntry::Type::File && entry.content != DeltaEntry::Content::Copy)
        stored.push_back(entry.path);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, c.stored);

    auto installed = install_delta(delta);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(testing::tree_snapshot(m_bundle), full_tree(new_archive));
    EXPECT_TRUE(testing::leftover_work_directories(m_bundle.parent_path()).empty());
    // The next case unpacks into the same two folders, and files left from this one would mix into
    // its trees.
    fs::remove_all(m_dir.path() / "apps");
    fs::remove_all(m_dir.path() / "full");
  }
}

TEST_F(DeltaInstall, RefusesWhatIsNotItsOwnFromReleaseOrDoesNotRebuildExactly) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& bundle)> touch_installed;
    std::function<void(json& header)> change_header;
    std::string error;  // part of the text
  };
  // Each case sets one of the two functions, so a refusal has a single cause: either the installed
  // bundle is not what the delta expects, or the header asks for something it must not.
  const std::vector<Case> cases = {
      {"an installed file changed by hand",
       [](const fs::path& bundle) { testing::write_file(bundle / "bin/corvanta-server", "mine"); },
       nullptr, "the installed file \"bin/corvanta-server\" is not the one of version 2.0.8"},
      {"an installed file gone",
       [](const fs::path& bundle) { fs::remove(bundle / "data/catalog.json"); }, nullptr,
       "the installed file \"data/catalog.json\" is missing"},
      {"an installed file replaced by a link",
       [](const fs::path& bundle) {
         // The link leads to a regular file, so a check that follows links would accept it. The
         // installed path itself has to be examined.
         fs::remove(bundle / "data/catalog.json");
         fs::create_symlink("/etc/passwd", bundle / "data/catalog.json");
       },
       nullptr, "the installed file \"data/catalog.json\" is missing or not a regular file"},
      {"another installed version",
       [](const fs::path& bundle) {
         testing::write_file(bundle / "corvanta-bundle.json", testing::bundle_marker_text("2.0.7"));
       },
       nullptr, "the installed bundle is not version 2.0.8 but 2.0.7"},
      {"a patched file that does not match its digest", nullptr,
       [](json& header) {
         // 64 hex digits are a well-formed digest, so the header still parses and the mismatch
         // shows only once the file has been rebuilt.
         entry_named(header, "bin/corvanta-server")["digest"] = std::string(64, 'a');
       },
       "the file \"bin/corvanta-server\" rebuilt from the delta does not match its digest"},
      {"a copied file that does not match its digest", nullptr,
       [](json& header) {
         entry_named(header, "icons/32x32.png")["digest"] = std::string(64, 'b');
       },
       "the file \"icons/32x32.png\" rebuilt from the delta does not match its digest"},
      {"a path outside the bundle", nullptr,
       [](json& header) { entry_named(header, "share/old-notes.txt")["path"] = "../outside.txt"; },
       "the path \"../outside.txt\" leaves the bundle"},
      {"a link outside the bundle", nullptr,
       [](json& header) { entry_named(header, "data/current")["target"] = "../../outside"; },
       "the link \"data/current\" points outside the bundle"},
      {"a delta for another application", nullptr,
       [](json& header) { header["identifier"] = "org.example.other"; },
       "another application (org.example.other)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_old(testing::old_release_files());
    BundleFiles new_files = testing::old_release_files();
    // Changing the server gives the delta a patched entry, which the digest case above relies on;
    // the untouched icon serves as the copied one.
    new_files.files["bin/corvanta-server"] = testing::program_image(6000, 10);
    std::string delta = testing::make_test_delta(
        m_old_archive, testing::release_archive(new_files, "2.0.9"), m_dir.path() / "make");
    if (c.change_header) delta = with_header(delta, c.change_header);
    if (c.touch_installed) {
      c.touch_installed(m_bundle);
      // The bundle no longer matches the archive it came from. The snapshot taken next is the
      // reference instead.
      m_old_archive = "";
    }
    // Taken after the bundle was touched: a refused install must leave changes made by hand in
    // place as well.
    const auto before = testing::tree_snapshot(m_bundle);

    auto installed = install_delta(delta);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find(c.error), std::string::npos)
        << installed.error().message;
    EXPECT_EQ(testing::tree_snapshot(m_bundle), before);
    EXPECT_TRUE(testing::leftover_work_directories(m_bundle.parent_path()).empty());
    EXPECT_FALSE(fs::exists(m_dir.path() / "outside.txt"));
    fs::remove_all(m_dir.path() / "apps");
  }
}

// ZSTD_compressBound gives the worst-case size, so the buffer suffices, and the second resize cuts
// it to the size really written. Empty data still gives a frame of a few bytes, so an empty block
// has a range that is not empty.
std::string zstd_frame(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// One bsdiff control entry of 24 bytes: how many bytes to add from the diff block to old bytes,
// how many to copy from the extra block, and how far to move in the old file afterwards. Each
// number is stored as a little-endian magnitude with the sign in the top bit of its last byte, not
// in two's complement: -5 becomes 05, six zero bytes, 80.
std::string bsdiff_triple(std::int64_t add, std::int64_t copy, std::int64_t seek) {
  std::string out;
  for (std::int64_t value : {add, copy, seek}) {
    const std::uint64_t magnitude = static_cast<std::uint64_t>(value < 0 ? -value : value);
    for (int i = 0; i < 8; ++i) {
      std::uint8_t byte = static_cast<std::uint8_t>(magnitude >> (8 * i));
      if (i == 7 && value < 0) byte |= 0x80;
      out += static_cast<char>(byte);
    }
  }
  return out;
}

// The delta with the file at `path` made by a bsdiff patch of the given blocks instead.
std::string with_bsdiff(const std::string& delta, const std::string& path,
                        const std::string& control, const std::string& diff,
                        const std::string& extra) {
  auto parsed = parse_delta(delta);
  EXPECT_TRUE(parsed);
  const std::uint64_t payload_size = parsed->payload.size();
  std::string frames;
  // Returns the frame's offset and size as a JSON array. The offset must be taken before the frame
  // is appended: with a payload of 1000 bytes and a control frame of 20, the ranges start at 1000
  // and 1020.
  auto add = [&](const std::string& block) {
    const std::string frame = zstd_frame(block);
    json range = {payload_size + frames.size(), frame.size()};
    frames += frame;
    return range;
  };
  const json control_range = add(control);
  const json diff_range = add(diff);
  const json extra_range = add(extra);
  // The new frames go behind the old payload, which leaves the ranges of the other entries valid.
  // The entry's size and digest are not changed, so the patch is still measured against the real
  // new file.
  return with_header(delta,
                     [&](json& header) {
                       json& entry = entry_named(header, path);
                       entry["content"] = "bsdiff";
                       entry["control"] = control_range;
                       entry["range"] = diff_range;
                       entry["extra"] = extra_range;
                     }) +
         frames;
}

TEST_F(DeltaInstall, RefusesABsdiffPatchThatIsCorruptOrShort) {
  const std::string server = "bin/corvanta-server";
  // 6000 * 16 + 32 = 96032. The cases are built around this number, so it must stay equal to the
  // size of the image made in the loop below.
  const std::int64_t size = 6000 * 16 + 32;  // the relinked program's size
  struct Case {
    std::string name;
    std::string control, diff, extra;
    std::string error;
  };
  // The first case asks for 96033 bytes, one too many. In the third, each move fits 64 bits, but
  // together with the bytes read they reach 2^63 + 20, beyond a signed 64-bit position. The early
  // ends give a block less than the control entries or the file need: 10 or 100 bytes where 96032
  // are due. The last patch is well formed and has the right length, so only the digest can refuse
  // it.
  const std::vector<Case> cases = {
      {"more bytes than the file has", bsdiff_triple(size + 1, 0, 0), std::string(size + 1, '\0'),
       "", "is corrupt"},
      {"a negative length", bsdiff_triple(-5, 0, 0), "", "", "is corrupt"},
      {"an old position out of all reach",
       bsdiff_triple(10, 0, std::int64_t{1} << 62) + bsdiff_triple(10, 0, std::int64_t{1} << 62),
       std::string(20, '\0'), "", "is corrupt"},
      {"a control block that ends early", bsdiff_triple(10, 0, 0), std::string(10, '\0'), "",
       "ends early"},
      {"a diff block that ends early", bsdiff_triple(size, 0, 0), std::string(100, '\0'), "",
       "ends early"},
      {"an extra block that ends early", bsdiff_triple(0, size, 0), "", "short", "ends early"},
      {"bytes that are not the file", bsdiff_triple(0, size, 0), "", std::string(size, 'x'),
       "does not match its digest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_old(testing::old_release_files());
    BundleFiles new_files = testing::old_release_files();
    new_files.files[server] = testing::program_image(6000, 10);
    const std::string delta = with_bsdiff(
        testing::make_test_delta(m_old_archive, testing::release_archive(new_files, "2.0.9"),
                                 m_dir.path() / "make"),
        server, c.control, c.diff, c.extra);
    auto installed = install_delta(delta);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find(c.error), std::string::npos)
        << installed.error().message;
    expect_untouched_and_clean();
    // Both folders go, because the check above has unpacked the old release into "old".
    fs::remove_all(m_dir.path() / "apps");
    fs::remove_all(m_dir.path() / "old");
  }
}

TEST_F(DeltaInstall, TheSignatureCommentMustNameTheDeltasOwnVersions) {
  install_old(testing::old_release_files());
  BundleFiles new_files = testing::old_release_files();
  const std::string delta = testing::make_test_delta(
      m_old_archive, testing::release_archive(new_files, "2.0.9"), m_dir.path() / "make");
  // Signed as a delta to another version, or as a full archive.
  for (const std::string& comment :
       {testing::delta_comment_text("2.0.8", "2.1.0"),
        std::string("corvanta 2.0.9 linux-x86_64 2026-01-01T00:00:00Z")}) {
    SCOPED_TRACE(comment);
    const std::string signature = testing::base64(m_keys.sign(delta, false, comment));
    // Called directly because install_delta would write a delta comment that fits its arguments,
    // while the second comment here is not a delta's at all. The signature is correct for these
    // bytes in both rounds.
    auto installed = install_update_bundle(
        m_bundle, delta, signature, ReleaseClaim{.version = "2.0.9"},
        InstallEnvironment{.identifier = std::string(testing::kTestIdentifier),
                           .running_version = "2.0.8"});
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().message.find("does not name it as the delta from 2.0.8 to 2.0.9"),
              std::string::npos)
        << installed.error().message;
  }
  // Once after both attempts is enough: a change made by either would still show.
  expect_untouched_and_clean();
}

TEST(DeltaFormat, RefusesHeadersThatAreMalformedOrTooLarge) {
  // Ten bytes, which sets the bound for the ranges below: {2, 8} ends exactly at 10 and is
  // allowed, {5, 6} ends at 11 and is not.
  const std::string payload = "0123456789";
  auto delta_of = [&](const json& header) {
    const std::string text = header.dump();
    return delta_preamble(text.size()) + text + payload;
  };
  const std::string digest(64, '0');
  // The smallest header that shows both a copied file and one whose content travels in the
  // payload. parse_delta sees neither old files nor rebuilt ones, so digests need only the right
  // form here.
  const json valid{{"format", 1},
                   {"identifier", "com.corvanta.desktop"},
                   {"from", "2.0.8"},
                   {"to", "2.0.9"},
                   {"platform", "linux-x86_64"},
                   {"old", {{{"path", "a"}, {"size", 1}, {"digest", digest}}}},
                   {"entries",
                    {{{"path", "a"},
                      {"type", "file"},
                      {"mode", 0644},
                      {"size", 1},
                      {"digest", digest},
                      {"content", "copy"},
                      {"old", "a"}},
                     {{"path", "b"},
                      {"type", "file"},
                      {"mode", 0755},
                      {"size", 3},
                      {"digest", digest},
                      {"content", "data"},
                      {"range", {2, 8}}}}},
                   {"removed", json::array()}};
  // Without this, a fault in the base header would make the refusals below pass for the wrong
  // reason.
  ASSERT_TRUE(parse_delta(delta_of(valid)));

  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another format", [](json& h) { h["format"] = 2; }, "its format"},
      {"an absolute path", [](json& h) { h["entries"][1]["path"] = "/etc/b"; }, "is absolute"},
      {"a \"..\" path", [](json& h) { h["entries"][1]["path"] = "x/../../b"; },
       "leaves the bundle"},
      {"an empty component", [](json& h) { h["entries"][1]["path"] = "x//b"; }, "empty"},
      {"an entry twice", [](json& h) { h["entries"][1]["path"] = "a"; }, "twice"},
      {"a setuid file", [](json& h) { h["entries"][1]["mode"] = 04755; }, "setuid"},
      {"a file others may write", [](json& h) { h["entries"][1]["mode"] = 0666; }, "other users"},
      {"data beyond the payload",
       [](json& h) {
         h["entries"][1]["range"] = {5, 6};
       },
       "beyond"},
      {"an old file not listed", [](json& h) { h["entries"][0]["old"] = "z"; }, "does not list"},
      {"a bad digest", [](json& h) { h["entries"][0]["digest"] = "xyz"; }, "\"digest\""},
      {"an unknown content", [](json& h) { h["entries"][0]["content"] = "exec"; }, "\"content\""},
      {"a link to an absolute path",
       [](json& h) {
         h["entries"].push_back({{"path", "l"}, {"type", "link"}, {"target", "/bin/sh"}});
       },
       "points outside"},
      {"more bytes than the limit", [](json& h) { h["entries"][1]["size"] = (1ull << 30) + 1; },
       "unpacks to more than"},
  };
  for (const auto& c : cases) {
    // Each case changes its own copy, so one change cannot leak into the next.
    json header = valid;
    c.change(header);
    auto parsed = parse_delta(delta_of(header));
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_NE(parsed.error().message.find(c.error), std::string::npos)
        << c.name << ": " << parsed.error().message;
  }

  // The header's length must fit the file and its limit, before any of it is read.
  std::string lying = delta_of(valid);
  // Overwrites a byte just behind the magic, in the stored header length, while header and payload
  // stay as they were.
  lying[kDeltaMagic.size() + 3] = '\x7f';
  EXPECT_FALSE(parse_delta(lying));
  EXPECT_FALSE(parse_delta(std::string(kDeltaMagic)));
  // 1f 8b is how a gzip file starts, so something without the delta's magic must be refused as
  // well.
  EXPECT_FALSE(parse_delta("\x1f\x8b not a delta"));
  // The very delta accepted above, refused now because it lists two entries and the caller allows
  // one.
  EXPECT_FALSE(parse_delta(delta_of(valid),
                           DeltaLimits{.max_unpacked_bytes = 1ull << 30, .max_entries = 1}));
}

}  // namespace
}  // namespace corvanta
