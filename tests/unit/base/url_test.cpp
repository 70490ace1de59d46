#include "base/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvanta {
namespace {

std::optional<std::string> maybe(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// What the updater's transfer library makes of each address, recorded from it: the shell must
// read every address it accepts the same way, or the check and the fetch would disagree on
// where a request goes.
struct Expected {
  const char* text;  // nullptr: rejected
  const char* scheme;
  const char* host;
  const char* port;
  const char* path;
  const char* query;
};

enum class Modes { Both, Normalised, AsIs };

struct Case {
  const char* input;
  Modes modes;
  Expected expected;
};

constexpr Expected kRejected{};

const Case kCases[] = {
    // The addresses the shell meets.
    {"http://127.0.0.1:4890",
     Modes::Both,
     {"http://127.0.0.1:4890/", "http", "127.0.0.1", "4890", "/", nullptr}},
    {"http://127.0.0.1:4890/",
     Modes::Both,
     {"http://127.0.0.1:4890/", "http", "127.0.0.1", "4890", "/", nullptr}},
    {"https://updates.example.com/app/latest.json?v=1.2.3&t=linux#top",
     Modes::Both,
     {"https://updates.example.com/app/latest.json?v=1.2.3&t=linux#top", "https",
      "updates.example.com", nullptr, "/app/latest.json", "v=1.2.3&t=linux"}},
    {"https://h/{{target}}?v={{current_version}}",
     Modes::Both,
     {"https://h/{{target}}?v={{current_version}}", "https", "h", nullptr, "/{{target}}",
      "v={{current_version}}"}},
    {"corvanta://localhost",
     Modes::Both,
     {"corvanta://localhost/", "corvanta", "localhost", nullptr, "/", nullptr}},
    {"corvanta://localhost/splash.html",
     Modes::Both,
     {"corvanta://localhost/splash.html", "corvanta", "localhost", nullptr, "/splash.html",
      nullptr}},
    {"CORVANTA://LocalHost/x?y#z",
     Modes::Both,
     {"corvanta://LocalHost/x?y#z", "corvanta", "LocalHost", nullptr, "/x", "y"}},
    {"HTTP://Example.COM:080/x",
     Modes::Both,
     {"http://Example.COM:80/x", "http", "Example.COM", "80", "/x", nullptr}},
    {"http://h/a%20b%2F%zz",
     Modes::Both,
     {"http://h/a%20b%2F%zz", "http", "h", nullptr, "/a%20b%2F%zz", nullptr}},
    {"http://h/a|b^c`d<e>\"f'g",
     Modes::Both,
     {"http://h/a|b^c`d<e>\"f'g", "http", "h", nullptr, "/a|b^c`d<e>\"f'g", nullptr}},
    {"a+b.c-d://h/", Modes::Both, {"a+b.c-d://h/", "a+b.c-d", "h", nullptr, "/", nullptr}},
    {"x://h_x~y-z.0/", Modes::Both, {"x://h_x~y-z.0/", "x", "h_x~y-z.0", nullptr, "/", nullptr}},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h/",
     Modes::Both,
     {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h/", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "h", nullptr, "/", nullptr}},
    // A user name and password (a proxy's) stay as they are.
    {"http://user:p%40ss@proxy:3128",
     Modes::Both,
     {"http://user:p%40ss@proxy:3128/", "http", "proxy", "3128", "/", nullptr}},
    {"http://U:P@127.1/",
     Modes::Both,
     {"http://U:P@127.0.0.1/", "http", "127.0.0.1", nullptr, "/", nullptr}},
    {"http://@h/", Modes::Both, {"http://@h/", "http", "h", nullptr, "/", nullptr}},
    {"http://u:@h/", Modes::Both, {"http://u:@h/", "http", "h", nullptr, "/", nullptr}},
    {"http://127.0.0.1:4890@evil.example/",
     Modes::Both,
     {"http://127.0.0.1:4890@evil.example/", "http", "evil.example", nullptr, "/", nullptr}},
    {"http://u:p@[::1]:80/",
     Modes::Both,
     {"http://u:p@[::1]:80/", "http", "[::1]", "80", "/", nullptr}},
    // Empty queries, fragments and ports.
    {"http://h?", Modes::Both, {"http://h/", "http", "h", nullptr, "/", ""}},
    {"http://h/?#", Modes::Both, {"http://h/", "http", "h", nullptr, "/", ""}},
    {"http://h/#", Modes::Both, {"http://h/", "http", "h", nullptr, "/", nullptr}},
    {"http://h#a?b", Modes::Both, {"http://h/#a?b", "http", "h", nullptr, "/", nullptr}},
    {"http://h?a#b?c#d", Modes::Both, {"http://h/?a#b?c#d", "http", "h", nullptr, "/", "a"}},
    {"http://h:/x", Modes::Both, {"http://h/x", "http", "h", nullptr, "/x", nullptr}},
    {"http://h:0/x", Modes::Both, {"http://h:0/x", "http", "h", "0", "/x", nullptr}},
    {"http://h:65535", Modes::Both, {"http://h:65535/", "http", "h", "65535", "/", nullptr}},
    // Numeric hosts: every IPv4 form is written as four decimal numbers; what is not one is a name.
    {"http://127.1/",
     Modes::Both,
     {"http://127.0.0.1/", "http", "127.0.0.1", nullptr, "/", nullptr}},
    {"http://0x7f.1/",
     Modes::Both,
     {"http://127.0.0.1/", "http", "127.0.0.1", nullptr, "/", nullptr}},
    {"http://017700000001/",
     Modes::Both,
     {"http://127.0.0.1/", "http", "127.0.0.1", nullptr, "/", nullptr}},
    {"http://00000000000000000000001.1/",
     Modes::Both,
     {"http://1.0.0.1/", "http", "1.0.0.1", nullptr, "/", nullptr}},
    {"http://4294967295/",
     Modes::Both,
     {"http://255.255.255.255/", "http", "255.255.255.255", nullptr, "/", nullptr}},
    {"http://1.16777215/",
     Modes::Both,
     {"http://1.255.255.255/", "http", "1.255.255.255", nullptr, "/", nullptr}},
    {"http://1.2.65535/",
     Modes::Both,
     {"http://1.2.255.255/", "http", "1.2.255.255", nullptr, "/", nullptr}},
    {"http://1.2.3.256/",
     Modes::Both,
     {"http://1.2.3.256/", "http", "1.2.3.256", nullptr, "/", nullptr}},
    {"http://1.2.3.4./",
     Modes::Both,
     {"http://1.2.3.4./", "http", "1.2.3.4.", nullptr, "/", nullptr}},
    {"http://4294967296/",
     Modes::Both,
     {"http://4294967296/", "http", "4294967296", nullptr, "/", nullptr}},
    {"http://1.0x1000000/",
     Modes::Both,
     {"http://1.0x1000000/", "http", "1.0x1000000", nullptr, "/", nullptr}},
    {"http://0x/", Modes::Both, {"http://0x/", "http", "0x", nullptr, "/", nullptr}},
    {"http://08/", Modes::Both, {"http://08/", "http", "08", nullptr, "/", nullptr}},
    {"http://1password.example/",
     Modes::Both,
     {"http://1password.example/", "http", "1password.example", nullptr, "/", nullptr}},
    // IPv6 literals keep their brackets and are written shorter when they can be.
    {"http://[::1]:80/", Modes::Both, {"http://[::1]:80/", "http", "[::1]", "80", "/", nullptr}},
    {"http://[::1]:/", Modes::Both, {"http://[::1]/", "http", "[::1]", nullptr, "/", nullptr}},
    {"http://[::]/", Modes::Both, {"http://[::]/", "http", "[::]", nullptr, "/", nullptr}},
    {"http://[ABCD:0::1]/",
     Modes::Both,
     {"http://[abcd::1]/", "http", "[abcd::1]", nullptr, "/", nullptr}},
    {"http://[ABCD::1]/",
     Modes::Both,
     {"http://[ABCD::1]/", "http", "[ABCD::1]", nullptr, "/", nullptr}},
    {"http://[0:0:0:0:0:0:0:1]/",
     Modes::Both,
     {"http://[::1]/", "http", "[::1]", nullptr, "/", nullptr}},
    {"http://[::ffff:1.2.3.4]/",
     Modes::Both,
     {"http://[::ffff:1.2.3.4]/", "http", "[::ffff:1.2.3.4]", nullptr, "/", nullptr}},
    {"http://[1::2:3:4:5:6:7]/",
     Modes::Both,
     {"http://[1::2:3:4:5:6:7]/", "http", "[1::2:3:4:5:6:7]", nullptr, "/", nullptr}},
    // Dot segments go only when the path is normalised.
    {"http://h/a/./b/../c",
     Modes::Normalised,
     {"http://h/a/c", "http", "h", nullptr, "/a/c", nullptr}},
    {"http://h/a/./b/../c",
     Modes::AsIs,
     {"http://h/a/./b/../c", "http", "h", nullptr, "/a/./b/../c", nullptr}},
    {"http://h/a/..#x", Modes::Normalised, {"http://h/#x", "http", "h", nullptr, "/", nullptr}},
    {"http://h/a/..?x", Modes::Normalised, {"http://h/?x", "http", "h", nullptr, "/", "x"}},
    {"http://h/a/..?x", Modes::AsIs, {"http://h/a/..?x", "http", "h", nullptr, "/a/..", "x"}},
    {"http://h/a/.?x", Modes::Normalised, {"http://h/a/?x", "http", "h", nullptr, "/a/", "x"}},
    {"http://h/.", Modes::Normalised, {"http://h/", "http", "h", nullptr, "/", nullptr}},
    {"http://h/..", Modes::Normalised, {"http://h/", "http", "h", nullptr, "/", nullptr}},
    {"http://h/../a", Modes::Normalised, {"http://h/a", "http", "h", nullptr, "/a", nullptr}},
    {"http://h/a/b/.",
     Modes::Normalised,
     {"http://h/a/b/", "http", "h", nullptr, "/a/b/", nullptr}},
    {"http://h/a/b/..//c",
     Modes::Normalised,
     {"http://h/a//c", "http", "h", nullptr, "/a//c", nullptr}},
    {"http://h//a/../b", Modes::Normalised, {"http://h//b", "http", "h", nullptr, "//b", nullptr}},
    {"http://h/..a/.b/%2e%2E/",
     Modes::Both,
     {"http://h/..a/.b/%2e%2E/", "http", "h", nullptr, "/..a/.b/%2e%2E/", nullptr}},
    // Spaces only where a path is looked up as it is.
    {"http://h/a b?c d", Modes::AsIs, {"http://h/a b?c d", "http", "h", nullptr, "/a b", "c d"}},
    {"http://h/a b", Modes::Normalised, kRejected},
    // Local files: no host, whichever local name the address gives.
    {"file:///tmp/a/../b",
     Modes::Normalised,
     {"file:///tmp/b", "file", nullptr, nullptr, "/tmp/b", nullptr}},
    {"file:///tmp/a/../b",
     Modes::AsIs,
     {"file:///tmp/a/../b", "file", nullptr, nullptr, "/tmp/a/../b", nullptr}},
    {"file:///tmp/a#f",
     Modes::Both,
     {"file:///tmp/a#f", "file", nullptr, nullptr, "/tmp/a", nullptr}},
    {"file://localhost/tmp",
     Modes::Both,
     {"file:///tmp", "file", nullptr, nullptr, "/tmp", nullptr}},
    {"FILE://LOCALHOST/tmp",
     Modes::Both,
     {"file:///tmp", "file", nullptr, nullptr, "/tmp", nullptr}},
    {"file://127.0.0.1/tmp",
     Modes::Both,
     {"file:///tmp", "file", nullptr, nullptr, "/tmp", nullptr}},
    // What pages and settings may hold that is not an absolute address with a host.
    {"", Modes::Both, kRejected},
    {"about:blank", Modes::Both, kRejected},
    {"data:text/html,hi", Modes::Both, kRejected},
    {"corvanta:localhost/splash.html", Modes::Both, kRejected},
    {"localhost", Modes::Both, kRejected},
    {"/index.html", Modes::Both, kRejected},
    {"no scheme here", Modes::Both, kRejected},
    {"not a proxy", Modes::Both, kRejected},
    {"http:", Modes::Both, kRejected},
    {"http://", Modes::Both, kRejected},
    {"http:///", Modes::Both, kRejected},
    {"http:////h/x", Modes::Both, kRejected},
    {"http://:80/", Modes::Both, kRejected},
    {"http://h:65536/", Modes::Both, kRejected},
    {"http://h:+80/", Modes::Both, kRejected},
    {"http://h:8 0/", Modes::Both, kRejected},
    {"http://h:99999999999999999999/", Modes::Both, kRejected},
    {"http://h:x/", Modes::Both, kRejected},
    {"http://a:1:2/", Modes::Both, kRejected},
    {"http://[::1/", Modes::Both, kRejected},
    {"http://[::1", Modes::Both, kRejected},
    {"http://[]/", Modes::Both, kRejected},
    {"http://[::1]x/", Modes::Both, kRejected},
    {"http://[1:2]/", Modes::Both, kRejected},
    {"http://[g::1]/", Modes::Both, kRejected},
    {"http://h\\x/", Modes::Both, kRejected},
    {"http://h y/", Modes::Both, kRejected},
    {"http://h<y/", Modes::Both, kRejected},
    {"http://a@b@c/", Modes::Both, kRejected},
    {"http://h/\x01", Modes::Both, kRejected},
    {"http://h/\t", Modes::Both, kRejected},
    {"http://h/\x7f", Modes::Both, kRejected},
    {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa://h/", Modes::Both, kRejected},
    {"ht tp://h/", Modes::Both, kRejected},
    {"file://", Modes::Both, kRejected},
    {"file://other/tmp", Modes::Both, kRejected},
    {"file://localhost", Modes::Both, kRejected},
    {"file:///c:/x", Modes::Both, kRejected},
};

void expect_read(const Case& c, UrlPath mode) {
  SCOPED_TRACE(testing::Message() << "\"" << c.input << "\" "
                                  << (mode == UrlPath::AsIs ? "as is" : "normalised"));
  auto parsed = parse_url(c.input, mode);
  if (!c.expected.text) {
    ASSERT_FALSE(parsed) << parsed->text;
    EXPECT_EQ(parsed.error().message.rfind("invalid URL: ", 0), 0u) << parsed.error().message;
    EXPECT_GT(parsed.error().message.size(), std::string_view("invalid URL: ").size());
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->text, c.expected.text);
  EXPECT_EQ(parsed->scheme, c.expected.scheme);
  EXPECT_EQ(parsed->host, maybe(c.expected.host));
  EXPECT_EQ(parsed->port, maybe(c.expected.port));
  EXPECT_EQ(parsed->path, c.expected.path);
  EXPECT_EQ(parsed->query, maybe(c.expected.query));
}

TEST(Url, ReadsAddressesAsTheTransferLibraryDoes) {
  for (const Case& c : kCases) {
    if (c.modes != Modes::AsIs) expect_read(c, UrlPath::Normalised);
    if (c.modes != Modes::Normalised) expect_read(c, UrlPath::AsIs);
  }
}

// The transfer library takes these, but the shell never needs them and they are where readers
// disagree, so refusing them is the safe side.
TEST(Url, RefusesWhatTheShellNeverNeeds) {
  const struct {
    const char* input;
    Modes modes;
  } cases[] = {
      {"http://u;x:p@h/", Modes::Both},  // ";" in a user name: some schemes read options there
      {"http:/h/x", Modes::Both},        // one or three slashes after the scheme
      {"http:///h/x", Modes::Both},
      {"file:/tmp/x", Modes::Both},
      {"file:tmp", Modes::Both},
      {"http://h%41/", Modes::Both},  // escapes and raw non-ASCII in the host
      {"http://h\xc3\xa9/", Modes::Both},
      {"http://h/\xc3\xa9", Modes::Both},         // raw non-ASCII in the path
      {"http://h|y/", Modes::Both},               // host characters beyond letters, digits and -._~
      {"http://h/a\\b", Modes::Both},             // a backslash anywhere
      {"http://[fe80::1%25eth0]/", Modes::Both},  // an IPv6 zone
      {"1http://h/", Modes::Both},                // a scheme that starts with a digit
      {"file:///tmp/a?b", Modes::Both},  // a file address with a query: left out when written
      // A file address of the root folder is written "file://(nil)"; a drive letter is refused
      // wherever normalising puts it.
      {"file:///", Modes::Both},
      {"file:///#f", Modes::Both},
      {"file:///2/..", Modes::Normalised},
      {"File:///./l:+x", Modes::Normalised},
  };
  for (const auto& c : cases) {
    for (auto mode : {UrlPath::Normalised, UrlPath::AsIs}) {
      if (c.modes == (mode == UrlPath::AsIs ? Modes::Normalised : Modes::AsIs)) continue;
      auto parsed = parse_url(c.input, mode);
      ASSERT_FALSE(parsed) << c.input << " read as " << parsed->text;
      EXPECT_EQ(parsed.error().message.rfind("invalid URL: ", 0), 0u) << parsed.error().message;
    }
  }
}

TEST(Url, AbsoluteUrlIsTheNormalisedTextAndScheme) {
  auto parsed = parse_absolute_url("HTTPS://h:443/a/../b?q#f");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->text, "https://h:443/b?q#f");
  EXPECT_EQ(parsed->scheme, "https");
  auto rejected = parse_absolute_url("relative/path");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message.rfind("invalid URL: ", 0), 0u);
}

TEST(Url, EmbeddedNulIsRejected) {
  using namespace std::string_view_literals;
  for (auto mode : {UrlPath::Normalised, UrlPath::AsIs}) {
    auto parsed = parse_url("http://h/a\0.evil/"sv, mode);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message.rfind("invalid URL: ", 0), 0u);
  }
}

TEST(Url, LogsNeverShowAPassword) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://user:secret@proxy:3128/", "http://user:***@proxy:3128/"},
      {"http://user:@proxy/", "http://user:***@proxy/"},
      {"https://user@host/", "https://user@host/"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://host/?a:b@c", "https://host/?a:b@c"},
      {"https://u:p@host:1@x", "https://u:***@host:1@x"},
      {"no scheme:pw@x", "no scheme:pw@x"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(without_password(text), shown) << text;
}

TEST(Url, PercentDecodingLeavesMalformedEscapes) {
  using namespace std::string_literals;
  const struct {
    std::string encoded;
    std::string decoded;
  } cases[] = {
      {"", ""},
      {"plain/path", "plain/path"},
      {"a%20b%2fc%2Fd", "a b/c/d"},
      {"%41%4a%4A%6a", "AJJj"},
      {"%", "%"},
      {"%4", "%4"},
      {"a%4", "a%4"},
      {"%zz%g1%1g", "%zz%g1%1g"},
      {"%%41", "%A"},
      {"%2%41", "%2A"},
      {"%00x", "\0x"s},
      {"%ff%FE%80", "\xff\xfe\x80"},
      {"+%2B", "++"},
      {"\xc3\xa9%C3%A9", "\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto decoded = percent_decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(*decoded, c.decoded) << c.encoded;
  }
  // Only the bytes of the view are read, never what follows it in memory.
  const std::string longer = "%41%42";
  EXPECT_EQ(percent_decode(std::string_view(longer).substr(0, 3)), "A");
  EXPECT_EQ(percent_decode(std::string_view(longer).substr(0, 2)), "%4");
}

}  // namespace
}  // namespace corvanta
