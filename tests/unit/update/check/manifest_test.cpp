/*
 * Feeds literal inputs to the building blocks of an update check and compares what comes back:
 * manifest text, platform keys, dates, request options, endpoint URLs, bundle paths and the
 * summary given to the caller. Manifest text passes through decode_manifest_body, then
 * read_update_manifest, and the result goes to select_platform_entry; some tests skip the decoding
 * and start from a JSON value. Failures come back as values in a Result, and many messages are
 * compared word for word, so rewording one breaks a test here. The tests share no mutable state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "update/check/check_options.h"
#include "update/check/rfc3339.h"
#include "update/check/update_check.h"
#include "update/check/update_manifest.h"

namespace corvanta {
namespace {

using json = nlohmann::json;

// Fixed rather than taken from the build, so the expected keys are the same on every machine:
// first darwin-x86_64-app, then darwin-x86_64.
constexpr PlatformTriple kDarwin{"darwin", "x86_64", "app"};

// Runs both stages in a row. A decoding error is handed on unchanged, so a test can tell which
// stage refused the text by the message alone.
Result<UpdateManifest> read(std::string_view text) {
  auto body = decode_manifest_body(text);
  if (!body) return std::unexpected(body.error());
  return read_update_manifest(*body);
}

// A manifest that is unexpectedly accepted becomes a marker text, so the comparison in the caller
// fails with readable output and error() is not called on a Result that holds a value.
std::string read_error(std::string_view text) {
  auto manifest = read(text);
  if (manifest) return "<no error>";
  return manifest.error().message;
}

// The nested braces make an object, because each inner list is a pair that starts with a string.
json platform_entry(std::string_view url, std::string_view signature) {
  return json{{"url", url}, {"signature", signature}};
}

// Without "platforms" the top-level url and signature form the single entry. A null pub_date
// counts as absent, and the unknown "extra" key is ignored.
TEST(UpdateManifest, ShapeWithoutPlatformsAppliesEverywhere) {
  auto manifest = read(R"({"version":"2.0.9","notes":"Fixes","pub_date":null,
                           "url":"https://example.com/a.tar.gz","signature":"sig","extra":[1,2]})");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(to_string(manifest->version), "2.0.9");
  EXPECT_EQ(manifest->notes, "Fixes");
  EXPECT_FALSE(manifest->pub_date);
  EXPECT_FALSE(manifest->platforms);
  // An explicit target is not looked up when there is no platform table, so even a made-up name
  // gets the same entry as no target.
  for (auto target : {std::optional<std::string>{}, std::optional<std::string>{"anything"}}) {
    auto entry = select_platform_entry(*manifest, target, kDarwin);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->url, "https://example.com/a.tar.gz");
    EXPECT_EQ(entry->signature, "sig");
  }
}

// The url is checked before the signature, so a manifest that lacks both reports the url. A null
// signature counts as not set, not as a wrong type.
TEST(UpdateManifest, ShapeWithoutPlatformsNeedsUrlThenSignature) {
  EXPECT_EQ(read_error(R"({"version":"2.0.9"})"),
            "the `url` field was not set on the updater response");
  EXPECT_EQ(read_error(R"({"version":"2.0.9","signature":"s"})"),
            "the `url` field was not set on the updater response");
  EXPECT_EQ(read_error(R"({"version":"2.0.9","url":"https://e.com/a"})"),
            "the `signature` field was not set on the updater response");
  EXPECT_EQ(read_error(R"({"version":"2.0.9","url":"https://e.com/a","signature":null})"),
            "the `signature` field was not set on the updater response");
}

// "name" is read as another spelling of "version", and a leading lower-case v is dropped from the
// value.
TEST(UpdateManifest, NameStandsInForVersion) {
  auto manifest = read(R"({"name":"v2.1.0","url":"https://e.com/a","signature":"s"})");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(to_string(manifest->version), "2.1.0");
  // Giving both spellings is an error even when the values agree, and the message uses `version`
  // whichever key came second.
  EXPECT_EQ(
      read_error(R"({"name":"2.1.0","version":"2.1.0","url":"https://e.com/a","signature":"s"})"),
      "duplicate field `version`");
  EXPECT_EQ(read_error(R"({"url":"https://e.com/a","signature":"s"})"), "missing field `version`");
}

// The top-level url does not parse and there is no top-level signature. Either would be an error
// in the shape without platforms, so success here shows that those fields do not count once
// "platforms" is present.
TEST(UpdateManifest, PlatformsWinOverTopLevelEntry) {
  json document = {
      {"version", "2.0.9"},
      {"url", "not a url at all"},
      {"platforms", {{"darwin-x86_64", platform_entry("https://e.com/x64.tar.gz", "sig-x64")}}}};
  auto manifest = read_update_manifest(document);
  ASSERT_TRUE(manifest) << manifest.error().message;
  auto entry = select_platform_entry(*manifest, std::nullopt, kDarwin);
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->url, "https://e.com/x64.tar.gz");
  EXPECT_EQ(entry->signature, "sig-x64");
}

// The key with the bundle suffix is tried before the plain one, and keys for another system or
// architecture are never a substitute.
TEST(UpdateManifest, FallbackKeysInOrder) {
  struct Case {
    std::vector<std::string> keys;
    std::string expected;  // the chosen key, or the error text
  };
  // The message lists both keys in the order they are tried, so changing that order changes this
  // text too.
  const std::string fallback_error =
      "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in "
      "the response "
      "`platforms` object";
  // The second row holds both keys. The plain one sorts first in the JSON object, so getting the
  // suffixed entry proves that the choice follows the fallback order and not the order of the
  // document. The last row has an empty platform table, which is still a table and gives the
  // fallback error.
  const Case cases[] = {
      {{"darwin-x86_64"}, "darwin-x86_64"},
      {{"darwin-x86_64", "darwin-x86_64-app"}, "darwin-x86_64-app"},
      {{"darwin-x86_64-app"}, "darwin-x86_64-app"},
      {{"darwin-aarch64"}, fallback_error},
      {{"darwin-aarch64-app", "linux-x86_64"}, fallback_error},
      {{}, fallback_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A default json value would stay null in the row without keys, and that row needs an empty
    // object.
    json platforms = json::object();
    for (const auto& key : c.keys)
      platforms[key] = platform_entry("https://e.com/" + key, "sig-" + key);
    auto manifest = read_update_manifest(json{{"version", "2.0.9"}, {"platforms", platforms}});
    ASSERT_TRUE(manifest) << manifest.error().message;
    auto entry = select_platform_entry(*manifest, std::nullopt, kDarwin);
    // The error text cannot be a platform key, so the same field can say which outcome the row
    // expects.
    if (c.expected == fallback_error) {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().message, fallback_error);
    } else {
      ASSERT_TRUE(entry) << entry.error().message;
      // Each signature was built from its own key, so it identifies the entry that was picked.
      EXPECT_EQ(entry->signature, "sig-" + c.expected);
    }
  }
}

// Deltas are optional extras: a bad offer is dropped alone, while the other offers and the full
// archive stay usable.
TEST(UpdateManifest, DeltaOffersAreReadAndOnesThatCannotBeAreSkipped) {
  json entry = platform_entry("https://example.com/full.tar.gz", "c2ln");
  const json good{{"from", "2.0.8"},
                  {"url", "https://example.com/a.delta"},
                  {"signature", "ZGVsdGE="},
                  {"size", 1234}};
  // After the good offer come a url that does not parse, a missing size, a negative size and an
  // element that is not an object. One of the five survives.
  entry["deltas"] = json::array(
      {good,
       {{"from", "2.0.7"}, {"url", "not a url"}, {"signature", "x"}, {"size", 1}},
       {{"from", "2.0.6"}, {"url", "https://example.com/b"}, {"signature", "x"}},
       {{"from", "2.0.5"}, {"url", "https://example.com/c"}, {"signature", "x"}, {"size", -1}},
       "2.0.4"});
  auto manifest =
      read_update_manifest(json{{"version", "2.0.9"}, {"platforms", {{"linux-x86_64", entry}}}});
  ASSERT_TRUE(manifest) << manifest.error().message;
  // This refers into the manifest, so it must not be used after the manifest is assigned again
  // below.
  const auto& deltas = manifest->platforms->at("linux-x86_64").deltas;
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0], (DeltaOffer{"2.0.8", "https://example.com/a.delta", "ZGVsdGE=", 1234}));

  // A "deltas" of another shape does not cost the full archive.
  entry["deltas"] = "soon";
  manifest =
      read_update_manifest(json{{"version", "2.0.9"}, {"platforms", {{"linux-x86_64", entry}}}});
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_TRUE(manifest->platforms->at("linux-x86_64").deltas.empty());
  EXPECT_EQ(manifest->platforms->at("linux-x86_64").url, "https://example.com/full.tar.gz");
}

TEST(UpdateManifest, BuildPlatformKeysFollowTheTriple) {
  EXPECT_EQ(fallback_platform_keys(kDarwin),
            (std::vector<std::string>{"darwin-x86_64-app", "darwin-x86_64"}));
  // The build triple differs between machines, so the expected key is put together from the same
  // constants. at() throws on an empty list, which fails the test instead of reading past the end.
  auto keys = fallback_platform_keys(kBuildPlatform);
  EXPECT_EQ(keys.at(0), std::string(kBuildTarget) + "-" + std::string(kBuildArch) + "-app");
}

// A target given by the caller is used as the whole key, with no architecture or bundle type added
// to it.
TEST(UpdateManifest, TargetOptionSelectsExactKey) {
  json document = {{"version", "2.0.9"},
                   {"platforms",
                    {{"custom", platform_entry("https://e.com/custom", "sig-custom")},
                     {"darwin-x86_64", platform_entry("https://e.com/x64", "sig-x64")}}}};
  auto manifest = read_update_manifest(document);
  ASSERT_TRUE(manifest);
  auto chosen = select_platform_entry(*manifest, std::string("custom"), kDarwin);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->signature, "sig-custom");
  // The fallback keys for kDarwin would have found darwin-x86_64. The error shows that an explicit
  // target is not extended to that key and that a miss does not lead to the fallbacks.
  auto missing = select_platform_entry(*manifest, std::string("darwin"), kDarwin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "the platform `darwin` was not found in the response `platforms` object");
}

// Each row breaks one thing in an otherwise plausible document and expects a message that names
// the field, with its platform where it has one.
TEST(UpdateManifest, WrongTypesAndBadValuesAreErrors) {
  struct Case {
    const char* document;
    // Null marks the rows where the URL parser supplies the end of the message, so those are
    // checked in parts.
    const char* error;
  };
  // Null is treated differently by field: for `version` it is a wrong type, while the tests above
  // accept it for `pub_date` and take it as not set for `signature`. A capital V is not dropped
  // like the lower-case one, so the version parser meets it and complains.
  const Case cases[] = {
      {R"([1,2])", "invalid type: expected an object, found array"},
      {R"("2.0.9")", "invalid type: expected an object, found string"},
      {R"({"version":209,"url":"https://e.com/a","signature":"s"})",
       "invalid type for `version`: expected a string, found number"},
      {R"({"version":null,"url":"https://e.com/a","signature":"s"})",
       "invalid type for `version`: expected a string, found null"},
      {R"({"version":"V2.0.9","url":"https://e.com/a","signature":"s"})",
       "invalid `version`: unexpected character 'V' while parsing major version number"},
      {R"({"version":"2.0.9","notes":5,"url":"https://e.com/a","signature":"s"})",
       "invalid type for `notes`: expected a string, found number"},
      {R"({"version":"2.0.9","pub_date":true,"url":"https://e.com/a","signature":"s"})",
       "invalid type for `pub_date`: expected a string, found boolean"},
      {R"({"version":"2.0.9","pub_date":"2024-13-01T00:00:00Z","url":"https://e.com/a","signature":"s"})",
       "invalid `pub_date`: invalid RFC 3339 date-time: month out of range"},
      {R"({"version":"2.0.9","pub_date":"yesterday","url":"https://e.com/a","signature":"s"})",
       "invalid `pub_date`: invalid RFC 3339 date-time: malformed date"},
      {R"({"version":"2.0.9","url":"e.com/a.tar.gz","signature":"s"})", nullptr},
      {R"({"version":"2.0.9","url":7,"signature":"s"})",
       "invalid type for `url`: expected a string, found number"},
      {R"({"version":"2.0.9","url":"https://e.com/a","signature":["s"]})",
       "invalid type for `signature`: expected a string, found array"},
      {R"({"version":"2.0.9","platforms":[]})",
       "invalid type for `platforms`: expected an object, found array"},
      {R"({"version":"2.0.9","platforms":{"darwin-x86_64":"https://e.com/a"}})",
       "invalid type for `platforms.darwin-x86_64`: expected an object, found string"},
      {R"({"version":"2.0.9","platforms":{"darwin-x86_64":{"signature":"s"}}})",
       "missing field `url` in platform `darwin-x86_64`"},
      {R"({"version":"2.0.9","platforms":{"darwin-x86_64":{"url":"https://e.com/a"}}})",
       "missing field `signature` in platform `darwin-x86_64`"},
      {R"({"version":"2.0.9","platforms":{"darwin-x86_64":{"url":"/relative","signature":"s"}}})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    auto manifest = read(c.document);
    ASSERT_FALSE(manifest);
    if (c.error) {
      EXPECT_EQ(manifest.error().message, c.error);
    } else {
      // The two searches leave open what stands between the opening backquote and url, so one
      // check serves both the top-level field and one inside a platform.
      EXPECT_NE(manifest.error().message.find("invalid `"), std::string::npos)
          << manifest.error().message;
      EXPECT_NE(manifest.error().message.find("url`: invalid URL: "), std::string::npos)
          << manifest.error().message;
    }
  }
}

// Oversized, deeply nested or broken bodies must come back as ordinary errors and not exhaust the
// stack or throw out of the reader.
TEST(UpdateManifest, HostileBodiesEndAsErrors) {
  // The brackets are never closed, so the text is also incomplete. The expected message shows that
  // the depth limit is reported, not the missing end.
  std::string deep_array(200000, '[');
  std::string deep_object;
  for (int i = 0; i < 50000; ++i) deep_object += R"({"a":)";
  // The JSON is well formed, but its notes alone fill the size limit, so the text around them
  // takes the body past it.
  std::string huge =
      R"({"version":"2.0.9","notes":")" + std::string(kMaxManifestBytes, 'x') + R"("})";
  // The largest unsigned 64-bit number has 20 digits, so 300 nines must be caught as an overflow
  // and not wrap around to some small version.
  std::string three_hundred_digits = R"({"version":")" + std::string(300, '9') +
                                     R"(.0.0","url":"https://e.com/a","signature":"s"})";
  struct Case {
    std::string body;
    std::string error_part;
  };
  // In the last two rows, the byte 0xff never occurs in valid UTF-8, and 1e999 is beyond the range
  // of a double, which ends near 1.8e308.
  const Case cases[] = {
      {deep_array, "nested deeper than 128 levels"},
      {deep_object, "nested deeper than 128 levels"},
      {huge, "larger than"},
      {three_hundred_digits, "exceeds the largest 64-bit number"},
      {"", "parse error"},
      {"{\"version\":\"2.0.9\"", "parse error"},
      {"{\"version\":\"\xff\"}", "parse error"},
      {"{\"version\":1e999}", "number overflow"},
  };
  for (const auto& c : cases) {
    // Some bodies are hundreds of kilobytes long, so the trace shows just the start.
    SCOPED_TRACE(c.body.substr(0, 40));
    auto manifest = read(c.body);
    ASSERT_FALSE(manifest);
    EXPECT_NE(manifest.error().message.find(c.error_part), std::string::npos)
        << manifest.error().message;
  }
  // Nesting up to the limit is still a document.
  EXPECT_TRUE(decode_manifest_body(std::string(128, '[') + std::string(128, ']')));
}

// The offset is kept as written and not converted to UTC, so formatting gives back the same local
// time.
TEST(Rfc3339, RoundTripKeepsInstantAndOffset) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Some spellings are normalised on the way: lower-case t and z become capitals, +00:00 becomes
  // Z, .500 loses its trailing zeros, and twelve fraction digits come back as nine.
  const Case cases[] = {
      {"2024-03-05T10:20:30+05:30", "2024-03-05T10:20:30+05:30"},
      {"2024-03-05T10:20:30-08:00", "2024-03-05T10:20:30-08:00"},
      {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30Z"},
      {"2024-03-05t10:20:30z", "2024-03-05T10:20:30Z"},
      {"2024-03-05T10:20:30+00:00", "2024-03-05T10:20:30Z"},
      {"2024-03-05T10:20:30.500Z", "2024-03-05T10:20:30.5Z"},
      {"2024-03-05T10:20:30.123456789123-01:15", "2024-03-05T10:20:30.123456789-01:15"},
      {"2024-02-29T23:59:59+23:59", "2024-02-29T23:59:59+23:59"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto parsed = parse_rfc3339(c.in);
    ASSERT_TRUE(parsed) << parsed.error().message;
    auto written = format_rfc3339(*parsed);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.out);
  }
  auto offset = parse_rfc3339("2024-03-05T10:20:30-08:45");
  ASSERT_TRUE(offset);
  // The sign covers the minutes too: -08:45 is -(480 + 45) = -525, where applying it to the hours
  // alone would give -435.
  EXPECT_EQ(offset->offset_minutes, -(8 * 60 + 45));
}

TEST(Rfc3339, RejectsOutOfRangeAndMalformed) {
  // Beside values out of range, this refuses second 60, so leap seconds are not accepted, as well
  // as a missing offset, a space in place of the T, a fraction without digits, a signed year and
  // text after the end.
  for (auto text : {"2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-00-10T00:00:00Z",
                    "2024-01-00T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
                    "2024-01-01T00:00:60Z", "2024-01-01T00:00:00+24:00",
                    "2024-01-01T00:00:00+00:60", "2024-01-01T00:00:00", "2024-01-01 00:00:00Z",
                    "99999-01-01T00:00:00Z", "2024-1-01T00:00:00Z", "2024-01-01T00:00:00.Z",
                    "2024-01-01T00:00:00Zjunk", "+2024-01-01T00:00:00Z", "1900-02-29T00:00:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text));
  }
  // The year 2000 is divisible by 400 and has a 29 February, while 1900, refused above, is
  // divisible by 100 but not by 400.
  EXPECT_TRUE(parse_rfc3339("2000-02-29T00:00:00Z"));
  // The format has four digits for the year, so 10000 must give an error and not text that the
  // parser would refuse.
  OffsetDateTime impossible{.year = 10000};
  EXPECT_FALSE(format_rfc3339(impossible));
}

TEST(CheckOptions, TimeoutSplitsIntoSecondsAndNanoseconds) {
  // 1500 ms is one whole second and a rest of 500 ms, and 500 times 1,000,000 gives the
  // nanoseconds.
  EXPECT_EQ(split_timeout(1500), (RequestTimeout{.seconds = 1, .nanoseconds = 500'000'000}));
  EXPECT_EQ(split_timeout(999), (RequestTimeout{.seconds = 0, .nanoseconds = 999'000'000}));
  EXPECT_EQ(split_timeout(3000), (RequestTimeout{.seconds = 3, .nanoseconds = 0}));
  EXPECT_EQ(split_timeout(1500).total_milliseconds(), 1500u);
}

TEST(CheckOptions, HeaderListValidatesAndFoldsRepeats) {
  // Names are compared without regard to case, so X-One and x-one are one header: the first
  // spelling and position stay, and the last value wins. An empty value is allowed.
  auto folded =
      build_header_list({{"X-One", "a"}, {"Accept", "text/plain"}, {"x-one", "b"}, {"Empty", ""}});
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, (HeaderList{{"X-One", "b"}, {"Accept", "text/plain"}, {"Empty", ""}}));
  EXPECT_TRUE(has_header(*folded, "accept"));
  EXPECT_FALSE(has_header(*folded, "User-Agent"));

  // A name must not be empty and must not hold spaces, colons, control characters or letters
  // outside ASCII.
  for (auto name : {"", "Bad Name", "Bad:Name", "Bad\r\nName", "Ünicode", "Bad\x01"}) {
    SCOPED_TRACE(name);
    auto result = build_header_list({{name, "v"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kInvalidHeaderNameText);
  }
  using namespace std::string_view_literals;
  // The values are string views because a plain C string would end at the embedded null, and
  // "a\0b" would arrive as the valid value "a". A line break in a value could otherwise begin a
  // header of its own.
  for (auto value : {"a\r\nX-Injected: 1"sv, "a\nb"sv, "a\0b"sv, "a\x7f"sv}) {
    auto result = build_header_list({{"X-Ok", std::string(value)}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kInvalidHeaderValueText);
  }
  // Values are looser than names: a tab and bytes above 0x7f, here an é in UTF-8, are accepted.
  EXPECT_TRUE(build_header_list({{"X-Ok", "tab\tand text \xc3\xa9"}}));
}

TEST(EndpointUrl, VersionIsPercentEncodedWhereNeeded) {
  EXPECT_EQ(encode_version_for_url("2.0.8"), "2.0.8");
  // A bare plus in a query is commonly read as a space, so build metadata would be lost without
  // the escape.
  EXPECT_EQ(encode_version_for_url("2.0.8+7"), "2.0.8%2B7");
  EXPECT_EQ(encode_version_for_url("2.0.8-beta.1+a.b"), "2.0.8-beta.1%2Ba.b");
  // The length is given explicitly and covers eight bytes. The two control characters and both
  // bytes of é are escaped, while the space, slash and question mark pass through unchanged.
  EXPECT_EQ(encode_version_for_url(std::string_view("a\x01\x7f\xc3\xa9 /?", 8)),
            "a%01%7F%C3%A9 /?");
}

TEST(EndpointUrl, BothPlaceholderSpellingsAreReplaced) {
  // %7B%7B is the percent-encoded form of two opening braces. The version is passed in already
  // encoded and must be inserted as it is, because a second encoding would turn %2B into %252B.
  EXPECT_EQ(
      expand_endpoint_url(
          "https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
          "%7B%7Bbundle_type%7D%7D?v={{current_version}}&t={{target}}&a={{arch}}&b={{bundle_type}}",
          "2.0.8%2B7", "darwin", "x86_64", "app"),
      "https://h/darwin/x86_64/2.0.8%2B7/app?v=2.0.8%2B7&t=darwin&a=x86_64&b=app");
  EXPECT_EQ(expand_endpoint_url("https://h/latest.json", "2.0.8", "darwin", "x86_64", "app"),
            "https://h/latest.json");
  // Every occurrence is replaced, not just the first.
  EXPECT_EQ(
      expand_endpoint_url("https://h/{{current_version}}/{{current_version}}", "1", "t", "a", "b"),
      "https://h/1/1");
}

TEST(BundleLocation, ContentsMacOsLeadsToTheBundle) {
  struct Case {
    const char* executable;
    const char* expected;  // nullptr: the error
  };
  // The results fit one rule: take the executable's folder and, if Contents/MacOS is in it, go up
  // two more levels. From /x/Contents/MacOS/sub that leads to /x/Contents, not /x. A relative path
  // that runs out of folders is an error and does not mean the current directory.
  const Case cases[] = {
      {"/Applications/Corvanta.app/Contents/MacOS/corvanta", "/Applications/Corvanta.app"},
      {"/opt/corvanta/bin/corvanta", "/opt/corvanta/bin"},
      {"/Contents/MacOS/corvanta", "/"},
      {"/corvanta", "/"},
      {"/x/Contents/MacOS/sub/corvanta", "/x/Contents"},
      {"Contents/MacOS/corvanta", nullptr},
      {"corvanta", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    auto bundle = locate_app_bundle(c.executable);
    if (c.expected) {
      ASSERT_TRUE(bundle) << bundle.error().message;
      EXPECT_EQ(bundle->string(), c.expected);
    } else {
      ASSERT_FALSE(bundle);
      EXPECT_EQ(bundle.error().message, "Failed to determine updater package extract path.");
    }
  }
}

TEST(Summary, CarriesEveryField) {
  // The version here has no v while raw_json keeps "v2.0.9", so the test can tell the parsed value
  // from the original document.
  PendingUpdate update{.current_version = "2.0.8",
                       .version = "2.0.9",
                       .date = parse_rfc3339("2024-03-05T10:20:30+05:30").value(),
                       .notes = "Notes",
                       .download_url = "https://e.com/a",
                       .signature = "s",
                       .raw_json = json{{"version", "v2.0.9"}, {"odd", {1, 2}}},
                       .request = {},
                       .pubkey = "k",
                       .bundle_location = "/b"};
  auto summary = summarize_update(update, 7);
  ASSERT_TRUE(summary);
  // The whole object is compared, so a field added to the summary fails here. The download url,
  // signature, key and bundle location are not among the fields passed on.
  EXPECT_EQ(to_json(*summary), json::parse(R"({"rid":7,"currentVersion":"2.0.8","version":"2.0.9",
      "date":"2024-03-05T10:20:30+05:30","body":"Notes","rawJson":{"version":"v2.0.9","odd":[1,2]}})"));
  // A date that cannot be written fails the whole summary and is not silently left out.
  update.date->year = 12000;
  auto unformattable = summarize_update(update, 7);
  ASSERT_FALSE(unformattable);
  EXPECT_EQ(unformattable.error().message, "Failed to format date");
  // A missing date or missing notes, unlike an unwritable date, is no error and shows up as null.
  update.date.reset();
  update.notes.reset();
  auto bare = summarize_update(update, 1);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(to_json(*bare)["date"].is_null());
  EXPECT_TRUE(to_json(*bare)["body"].is_null());
}

TEST(EndpointValidation, OnlyHttpsIsAccepted) {
  // Endpoints are validated before their placeholders are filled in, so braces in the path and the
  // query must pass.
  EXPECT_TRUE(validate_updater_endpoints(
      {.endpoints = {"https://h/a.json", "https://h/{{target}}?v={{current_version}}"}}));
  // Having no endpoints at all passes this check.
  EXPECT_TRUE(validate_updater_endpoints({.endpoints = {}}));
  for (auto endpoint :
       {"http://h/latest.json", "ftp://h/latest.json", "file:///tmp/latest.json", "HTTP://h/x"}) {
    SCOPED_TRACE(endpoint);
    // The bad endpoint comes second, after a good one, so a check that stopped at the first would
    // miss it.
    auto result = validate_updater_endpoints({.endpoints = {"https://ok/", endpoint}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "The configured updater endpoint must use a secure protocol like `https`.");
  }
  auto unparsable = validate_updater_endpoints({.endpoints = {"no scheme here"}});
  ASSERT_FALSE(unparsable);
  // rfind with position 0 tests for a prefix; the rest of the message comes from the URL parser.
  EXPECT_EQ(unparsable.error().message.rfind("invalid URL: ", 0), 0u);
}

}  // namespace
}  // namespace corvanta
