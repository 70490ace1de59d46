/*
 * Checks the rules that decide whether an update may replace a folder and what its archive may
 * unpack. The marker tests go from parsing the text of a bundle marker to
 * require_replaceable_bundle, which reads the marker from a real folder and compares its
 * identifier with the application's. The extraction tests cover the mode of a single archive entry
 * and ExtractionBudget, which keeps a running count of entries and bytes. Many refusals are
 * compared by their full text, so a change of wording has to be made here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install_fixtures.h"
#include "update/install/bundle_marker.h"
#include "update/install/extraction_limits.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kIdentifier = "com.corvanta.desktop";

TEST(BundleMarker, ReadsIdentifierVersionAndPackageManagerStrictly) {
  struct Case {
    std::string text;
    std::optional<BundleMarker> expected;  // nullopt: refused
  };
  // Unknown keys such as "later" are ignored, but known ones are strict: the version needs three
  // numeric parts without a leading "v" and must be a string, so "2.0" and 208 are refused.
  // packageManager may be missing, but if present it must be a non-empty string.
  const std::vector<Case> cases = {
      {R"({"identifier":"com.corvanta.desktop","version":"2.0.8"})",
       BundleMarker{"com.corvanta.desktop", "2.0.8", std::nullopt}},
      {R"({"identifier":"a.b","version":"2.1.0-rc.1+7","packageManager":"deb","later":1})",
       BundleMarker{"a.b", "2.1.0-rc.1+7", "deb"}},
      {R"({"identifier":"a.b"})", std::nullopt},
      {R"({"version":"2.0.8"})", std::nullopt},
      {R"({"identifier":"","version":"2.0.8"})", std::nullopt},
      {R"({"identifier":"a.b","version":"v2.0.8"})", std::nullopt},
      {R"({"identifier":"a.b","version":"2.0"})", std::nullopt},
      {R"({"identifier":"a.b","version":208})", std::nullopt},
      {R"({"identifier":"a.b","version":"2.0.8","packageManager":""})", std::nullopt},
      {R"({"identifier":"a.b","version":"2.0.8","packageManager":true})", std::nullopt},
      {R"(["a.b","2.0.8"])", std::nullopt},
      {"identifier=a.b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto marker = parse_bundle_marker(c.text);
    if (!c.expected) {
      EXPECT_FALSE(marker) << c.text;
      // A refused text has no marker to compare, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(marker) << c.text << ": " << marker.error().message;
    EXPECT_EQ(*marker, *c.expected) << c.text;
    // What the build writes reads back to the same marker.
    EXPECT_EQ(parse_bundle_marker(format_bundle_marker(*marker)), *marker);
  }
}

TEST(BundleMarker, OnlyAMarkedBundleOfThisApplicationWithoutAPackageManagerIsReplaceable) {
  TempDir dir;
  // A shared folder that holds the program next to another one, with no marker. Replacing it as a
  // whole would take other-program with it.
  const fs::path shared = dir.path() / "bin";
  fs::create_directories(shared);
  write_file(shared / "corvanta", "#!/bin/sh\n", 0755);
  write_file(shared / "other-program", "#!/bin/sh\n", 0755);

  auto bundle_with = [&](const std::string& name, const std::string& marker) {
    const fs::path bundle = dir.path() / name;
    fs::create_directories(bundle);
    write_file(bundle / kBundleMarkerName, marker);
    return bundle;
  };
  const fs::path own =
      bundle_with("Corvanta", R"({"identifier":"com.corvanta.desktop","version":"2.0.8"})");
  const fs::path packaged = bundle_with(
      "Packaged",
      R"({"identifier":"com.corvanta.desktop","version":"2.0.8","packageManager":"deb"})");
  const fs::path foreign =
      bundle_with("Foreign", R"({"identifier":"org.other","version":"1.0.0"})");
  const fs::path broken = bundle_with("Broken", R"({"identifier":"com.corvanta.desktop"})");
  // The marker here is a symbolic link to a valid one. It must be refused although the text it
  // leads to is right.
  const fs::path linked = dir.path() / "Linked";
  fs::create_directories(linked);
  fs::create_symlink(own / kBundleMarkerName, linked / kBundleMarkerName);
  // Here the marker's name belongs to a folder, so there is no file to read.
  const fs::path folder_marker = dir.path() / "FolderMarker";
  fs::create_directories(folder_marker / kBundleMarkerName);

  // On success the answer is the parsed marker, so the caller gets the installed version without
  // reading the file again.
  auto replaceable = require_replaceable_bundle(own, kIdentifier);
  ASSERT_TRUE(replaceable) << replaceable.error().message;
  EXPECT_EQ(replaceable->version, "2.0.8");

  struct Case {
    fs::path bundle;
    // Empty when only the refusal matters and the wording is left open.
    std::string text;
  };
  const std::vector<Case> refused = {
      {shared, "The folder " + shared.string() +
                   " is not a Corvanta application bundle (it has no corvanta-bundle.json), so "
                   "the update will not replace it."},
      {packaged,
       "This copy of Corvanta was installed by the system's package manager (deb); update it "
       "through the package manager."},
      {foreign, "The folder " + foreign.string() +
                    " holds the bundle of another application (org.other), so the update will "
                    "not replace it."},
      {broken, "The application bundle " + broken.string() +
                   " cannot be updated: the bundle marker has no \"version\"."},
      {linked, ""},
      {folder_marker, ""},
  };
  for (const auto& c : refused) {
    auto verdict = require_replaceable_bundle(c.bundle, kIdentifier);
    ASSERT_FALSE(verdict) << c.bundle;
    if (!c.text.empty()) {
      EXPECT_EQ(verdict.error().message, c.text);
    }
  }
}

TEST(ExtractionLimits, RefusesSpecialAndSharedWriteModes) {
  struct Case {
    // Holds the file type bits together with the permissions, as in st_mode.
    mode_t mode;
    bool accepted;
  };
  // Write permission for the group or for others is enough to refuse a file or folder: 0664 fails
  // by the group bit, 0646 by the one for others. Setuid, setgid and sticky bits are refused as
  // well. A symbolic link passes with 0777, the mode links usually carry, since its own permission
  // bits do not control access.
  const std::vector<Case> cases = {
      {S_IFREG | 0755, true},   {S_IFREG | 0644, true},   {S_IFDIR | 0755, true},
      {S_IFREG | 0700, true},   {S_IFLNK | 0777, true},   {S_IFREG | 04755, false},
      {S_IFREG | 02755, false}, {S_IFDIR | 02755, false}, {S_IFDIR | 01755, false},
      {S_IFREG | 0666, false},  {S_IFREG | 0664, false},  {S_IFDIR | 0777, false},
      {S_IFDIR | 0775, false},  {S_IFREG | 0646, false},
  };
  for (const auto& c : cases) {
    auto checked = check_entry_mode("Corvanta/corvanta", c.mode);
    EXPECT_EQ(checked.has_value(), c.accepted) << std::oct << c.mode;
  }
  EXPECT_EQ(check_entry_mode("Corvanta/corvanta", S_IFREG | 04755).error().message,
            "the archive entry \"Corvanta/corvanta\" has the setuid or setgid bit");
  // The message shows the permission bits without the file type, so S_IFREG | 0666 appears as
  // 0666.
  EXPECT_EQ(check_entry_mode("Corvanta/data", S_IFREG | 0666).error().message,
            "the archive entry \"Corvanta/data\" may be written by other users (mode 0666)");
}

TEST(ExtractionLimits, StopsAtTheUnpackedSizeWhateverTheHeadersClaim) {
  // admit_entry judges the size an entry declares, admit_data the bytes that really arrive. After
  // 600 bytes, an entry declaring 401 would reach 1001 and is refused, although the limit of 3
  // entries still has room.
  ExtractionBudget budget({.max_unpacked_bytes = 1000, .max_entries = 3});
  ASSERT_TRUE(budget.admit_entry("a", 600));
  ASSERT_TRUE(budget.admit_data(600));
  // Declared too large: refused before any data.
  EXPECT_FALSE(budget.admit_entry("b", 401));
  // Declared small, data larger: refused at the block that crosses the cap.
  ExtractionBudget lying({.max_unpacked_bytes = 1000, .max_entries = 10});
  ASSERT_TRUE(lying.admit_entry("c", 10));
  // Exactly 1000 bytes are allowed, even though the entry declared 10; the next byte is refused.
  ASSERT_TRUE(lying.admit_data(1000));
  auto over = lying.admit_data(1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "the update archive unpacks to more than 1000 bytes");
  // The refused block is not added to the count, which stays at the cap.
  EXPECT_EQ(lying.unpacked_bytes(), 1000u);

  // Folders and empty entries count too: the third is refused by the entry limit alone, as no
  // bytes were declared.
  ExtractionBudget few({.max_unpacked_bytes = 1000, .max_entries = 2});
  EXPECT_TRUE(few.admit_entry("d/", 0));
  EXPECT_TRUE(few.admit_entry("d/e", 0));
  EXPECT_FALSE(few.admit_entry("d/f", 0));
  // A negative declared size is refused even under the default limits.
  EXPECT_FALSE(ExtractionBudget().admit_entry("g", -1));
}

}  // namespace
}  // namespace corvanta
