#include "handoff/launch_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanta {
namespace {

using namespace std::string_literals;

TEST(InstanceSocketPath, MapsDotsAndDashesOnly) {
  const struct {
    std::string identifier;
    std::string path;
  } cases[] = {
      {"a.b-c.d", "/tmp/a_b_c_d_si.sock"},
      {"com.corvanta.desktop", "/tmp/com_corvanta_desktop_si.sock"},
      {"Com.Corvanta-App", "/tmp/Com_Corvanta_App_si.sock"},
      {"plain", "/tmp/plain_si.sock"},
      {"a..b--c", "/tmp/a__b__c_si.sock"},
      {"x_y z+1", "/tmp/x_y z+1_si.sock"},
      {"", "/tmp/_si.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(instance_socket_path(c.identifier), c.path) << c.identifier;
}

TEST(InstanceSocketPath, LockFileBelongsToOneUser) {
  const std::string socket = instance_socket_path("com.corvanta.desktop");
  const struct {
    const char* runtime_dir;
    unsigned uid;
    std::string lock;
  } cases[] = {
      {"/run/user/1000", 1000, "/run/user/1000/com_corvanta_desktop_si.lock"},
      {"/run/user/1000/", 1000, "/run/user/1000/com_corvanta_desktop_si.lock"},
      // Without a private runtime folder the user id keeps the names of two accounts apart.
      {nullptr, 1000, "/tmp/com_corvanta_desktop_si.1000.lock"},
      {nullptr, 0, "/tmp/com_corvanta_desktop_si.0.lock"},
      {"", 1000, "/tmp/com_corvanta_desktop_si.1000.lock"},
      {"relative/dir", 1000, "/tmp/com_corvanta_desktop_si.1000.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime_dir ? c.runtime_dir : "(unset)");
    EXPECT_EQ(instance_lock_path(socket, c.runtime_dir, c.uid), c.lock);
  }
  EXPECT_NE(instance_lock_path(socket, nullptr, 1000), instance_lock_path(socket, nullptr, 1001));
}

TEST(LaunchMessage, EncodesWorkingDirectoryPairAndZeroSeparatedArguments) {
  const struct {
    std::optional<std::string> cwd;
    std::vector<std::string> args;
    std::string bytes;
  } cases[] = {
      {"/tmp/work", {"prog", "--x"}, "/tmp/work\0\0prog\0--x"s},
      {std::nullopt, {"prog"}, "\0\0prog"s},
      // A working directory that is not UTF-8 is sent as unknown.
      {"/tmp/\xff", {"prog"}, "\0\0prog"s},
      {"/", {"prog", "", "a b"}, "/\0\0prog\0\0a b"s},
      {"/", {"prog", ""}, "/\0\0prog\0"s},
      {"/", {}, "/\0\0"s},
      {"/d\xC3\xA9j\xC3\xA0", {"\xE2\x82\xAC"}, "/d\xC3\xA9j\xC3\xA0\0\0\xE2\x82\xAC"s},
      // Arguments that are not UTF-8 are converted lossily.
      {"/",
       {"a\xff"
        "b"},
       "/\0\0a\xEF\xBF\xBD"
       "b"s},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> cwd;
    if (c.cwd) cwd = *c.cwd;
    EXPECT_EQ(encode_launch_message(cwd, c.args), c.bytes);
  }
}

TEST(LaunchMessage, DecodesBySplittingAtTheFirstPairThenAtEveryZero) {
  const struct {
    std::string bytes;
    std::string cwd;
    std::vector<std::string> args;
  } cases[] = {
      {"/tmp/work\0\0prog\0--x"s, "/tmp/work", {"prog", "--x"}},
      // No pair at all: empty directory and one empty argument.
      {"just text", "", {""}},
      {"", "", {""}},
      {"a\0b"s, "", {""}},
      // An unknown working directory: the message starts with the pair.
      {"\0\0prog\0arg"s, "", {"prog", "arg"}},
      {"/\0\0"s, "/", {""}},
      {"/\0\0prog\0"s, "/", {"prog", ""}},
      {"/\0\0prog\0\0x"s, "/", {"prog", "", "x"}},
      // Only the first pair splits; later zeros all separate arguments.
      {"/\0\0\0\0"s, "/", {"", "", ""}},
      {"/\0\0\0"s, "/", {"", ""}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_launch_message(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->cwd, c.cwd);
    EXPECT_EQ(decoded->args, c.args);
  }
}

TEST(LaunchMessage, RoundTripsWhatItEncodes) {
  const std::vector<std::vector<std::string>> arg_lists = {
      {"prog"},
      {"prog", ""},
      {"/Applications/Corvanta.app/Contents/MacOS/corvanta", "--flag", "=", " "}};
  for (const auto& args : arg_lists) {
    auto decoded = decode_launch_message(encode_launch_message("/home/u", args));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, (LaunchMessage{"/home/u", args}));
  }
}

// The desktop's token rides after the arguments, where a copy that predates it finds one more
// argument it does not use.
TEST(LaunchMessage, CarriesTheActivationAfterTheArguments) {
  const std::string mark = "\xEF\xB7\x90";
  const std::vector<std::string> args = {"prog", "--x"};
  const std::string plain = "/w\0\0prog\0--x"s;
  struct Case {
    LaunchActivation activation;
    std::string bytes;
  };
  const Case cases[] = {
      {{}, plain},
      {{.token = "tok-1"},
       plain + '\0' + mark + "corvanta-activation" + mark + "XDG_ACTIVATION_TOKEN=tok-1"},
      {{.startup_id = "launcher-42_TIME123"},
       plain + '\0' + mark + "corvanta-activation" + mark +
           "DESKTOP_STARTUP_ID=launcher-42_TIME123"},
      {{.token = "t", .startup_id = "s"},
       plain + '\0' + mark + "corvanta-activation" + mark + "XDG_ACTIVATION_TOKEN=t" + mark +
           "DESKTOP_STARTUP_ID=s"},
  };
  for (const auto& c : cases) {
    const std::string bytes = encode_launch_message("/w", args, c.activation);
    EXPECT_EQ(bytes, c.bytes);
    auto decoded = decode_launch_message(bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, (LaunchMessage{"/w", args, c.activation}));
    // What an older copy reads: the plain arguments and one more.
    std::vector<std::string> old_reading;
    std::string_view rest = std::string_view(bytes).substr(4);
    for (auto zero = rest.find('\0');; zero = rest.find('\0')) {
      old_reading.emplace_back(rest.substr(0, zero));
      if (zero == std::string_view::npos) break;
      rest.remove_prefix(zero + 1);
    }
    EXPECT_EQ(std::vector<std::string>(old_reading.begin(), old_reading.begin() + 2), args);
  }
  // Values that cannot travel are left out rather than cut short.
  EXPECT_EQ(encode_launch_message("/w", args, {.token = "a" + mark + "b"}), plain);
  EXPECT_EQ(encode_launch_message("/w", args, {.token = "\xff"}), plain);
  // An argument that only resembles the piece stays an argument.
  for (const std::string& lookalike :
       {mark + "corvanta-activation", mark + "corvanta-activation" + mark + "OTHER=1",
        mark + "corvanta-activationX" + mark + "XDG_ACTIVATION_TOKEN=t"}) {
    auto decoded = decode_launch_message("/w\0\0prog\0"s + lookalike);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->args, (std::vector<std::string>{"prog", lookalike}));
    EXPECT_TRUE(decoded->activation.empty());
  }
}

TEST(LaunchMessage, RejectsBytesThatAreNotUtf8) {
  const std::string invalid[] = {
      "/\0\0prog\xff"s,
      "\xC0\xAF\0\0prog"s,       // overlong "/"
      "/\0\0\xED\xA0\x80"s,      // surrogate
      "/\0\0\xF4\x90\x80\x80"s,  // above U+10FFFF
      "/\0\0\xE2\x82"s,          // truncated sequence
      "/\0\0\x80"s,              // lone continuation byte
  };
  for (const auto& bytes : invalid) {
    auto decoded = decode_launch_message(bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind, Error::Kind::InvalidInput);
  }
}

}  // namespace
}  // namespace corvanta
