#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/diagnostics.h"
#include "https_test_server.h"
#include "update/check/update_check.h"

namespace corvanta {
namespace {

using json = nlohmann::json;
using testing::closed_port;
using testing::HttpsTestServer;
using testing::RecordedRequest;
using testing::serve_json;
using testing::TestCertificates;

constexpr PlatformTriple kDarwin{"darwin", "x86_64", "app"};

std::string manifest(std::string_view version, json platforms = nullptr) {
  json document = {
      {"version", version}, {"notes", "Release notes"}, {"pub_date", "2024-03-05T10:20:30+05:30"}};
  if (platforms.is_null()) {
    document["url"] = "https://downloads.example.com/corvanta.tar.gz";
    document["signature"] = "c2lnbmF0dXJl";
  } else {
    document["platforms"] = std::move(platforms);
  }
  return document.dump();
}

json entry(std::string_view name) {
  return json{{"url", fmt::format("https://downloads.example.com/{}.tar.gz", name)},
              {"signature", name}};
}

class CheckForUpdate : public ::testing::Test {
 protected:
  CheckForUpdate() {
    m_diagnostics.set_sink([this](const platform::DiagnosticRecord& record) {
      std::lock_guard lock(m_mutex);
      m_records.emplace_back(record.level, std::string(record.message));
    });
  }

  std::unique_ptr<HttpsTestServer> serve(HttpsTestServer::Handler handler) {
    const auto& certs = TestCertificates::get();
    return std::make_unique<HttpsTestServer>(certs.server_cert, certs.server_key,
                                             std::move(handler));
  }

  CheckEnvironment environment(std::string current_version = "2.0.8") {
    return CheckEnvironment{.current_version = std::move(current_version),
                            .executable_path = "/Applications/Corvanta.app/Contents/MacOS/corvanta",
                            .platform = kDarwin,
                            .http = {.ca_bundle_file = TestCertificates::get().ca_file.string()},
                            .diagnostics = &m_diagnostics};
  }

  Result<std::optional<PendingUpdate>> check(std::vector<std::string> endpoints,
                                             const CheckOptions& options = {},
                                             std::optional<CheckEnvironment> env = std::nullopt) {
    // The manifest rules alone: the signed feed has its own tests (signed_feed_test.cpp).
    UpdaterSettings settings{.endpoints = std::move(endpoints),
                             .pubkey = "test-public-key",
                             .accept_unsigned_feeds = true};
    return check_for_update(settings, options, env ? *env : environment());
  }

  bool recorded_anywhere(std::string_view part) {
    std::lock_guard lock(m_mutex);
    for (const auto& record : m_records)
      if (record.second.find(part) != std::string::npos) return true;
    return false;
  }
  bool recorded(platform::DiagnosticLevel level, std::string_view message) {
    std::lock_guard lock(m_mutex);
    for (const auto& [record_level, text] : m_records)
      if (record_level == level && text == message) return true;
    return false;
  }

  Diagnostics m_diagnostics;
  std::mutex m_mutex;
  std::vector<std::pair<platform::DiagnosticLevel, std::string>> m_records;
};

TEST_F(CheckForUpdate, SameVersionIsNoUpdateAndNewerIsOne) {
  auto same = serve(serve_json(manifest("2.0.8")));
  auto result = check({same->url("/latest.json")});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(*result);

  auto newer = serve(serve_json(manifest("2.0.9")));
  auto found = check({newer->url("/latest.json")});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_TRUE(*found);
  const PendingUpdate& update = **found;
  EXPECT_EQ(update.current_version, "2.0.8");
  EXPECT_EQ(update.version, "2.0.9");
  EXPECT_EQ(update.notes, "Release notes");
  ASSERT_TRUE(update.date);
  EXPECT_EQ(update.date->offset_minutes, 5 * 60 + 30);
  EXPECT_EQ(update.download_url, "https://downloads.example.com/corvanta.tar.gz");
  EXPECT_EQ(update.signature, "c2lnbmF0dXJl");
  EXPECT_EQ(update.raw_json, json::parse(manifest("2.0.9")));
  EXPECT_EQ(update.pubkey, "test-public-key");
  EXPECT_EQ(update.bundle_location, "/Applications/Corvanta.app");
  EXPECT_EQ(update.request.headers, (HeaderList{{"Accept", "application/json"}}));

  EXPECT_TRUE(recorded(platform::DiagnosticLevel::Debug,
                       "checking for updates " + newer->url("/latest.json")));
  EXPECT_TRUE(recorded(platform::DiagnosticLevel::Debug,
                       "Searching for updater target 'darwin-x86_64-app' in release data"));
}

TEST_F(CheckForUpdate, KeepsTheDeltaFromTheRunningVersionOnly) {
  auto offer = [](std::string from) {
    return json{{"from", from},
                {"url", "https://downloads.example.com/" + from + ".delta"},
                {"signature", "c2ln"},
                {"size", 99}};
  };
  json platform = entry("darwin-x86_64-app");
  platform["deltas"] = json::array({offer("2.0.7"), offer("v2.0.8"), offer("2.0.6")});
  auto server = serve(serve_json(manifest("2.0.9", {{"darwin-x86_64-app", platform}})));
  auto found = check({server->url("/latest.json")});
  ASSERT_TRUE(found && *found);
  ASSERT_TRUE((*found)->delta);
  EXPECT_EQ((*found)->delta->url, "https://downloads.example.com/v2.0.8.delta");

  platform["deltas"] = json::array({offer("2.0.7")});
  auto without = serve(serve_json(manifest("2.0.9", {{"darwin-x86_64-app", platform}})));
  found = check({without->url("/latest.json")});
  ASSERT_TRUE(found && *found);
  EXPECT_FALSE((*found)->delta);
}

TEST_F(CheckForUpdate, VersionRulesOverTheNetwork) {
  struct Case {
    const char* version;
    bool allow_downgrades;
    const char* reported;  // nullptr: no update
  };
  const Case cases[] = {
      {"v2.1.0", false, "2.1.0"},       {"vv2.1.0", false, "2.1.0"},
      {"2.0.8-beta.1", false, nullptr}, {"2.0.8+1", false, "2.0.8+1"},
      {"2.0.7", false, nullptr},        {"2.0.7", true, "2.0.7"},
      {"2.0.8", true, nullptr},         {"2.0.8-beta.1", true, "2.0.8-beta.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto server = serve(serve_json(manifest(c.version)));
    auto result =
        check({server->url("/latest.json")}, CheckOptions{.allow_downgrades = c.allow_downgrades});
    ASSERT_TRUE(result) << result.error().message;
    if (c.reported) {
      ASSERT_TRUE(*result);
      EXPECT_EQ((*result)->version, c.reported);
    } else {
      EXPECT_FALSE(*result);
    }
  }

  auto capital = serve(serve_json(manifest("V2.1.0")));
  auto refused = check({capital->url("/latest.json")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "invalid `version`: unexpected character 'V' while parsing major version number");
}

TEST_F(CheckForUpdate, PlatformSelection) {
  const std::string fallback_error =
      "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found in "
      "the response "
      "`platforms` object";
  struct Case {
    std::string version;
    json platforms;
    std::string expected;  // the chosen signature, or the error text
  };
  const Case cases[] = {
      {"2.0.9", {{"darwin-x86_64", entry("x64")}}, "x64"},
      {"2.0.9", {{"darwin-x86_64", entry("x64")}, {"darwin-x86_64-app", entry("app")}}, "app"},
      {"2.0.9", {{"darwin-aarch64", entry("arm")}}, fallback_error},
      {"2.0.8", {{"darwin-aarch64", entry("arm")}}, fallback_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platforms.dump());
    auto server = serve(serve_json(manifest(c.version, c.platforms)));
    auto result = check({server->url("/latest.json")});
    if (c.expected == fallback_error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, fallback_error);
    } else {
      ASSERT_TRUE(result && *result);
      EXPECT_EQ((*result)->signature, c.expected);
    }
  }

  auto with_target = serve(serve_json(manifest("2.0.8", {{"darwin-x86_64", entry("x64")}})));
  auto missing = check({with_target->url("/latest.json")}, CheckOptions{.target = "linux"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "the platform `linux` was not found in the response `platforms` object");
}

TEST_F(CheckForUpdate, Status204EndsTheCheckWithoutAskingFurther) {
  auto empty = serve(serve_json("", 204));
  auto second = serve(serve_json(manifest("9.9.9")));
  auto result = check({empty->url("/latest.json"), second->url("/latest.json")});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(*result);
  EXPECT_TRUE(second->requests().empty());
  EXPECT_TRUE(
      recorded(platform::DiagnosticLevel::Debug, "update endpoint returned 204 No Content"));
}

TEST_F(CheckForUpdate, FailedStatusMovesOnToTheNextEndpoint) {
  auto missing = serve(serve_json("{}", 404));
  auto second = serve(serve_json(manifest("2.0.9")));
  auto result = check({missing->url("/latest.json"), second->url("/latest.json")});
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->version, "2.0.9");
  EXPECT_EQ(missing->requests().size(), 1u);
  EXPECT_TRUE(recorded(platform::DiagnosticLevel::Error,
                       "update endpoint did not respond with a successful status code"));
}

TEST_F(CheckForUpdate, BodyThatIsNotJsonEndsTheCheck) {
  auto garbage = serve(serve_json("<html>not json</html>"));
  auto second = serve(serve_json(manifest("2.0.9")));
  auto result = check({garbage->url("/latest.json"), second->url("/latest.json")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("error decoding response body: ", 0), 0u)
      << result.error().message;
  EXPECT_TRUE(second->requests().empty());
}

TEST_F(CheckForUpdate, LastErrorWinsWhenEveryEndpointFails) {
  auto unreadable = serve(serve_json(R"({"version":"2.0.9","signature":"s"})"));
  std::string refused = fmt::format("https://127.0.0.1:{}/latest.json", closed_port());

  auto manifest_last = check({refused, unreadable->url("/latest.json")});
  ASSERT_FALSE(manifest_last);
  EXPECT_EQ(manifest_last.error().message, "the `url` field was not set on the updater response");

  auto connection_last = check({unreadable->url("/latest.json"), refused});
  ASSERT_FALSE(connection_last);
  EXPECT_EQ(
      connection_last.error().message.rfind("error sending request for url (" + refused + "): ", 0),
      0u)
      << connection_last.error().message;
  EXPECT_TRUE(recorded(platform::DiagnosticLevel::Error,
                       "failed to deserialize update response: the `url` field was not set on the "
                       "updater response"));
  EXPECT_TRUE(recorded(platform::DiagnosticLevel::Error,
                       "failed to check for updates: " + connection_last.error().message));

  // A failed status after a connection error keeps the connection error.
  auto not_found = serve(serve_json("{}", 500));
  auto kept = check({refused, not_found->url("/x")});
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message.rfind("error sending request for url (", 0), 0u);

  // A later valid manifest forgets earlier errors.
  auto valid = serve(serve_json(manifest("2.0.9")));
  auto recovered = check({refused, unreadable->url("/latest.json"), valid->url("/latest.json")});
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(*recovered);
}

TEST_F(CheckForUpdate, OnlyFailedStatusesGiveTheNoValidReleaseText) {
  auto first = serve(serve_json("{}", 404));
  auto second = serve(serve_json(manifest("2.0.9"), 503));
  auto result = check({first->url("/a"), second->url("/b")});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Could not fetch a valid release JSON from the remote");
}

TEST_F(CheckForUpdate, TimeoutLimitsEachRequest) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  auto stalled = serve([&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    response.set_content(manifest("2.0.9"), "application/json");
  });
  auto started = std::chrono::steady_clock::now();
  auto result = check({stalled->url("/latest.json")}, CheckOptions{.timeout_ms = 1500});
  auto elapsed = std::chrono::steady_clock::now() - started;
  // A limit of zero has run out at once; it must not read as "no limit".
  auto zero_started = std::chrono::steady_clock::now();
  auto zero = check({stalled->url("/latest.json")}, CheckOptions{.timeout_ms = 0});
  auto zero_elapsed = std::chrono::steady_clock::now() - zero_started;
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_FALSE(result);
  // curl words a time-out after the phase it hit ("timed out", "SSL connection timeout").
  auto is_timeout = [](const std::string& text) {
    return text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos;
  };
  EXPECT_TRUE(is_timeout(result.error().message)) << result.error().message;
  EXPECT_GE(elapsed, std::chrono::milliseconds(1300));
  EXPECT_LT(elapsed, std::chrono::seconds(8));

  ASSERT_FALSE(zero);
  EXPECT_TRUE(is_timeout(zero.error().message)) << zero.error().message;
  EXPECT_LT(zero_elapsed, std::chrono::seconds(5));

  auto prompt = serve(serve_json(manifest("2.0.9")));
  auto unlimited = check({prompt->url("/latest.json")}, CheckOptions{.timeout_ms = UINT64_MAX});
  ASSERT_TRUE(unlimited) << unlimited.error().message;
  EXPECT_TRUE(*unlimited);
}

TEST_F(CheckForUpdate, CurrentVersionPlaceholderIsEncoded) {
  auto server = serve(serve_json(manifest("2.0.8")));
  std::string endpoint =
      server->url("/{{target}}/{{arch}}/latest.json?v={{current_version}}&b={{bundle_type}}");
  ASSERT_TRUE(check({endpoint}));
  ASSERT_TRUE(check({endpoint}, {}, environment("2.0.8+7")));
  ASSERT_TRUE(check({endpoint}, CheckOptions{.target = "custom-os"}));
  std::vector<std::string> targets;
  for (const auto& request : server->requests()) targets.push_back(request.target);
  // Each manifest request is followed by its signature's, the path extended before the query.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/darwin/x86_64/latest.json?v=2.0.8&b=app",
                         "/darwin/x86_64/latest.json.minisig?v=2.0.8&b=app",
                         "/darwin/x86_64/latest.json?v=2.0.8%2B7&b=app",
                         "/darwin/x86_64/latest.json.minisig?v=2.0.8%2B7&b=app",
                         "/custom-os/x86_64/latest.json?v=2.0.8&b=app",
                         "/custom-os/x86_64/latest.json.minisig?v=2.0.8&b=app",
                     }));
}

TEST_F(CheckForUpdate, RequestHeaders) {
  auto server = serve(serve_json(manifest("2.0.8")));
  ASSERT_TRUE(check({server->url("/latest.json")}));
  ASSERT_TRUE(check({server->url("/latest.json")},
                    CheckOptions{.headers = {{"accept", "application/vnd.release+json"},
                                             {"X-Channel", "beta"}}}));
  auto requests = server->requests();
  auto header = [](const RecordedRequest& request, const std::string& name) {
    std::vector<std::string> values;
    auto [begin, end] = request.headers.equal_range(name);
    for (auto it = begin; it != end; ++it) values.push_back(it->second);
    return values;
  };
  // Each signature is fetched with its manifest's headers.
  ASSERT_EQ(requests.size(), 4u);
  for (const char* name : {"Accept", "X-Channel"}) {
    EXPECT_EQ(header(requests[1], name), header(requests[0], name)) << name;
    EXPECT_EQ(header(requests[3], name), header(requests[2], name)) << name;
  }
  requests.erase(requests.begin() + 3);
  requests.erase(requests.begin() + 1);
  EXPECT_EQ(header(requests[0], "Accept"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(header(requests[1], "Accept"),
            std::vector<std::string>{"application/vnd.release+json"});
  EXPECT_EQ(header(requests[1], "X-Channel"), std::vector<std::string>{"beta"});
  for (const auto& request : requests)
    EXPECT_EQ(header(request, "User-Agent"),
              std::vector<std::string>{std::string(kUpdaterUserAgent)});
}

TEST_F(CheckForUpdate, InvalidOptionsFailBeforeAnyRequest) {
  auto server = serve(serve_json(manifest("2.0.9")));
  auto bad_name =
      check({server->url("/latest.json")}, CheckOptions{.headers = {{"Bad Header", "x"}}});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message, "invalid HTTP header name");
  auto bad_value =
      check({server->url("/latest.json")}, CheckOptions{.headers = {{"X-A", "a\r\nX-B: b"}}});
  ASSERT_FALSE(bad_value);
  EXPECT_EQ(bad_value.error().message, "failed to parse header value");
  auto bad_proxy = check({server->url("/latest.json")}, CheckOptions{.proxy = "not a proxy"});
  ASSERT_FALSE(bad_proxy);
  EXPECT_EQ(bad_proxy.error().message.rfind("invalid URL: ", 0), 0u) << bad_proxy.error().message;
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(CheckForUpdate, ProxyIsUsed) {
  auto server = serve(serve_json(manifest("2.0.9")));
  std::string proxy = fmt::format("http://127.0.0.1:{}", closed_port());
  auto result = check({server->url("/latest.json")}, CheckOptions{.proxy = proxy});
  ASSERT_FALSE(result);
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(recorded(platform::DiagnosticLevel::Debug, "using proxy " + proxy + "/"));

  // A proxy's password is used, never written to the log.
  const std::string with_password =
      fmt::format("http://someone:s3cret@127.0.0.1:{}", closed_port());
  ASSERT_FALSE(check({server->url("/latest.json")}, CheckOptions{.proxy = with_password}));
  EXPECT_TRUE(recorded(platform::DiagnosticLevel::Debug,
                       fmt::format("using proxy http://someone:***@127.0.0.1:{}/",
                                   with_password.substr(with_password.rfind(':') + 1))));
  EXPECT_FALSE(recorded_anywhere("s3cret"));
}

TEST_F(CheckForUpdate, SettingsAndBundleErrors) {
  auto none = check({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Updater does not have any endpoints set.");

  auto env = environment();
  env.executable_path = "corvanta";
  auto server = serve(serve_json(manifest("2.0.9")));
  auto no_bundle = check({server->url("/latest.json")}, {}, env);
  ASSERT_FALSE(no_bundle);
  EXPECT_EQ(no_bundle.error().message, "Failed to determine updater package extract path.");

  // A target that makes the expanded address unparsable ends the check before any request.
  auto bad_expansion =
      check({server->url("/{{target}}/latest.json")}, CheckOptions{.target = "a b"});
  ASSERT_FALSE(bad_expansion);
  EXPECT_EQ(bad_expansion.error().message.rfind("invalid URL: ", 0), 0u)
      << bad_expansion.error().message;
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(CheckForUpdate, CertificatesAndHostNamesAreVerified) {
  auto server = serve(serve_json(manifest("2.0.9")));
  auto env = environment();
  env.http.ca_bundle_file.clear();  // the system trust store does not know the test authority
  auto untrusted = check({server->url("/latest.json")}, {}, env);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos)
      << untrusted.error().message;
  EXPECT_TRUE(server->requests().empty());

  const auto& certs = TestCertificates::get();
  HttpsTestServer wrong_host(certs.wrong_host_cert, certs.wrong_host_key,
                             serve_json(manifest("2.0.9")));
  auto mismatch = check({wrong_host.url("/latest.json")});
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message.find("subject name"), std::string::npos)
      << mismatch.error().message;
  EXPECT_TRUE(wrong_host.requests().empty());

  auto by_name = check({fmt::format("https://localhost:{}/latest.json", server->port())});
  ASSERT_TRUE(by_name) << by_name.error().message;
  EXPECT_TRUE(*by_name);
}

TEST_F(CheckForUpdate, RedirectsAreFollowedUpToTen) {
  std::unique_ptr<HttpsTestServer> server;
  server = serve([&](const httplib::Request& request, httplib::Response& response) {
    if (request.path.ends_with(".minisig")) {
      response.status = 404;
      return;
    }
    int hops = std::stoi(request.path.substr(1));
    if (hops == 0) {
      response.set_content(manifest("2.0.9"), "application/json");
    } else {
      response.set_redirect(server->url(fmt::format("/{}", hops - 1)));
    }
  });
  auto ten = check({server->url("/10")});
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_TRUE(*ten);
  auto eleven = check({server->url("/11")});
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().message.find("redirect"), std::string::npos) << eleven.error().message;
}

TEST_F(CheckForUpdate, OversizedBodyIsAnErrorAndTheNextEndpointIsTried) {
  std::string huge = R"({"version":"2.0.9","notes":")" + std::string(kMaxManifestBytes, 'n') +
                     R"(","url":"https://e.com/a","signature":"s"})";
  auto big = serve(serve_json(huge));
  auto refused_next = check({big->url("/latest.json")});
  ASSERT_FALSE(refused_next);
  EXPECT_NE(refused_next.error().message.find("larger than"), std::string::npos)
      << refused_next.error().message;

  auto valid = serve(serve_json(manifest("2.0.9")));
  auto recovered = check({big->url("/latest.json"), valid->url("/latest.json")});
  ASSERT_TRUE(recovered) << recovered.error().message;
  EXPECT_TRUE(*recovered);
}

TEST_F(CheckForUpdate, HostileManifestsNeverBecomeUpdates) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string bodies[] = {
      deep,
      R"({"version":")" + std::string(300, '1') +
          R"(.0.0","url":"https://e.com/a","signature":"s"})",
      R"({"version":"3.0.0","pub_date":"2024-02-30T00:00:00Z","url":"https://e.com/a","signature":"s"})",
      R"({"version":"3.0.0","url":"e.com/no-scheme.tar.gz","signature":"s"})",
      R"({"version":["3.0.0"],"url":"https://e.com/a","signature":"s"})",
      R"({"version":"3.0.0","platforms":{"darwin-x86_64":{"url":5,"signature":"s"}}})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    auto server = serve(serve_json(body));
    auto result = check({server->url("/latest.json")});
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
  }
}

}  // namespace
}  // namespace corvanta
