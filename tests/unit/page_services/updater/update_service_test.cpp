/*
 * Checks the update service from fetching a manifest to the answer the page gets. The fixture
 * builds an app with the given endpoints, a service that accepts the test certificates and a sink
 * for diagnostics, while a local HTTPS server supplies the manifest. Tests that fetch start the
 * server first, because its address goes into the configuration, and then call start and
 * initialize before the check. An update that is found goes into a resource table, and the answer
 * carries its handle. Other tests cover the argument reader, the endpoint rule and the exit code
 * of a failed build.
 */
#include "page_services/updater/update_service.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/app_shell.h"
#include "composition/run.h"
#include "https_test_server.h"
#include "page_services/updater/updater_operations.h"
#include "platform/headless/headless_platform.h"
#include "temp_files.h"
#include "update/check/update_check.h"

namespace corvanta {
namespace {

using json = nlohmann::json;
using testing::HttpsTestServer;
using testing::serve_json;
using testing::TestCertificates;

// Starts from the built configuration and replaces only the endpoints and the rule on unsigned
// feeds, so other settings, such as the public key, are the ones the program uses.
AppConfig config_with_endpoints(std::vector<std::string> endpoints) {
  auto config = build_app_config();
  EXPECT_TRUE(config);
  config->service_settings["updater"]["endpoints"] = endpoints;
  // The service's handling of a manifest; the signed feed has its own tests.
  config->service_settings["updater"]["acceptUnsignedFeeds"] = true;
  return std::move(*config);
}

class UpdateServiceTest : public ::testing::Test {
 protected:
  // Only builds the parts. Each test calls initialize itself, so that a refusal can be the very
  // thing under test.
  void start(std::vector<std::string> endpoints) {
    m_null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    m_app = std::make_unique<AppShell>(config_with_endpoints(std::move(endpoints)),
                                       std::make_unique<platform::HeadlessPlatform>(m_null_fd, -1));
    m_app->diagnostics().set_sink([this](const platform::DiagnosticRecord& record) {
      // A check can run as a task, so the sink may be called away from the test's thread; a test
      // that reads m_messages takes the same lock.
      std::lock_guard lock(m_mutex);
      m_messages.emplace_back(record.message);
    });
    // The CA file makes the client accept the test server's certificate. The executable path has
    // the layout of a macOS bundle on whatever system the test runs, and the state file lies in a
    // temporary folder, so runs do not affect each other.
    m_service = std::make_unique<UpdateService>(UpdateServiceOptions{
        .http = {.ca_bundle_file = TestCertificates::get().ca_file.string()},
        .executable_path = "/Applications/Corvanta.app/Contents/MacOS/corvanta",
        .state_file = m_state.path() / "update-state.json",
    });
  }

  ~UpdateServiceTest() override {
    // The service goes before the app it was initialized with, and the app before the descriptor
    // its platform was given. Leaving this to the order of the members would destroy m_messages
    // and m_mutex, which the sink uses, while the app still exists.
    m_service.reset();
    m_app.reset();
    if (m_null_fd >= 0) ::close(m_null_fd);
  }

  std::unique_ptr<HttpsTestServer> serve(std::string body) {
    const auto& certs = TestCertificates::get();
    return std::make_unique<HttpsTestServer>(certs.server_cert, certs.server_key,
                                             serve_json(std::move(body)));
  }

  testing::TempDir m_state;
  int m_null_fd = -1;
  std::unique_ptr<AppShell> m_app;
  std::unique_ptr<UpdateService> m_service;
  std::mutex m_mutex;
  std::vector<std::string> m_messages;
};

// The leading v and the fraction .250 are there to be normalised. The two platforms carry
// different signatures, so a test can tell which entry was chosen.
const char* const kManifest =
    R"({"version":"v2.0.9","notes":"Fixes","pub_date":"2024-03-05T10:20:30.250-04:00",
    "platforms":{"linux-x86_64":{"url":"https://e.com/l.tar.gz","signature":"sig-linux"},
                 "darwin-x86_64":{"url":"https://e.com/d.tar.gz","signature":"sig-darwin"}}})";

TEST_F(UpdateServiceTest, CheckAnswersTheSummaryAndStoresThePendingUpdate) {
  auto server = serve(kManifest);
  start({server->url("/latest.json")});
  ASSERT_TRUE(m_service->initialize(*m_app));

  ResourceTable resources;
  auto answer = m_service->check(CheckOptions{.target = "darwin-x86_64"}, resources);
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(answer->is_object());
  auto rid = (*answer)["rid"].get<std::uint32_t>();
  // The version loses its v and the fraction its final zero, .250 becoming .25, while rawJson
  // keeps the manifest as served. The test does not fix the handle's value, so it is taken from
  // the answer itself.
  EXPECT_EQ(*answer, (json{{"rid", rid},
                           {"currentVersion", "2.0.8"},
                           {"version", "2.0.9"},
                           {"date", "2024-03-05T10:20:30.25-04:00"},
                           {"body", "Fixes"},
                           {"rawJson", json::parse(kManifest)}}));

  auto stored = resources.get<PendingUpdate>(rid);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->download_url, "https://e.com/d.tar.gz");
  EXPECT_EQ(stored->signature, "sig-darwin");
  EXPECT_EQ(stored->pubkey, m_app->config().updater_settings()->pubkey);
  // Derived from the executable path by dropping Contents/MacOS/corvanta, the part inside the
  // bundle.
  EXPECT_EQ(stored->bundle_location, "/Applications/Corvanta.app");

  // Each check that finds an update gets its own handle; releasing one leaves the other.
  auto again = m_service->check(CheckOptions{.target = "darwin-x86_64"}, resources);
  ASSERT_TRUE(again);
  auto second_rid = (*again)["rid"].get<std::uint32_t>();
  EXPECT_NE(second_rid, rid);
  EXPECT_TRUE(resources.close(rid));
  EXPECT_FALSE(resources.get<PendingUpdate>(rid));
  EXPECT_TRUE(resources.get<PendingUpdate>(second_rid));
}

TEST_F(UpdateServiceTest, BuildPlatformKeyIsChosenWithoutTarget) {
  auto server = serve(kManifest);
  start({server->url("/latest.json")});
  ASSERT_TRUE(m_service->initialize(*m_app));
  ResourceTable resources;
  auto answer = m_service->check(CheckOptions{}, resources);
  ASSERT_TRUE(answer) << answer.error().message;
  auto stored = resources.get<PendingUpdate>((*answer)["rid"].get<std::uint32_t>());
  ASSERT_TRUE(stored);
  // If kBuildTarget is "linux", the expected signature is sig-linux. The manifest lists two
  // platforms only, so the build has to be for one of them.
  EXPECT_EQ(stored->signature, std::string("sig-") + std::string(kBuildTarget));
}

TEST_F(UpdateServiceTest, NoUpdateIsNullAndStoresNothing) {
  // Offers exactly the running version, 2.0.8, which is no update. It also uses the flat form,
  // with url and signature at the top level and no table of platforms.
  auto server = serve(R"({"version":"2.0.8","url":"https://e.com/a","signature":"s"})");
  start({server->url("/latest.json")});
  ASSERT_TRUE(m_service->initialize(*m_app));
  ResourceTable resources;
  auto answer = m_service->check(CheckOptions{}, resources);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(resources.size(), 0u);

  std::lock_guard lock(m_mutex);
  EXPECT_THAT(m_messages,
              ::testing::Contains("checking for updates " + server->url("/latest.json")));
}

// The check's options are the page's arguments, read like every other operation's.
TEST(UpdaterCheckArgs, ReadsEveryKey) {
  // The key "unknown" must be passed over without an error, and the headers keep the order in
  // which the page gave them.
  auto options =
      UpdaterCheckArgs::read(json::parse(R"({"headers":[["X-A","1"],["Accept","text/plain"]],
      "timeout":1500,"proxy":"http://proxy:3128","target":"custom","allowDowngrades":true,"unknown":1})"));
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(options->headers, (HeaderList{{"X-A", "1"}, {"Accept", "text/plain"}}));
  EXPECT_EQ(options->timeout, 1500u);
  EXPECT_EQ(options->proxy, "http://proxy:3128");
  EXPECT_EQ(options->target, "custom");
  EXPECT_EQ(options->allowDowngrades, true);

  // An explicit null counts as not given: the options stay empty, which differs from a timeout of
  // 0 or a false allowDowngrades.
  auto defaults = UpdaterCheckArgs::read(json::parse(
      R"({"headers":null,"timeout":null,"proxy":null,"target":null,"allowDowngrades":null})"));
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->headers || defaults->timeout || defaults->proxy || defaults->target ||
               defaults->allowDowngrades);
}

TEST(UpdaterCheckArgs, WrongTypesAnswerTheBridgesText) {
  // -1, 1.5 and a string fail with the same text, so nothing is rounded or converted. For headers,
  // an object, a pair with one element and a pair holding a number are each refused as a whole.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"timeout":-1})", "invalid argument `timeout`: expected an unsigned integer"},
      {R"({"timeout":1.5})", "invalid argument `timeout`: expected an unsigned integer"},
      {R"({"timeout":"soon"})", "invalid argument `timeout`: expected an unsigned integer"},
      {R"({"headers":{"a":"b"}})",
       "invalid argument `headers`: expected an array of [name, value] strings"},
      {R"({"headers":[["a"]]})",
       "invalid argument `headers`: expected an array of [name, value] strings"},
      {R"({"headers":[["a",1]]})",
       "invalid argument `headers`: expected an array of [name, value] strings"},
      {R"({"proxy":5})", "invalid argument `proxy`: expected a string"},
      {R"({"target":false})", "invalid argument `target`: expected a string"},
      {R"({"allowDowngrades":"yes"})",
       "invalid argument `allowDowngrades`: expected true or false"},
  };
  for (auto [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto options = UpdaterCheckArgs::read(json::parse(text));
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().message, expected);
  }
}

TEST_F(UpdateServiceTest, CheckRunsAsATask) {
  auto server = serve(kManifest);
  start({server->url("/latest.json")});
  ASSERT_TRUE(m_service->initialize(*m_app));
  auto resources = std::make_shared<ResourceTable>();

  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result<json>> reply;
  // The callback refers to locals of this test, so the test has to wait for the reply before it
  // ends. The table is passed as a shared pointer and can be held by the task as well.
  m_service->check_async(CheckOptions{.target = "darwin-x86_64"}, resources,
                         [&](Result<json> answer) {
                           std::lock_guard lock(mutex);
                           reply.emplace(std::move(answer));
                           done.notify_all();
                         });
  std::unique_lock lock(mutex);
  // The predicate also covers a reply that came before the wait began. wait_for returns with the
  // mutex held, so the reply can be read below without locking again.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return reply.has_value(); }));
  ASSERT_TRUE(*reply) << reply->error().message;
  EXPECT_EQ((**reply)["version"], "2.0.9");
  EXPECT_EQ(resources->size(), 1u);
}

TEST_F(UpdateServiceTest, InsecureEndpointFailsInitialisation) {
  // The first endpoint is acceptable and does not make up for the second: one plain http entry is
  // enough to refuse the list.
  start({"https://updates.example.com/latest.json", "http://updates.example.com/latest.json"});
  auto initialised = m_service->initialize(*m_app);
  ASSERT_FALSE(initialised);
  EXPECT_EQ(initialised.error().message,
            "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST(UpdateServiceDeathTest, InsecureEndpointEndsTheBuildWith101) {
  // The threadsafe style runs the test binary afresh for the child, instead of only forking a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // run_shell takes the configuration and the services as factories, so the test can put in a bad
  // endpoint and a single service. The error from initialize has to end the process with code 101,
  // with the service's name "updater" before the message.
  ShellParts parts{
      .make_platform = platform::create_platform,
      .make_config =
          [] {
            return Result<AppConfig>(
                config_with_endpoints({"http://updates.example.com/latest.json"}));
          },
      .make_services =
          [] {
            std::vector<std::unique_ptr<Service>> services;
            services.push_back(std::make_unique<UpdateService>());
            return services;
          },
  };
  EXPECT_EXIT(run_shell(parts), ::testing::ExitedWithCode(101),
              ::testing::HasSubstr(
                  "error while building the application: updater: The configured updater endpoint "
                  "must use a secure protocol like `https`."));
}

// Applies the endpoint rule to the configuration as built, without the changes the fixture makes.
// An empty list fails on its own line, because validating no endpoints would prove little.
TEST(UpdateServiceShipped, ShippedEndpointsAreAccepted) {
  auto config = build_app_config();
  ASSERT_TRUE(config);
  auto settings = config->updater_settings();
  ASSERT_TRUE(settings);
  ASSERT_FALSE(settings->endpoints.empty());
  EXPECT_TRUE(validate_updater_endpoints(*settings));
}

}  // namespace
}  // namespace corvanta
