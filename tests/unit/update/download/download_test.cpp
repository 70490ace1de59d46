/*
 * Runs the updater's download and install operations against a local HTTPS server and checks the
 * results, error texts, events and resource table they leave. A test registers a PendingUpdate in
 * a ResourceTable and passes its id to download_operation, which sends events to a sink and
 * answers with the id of a stored DownloadedUpdate. install_operation takes both ids and replaces
 * the bundle on disk, while download_and_install_operation does both steps from the one id. The
 * server has to be running before the update is filled in, because the download URL comes from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "https_test_server.h"
#include "install_fixtures.h"
#include "page_services/updater/update_operations.h"
#include "update/check/update_check.h"
#include "update/download/download_update.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using testing::HttpsTestServer;
using testing::TestCertificates;

// The pair is made on the first call and reused for the whole run, so the signature and the public
// key put into an update belong together.
const testing::MinisignKeys& keys() {
  static const testing::MinisignKeys made;
  return made;
}

// Every download here passes these options, so the client accepts the local server's certificate
// through the test CA file.
HttpClientOptions trusting_test_ca() {
  return HttpClientOptions{.ca_bundle_file = TestCertificates::get().ca_file};
}

// Collects the events of one download; safe to call from the downloading thread.
struct EventLog {
  // Held by sink() and names(). The tests read `events` directly only after the operation has
  // returned.
  std::mutex mutex;
  std::vector<json> events;
  // The returned sink captures `this`, so the log must outlive every operation that was given it.
  UpdateEventSink sink() {
    return [this](const json& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // at() throws when an event has no "event" key, so a malformed event fails the test instead of
    // being passed over.
    for (const auto& e : events) out.push_back(e.at("event").get<std::string>());
    return out;
  }
};

// Sends `chunks` one by one with a pause between them, so each arrives as a chunk of its own.
HttpsTestServer::Handler serve_chunks(std::vector<std::string> chunks, bool with_length,
                                      int status = 200) {
  // The handler may run for several requests, so it keeps its own chunks and copies them into each
  // writer. The copy is needed because httplib calls the content provider after the handler has
  // returned.
  return [chunks = std::move(chunks), with_length, status](const httplib::Request&,
                                                           httplib::Response& response) {
    response.status = status;
    std::size_t total = 0;
    for (const auto& c : chunks) total += c.size();
    auto writer = [chunks, with_length](std::size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The wait comes before every chunk but the first: three chunks take at least 300 ms, a
        // single one is sent without delay.
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // A failed write means the connection is gone; answering false makes httplib give up the
        // response.
        if (!sink.write(chunks[i].data(), chunks[i].size())) return false;
      }
      // A body of known length ends by itself; only a chunked one is closed explicitly.
      if (!with_length) sink.done();
      return true;
    };
    if (with_length) {
      response.set_content_provider(
          total, "application/octet-stream",
          [writer](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The writer sends the whole body in the call at offset 0, after which httplib has its
            // `total` bytes and asks no more. A call at any later offset would send the chunks
            // again, so it is refused.
            return offset == 0 ? writer(offset, sink) : false;
          });
    } else {
      response.set_chunked_content_provider(
          "application/octet-stream",
          [writer](std::size_t offset, httplib::DataSink& sink) { return writer(offset, sink); });
    }
  };
}

class DownloadTest : public ::testing::Test {
 protected:
  // The signature is made over `signed_data`, so a test that passes something other than the
  // served bytes gets an update whose verification must fail.
  std::shared_ptr<PendingUpdate> pending(const std::string& url, const std::string& archive,
                                         const std::string& signed_data) {
    auto update = std::make_shared<PendingUpdate>();
    update->current_version = "2.0.8";
    update->version = "2.1.0";
    update->download_url = url;
    update->signature = testing::base64(keys().sign(signed_data));
    update->pubkey = testing::base64(keys().public_key_text());
    // Stands for the headers used by the update check; HeaderOptionsReplaceTheChecksHeaders looks
    // for it in the requests the server received.
    update->request.headers = {{"X-Check-Header", "from-check"}};
    update->bundle_location = "/nonexistent/Corvanta.app";
    (void)archive;
    return update;
  }

  // Each test gets a fresh table, so a size of 1 after a failure means that only the pending
  // update is in it.
  ResourceTable resources;
  EventLog log;
};

TEST_F(DownloadTest, ThreeChunksArriveInOrderAndAddUp) {
  // The three sizes differ, so chunks reported in the wrong order would fail the length checks
  // below. Together they make the 2000 bytes expected as contentLength.
  const std::vector<std::string> chunks = {std::string(1000, 'a'), std::string(700, 'b'),
                                           std::string(300, 'c')};
  const std::string archive = chunks[0] + chunks[1] + chunks[2];
  HttpsTestServer server(TestCertificates::get().server_cert, TestCertificates::get().server_key,
                         serve_chunks(chunks, true));
  auto rid = resources.add(pending(server.url("/update.tar.gz"), archive, archive));

  auto downloaded = download_operation(UpdaterDownloadArgs{.rid = rid}, resources, log.sink(),
                                       trusting_test_ca());
  ASSERT_TRUE(downloaded) << downloaded.error().message;

  EXPECT_THAT(log.names(), ElementsAre("Started", "Progress", "Progress", "Progress", "Finished"));
  EXPECT_EQ(log.events.front(),
            json::parse(R"({"event":"Started","data":{"contentLength":2000}})"));
  EXPECT_EQ(log.events.back(), json::parse(R"({"event":"Finished"})"));
  std::uint64_t sum = 0;
  // Skips the Started event at the front and Finished at the back, so event i belongs to chunk i -
  // 1: event 1 must report 1000 bytes, event 2 700 and event 3 300.
  for (std::size_t i = 1; i + 1 < log.events.size(); ++i) {
    EXPECT_EQ(log.events[i].at("data").at("chunkLength"), chunks[i - 1].size());
    sum += log.events[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, archive.size());

  // The operation answers with a new id, under which the verified bytes are stored beside the
  // pending update.
  auto stored = resources.get<DownloadedUpdate>(*downloaded);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, archive);
  // The stored update was not changed by the download.
  EXPECT_EQ(resources.get<PendingUpdate>(rid)->request.headers.size(), 1u);
}

TEST_F(DownloadTest, WithoutContentLengthStartedCarriesNull) {
  const std::vector<std::string> chunks = {"first part ", "second part"};
  const std::string archive = chunks[0] + chunks[1];
  // Without a length the server uses chunked transfer encoding, so the client can't know the total
  // when it sends Started.
  HttpsTestServer server(TestCertificates::get().server_cert, TestCertificates::get().server_key,
                         serve_chunks(chunks, false));
  auto rid = resources.add(pending(server.url("/u"), archive, archive));
  auto downloaded = download_operation(UpdaterDownloadArgs{.rid = rid}, resources, log.sink(),
                                       trusting_test_ca());
  ASSERT_TRUE(downloaded) << downloaded.error().message;
  ASSERT_FALSE(log.events.empty());
  // The key stays present with a null value; it is neither left out nor set to 0.
  EXPECT_EQ(log.events.front(),
            json::parse(R"({"event":"Started","data":{"contentLength":null}})"));
  EXPECT_EQ(log.names().back(), "Finished");
}

TEST_F(DownloadTest, NotFoundFailsWithTheStatusInBackticksAndSendsNoEvents) {
  HttpsTestServer server(TestCertificates::get().server_cert, TestCertificates::get().server_key,
                         [](const httplib::Request&, httplib::Response& response) {
                           response.status = 404;
                           response.set_content("no such release", "text/plain");
                         });
  // The signature covers "x", which the server never sends. The status error expected below shows
  // that the download fails before it gets to verification.
  auto rid = resources.add(pending(server.url("/missing"), "", "x"));
  auto downloaded = download_operation(UpdaterDownloadArgs{.rid = rid}, resources, log.sink(),
                                       trusting_test_ca());
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message, "`Download request failed with status: 404 Not Found`");
  // The status is examined before Started is sent, so a listener never sees a download begin that
  // the server refused.
  EXPECT_TRUE(log.events.empty());
  EXPECT_EQ(resources.size(), 1u);
}

TEST_F(DownloadTest, HeaderOptionsReplaceTheChecksHeaders) {
  const std::string archive = "tiny archive";
  HttpsTestServer server(TestCertificates::get().server_cert, TestCertificates::get().server_key,
                         serve_chunks({archive}, true));
  auto rid = resources.add(pending(server.url("/u"), archive, archive));

  // `headers` is what the caller passes, `check_header` the value the server should receive for
  // X-Check-Header, with nullopt meaning that it must be absent.
  struct Case {
    std::optional<HeaderList> headers;
    std::optional<std::string> check_header;
    std::string accept;
  };
  // No list keeps the check's headers, while an empty list replaces them with nothing. Accept
  // falls back to application/octet-stream unless the caller's list has its own, as "x/y" in the
  // last case.
  const std::vector<Case> cases = {
      {std::nullopt, "from-check", "application/octet-stream"},
      {HeaderList{}, std::nullopt, "application/octet-stream"},
      {HeaderList{{"Accept", "x/y"}}, std::nullopt, "x/y"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    UpdaterDownloadArgs args;
    args.rid = rid;
    args.headers = cases[i].headers;
    auto downloaded = download_operation(args, resources, log.sink(), trusting_test_ca());
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    // Takes the request with the case's own index, which works only while each download sends
    // exactly one request. The same id serves all three cases, so a download must not use up the
    // pending update.
    auto request = server.requests().at(i);
    EXPECT_EQ(request.headers.count("X-Check-Header"), cases[i].check_header ? 1u : 0u) << i;
    if (cases[i].check_header) {
      EXPECT_EQ(request.headers.find("X-Check-Header")->second, *cases[i].check_header);
    }
    EXPECT_EQ(request.headers.find("Accept")->second, cases[i].accept) << i;
    EXPECT_EQ(request.headers.find("User-Agent")->second, kUpdaterUserAgent) << i;
  }

  // A space is not allowed in a header name, so the operation must answer with an error.
  auto invalid =
      download_operation(UpdaterDownloadArgs{.rid = rid, .headers = HeaderList{{"Bad Name", "v"}}},
                         resources, log.sink(), trusting_test_ca());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, kInvalidHeaderNameText);
  // The value is joined from two literals because "\x01b" would be read as the single character
  // 0x1b. The control character in the middle makes the value invalid.
  auto invalid_value = download_operation(
      UpdaterDownloadArgs{.rid = rid, .headers = HeaderList{{"X-A", std::string("a\x01") + "b"}}},
      resources, log.sink(), trusting_test_ca());
  ASSERT_FALSE(invalid_value);
  EXPECT_EQ(invalid_value.error().message, kInvalidHeaderValueText);
}

TEST_F(DownloadTest, AWrongSignatureFinishesThenFailsAndStoresNothing) {
  const std::string archive = "the real archive";
  HttpsTestServer server(TestCertificates::get().server_cert, TestCertificates::get().server_key,
                         serve_chunks({archive}, true));
  // The server sends "the real archive" but the signature was made over other text, so the
  // transfer succeeds and only the verification fails.
  auto rid = resources.add(pending(server.url("/u"), archive, "a different archive"));
  auto downloaded = download_operation(UpdaterDownloadArgs{.rid = rid}, resources, log.sink(),
                                       trusting_test_ca());
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error().message,
            "Signature verification failed: the data does not match its signature.");
  // Finished reports the end of the transfer, not a valid signature: it is sent before the
  // verification. A listener has to wait for the operation's result before it relies on the bytes.
  EXPECT_THAT(log.names(), ElementsAre("Started", "Progress", "Finished"));
  EXPECT_EQ(resources.size(), 1u);
}

TEST_F(DownloadTest, HandlesMustNameAPendingUpdate) {
  // The first id exists but names downloaded bytes, the second was never added. Both give the same
  // error, so a wrong type is treated like an unknown id.
  auto bytes_rid = resources.add(std::make_shared<DownloadedUpdate>(DownloadedUpdate{"x"}));
  for (std::uint32_t rid : {bytes_rid, 4242u}) {
    auto downloaded = download_operation(UpdaterDownloadArgs{.rid = rid}, resources, log.sink(),
                                         trusting_test_ca());
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message,
              "The resource id " + std::to_string(rid) + " is invalid.");
  }
  EXPECT_TRUE(log.events.empty());
}

TEST_F(DownloadTest, AnUntrustedCertificateFails) {
  // The client options are the same as in the other tests; only the certificate and key differ, so
  // the failure comes from the server's identity.
  HttpsTestServer server(TestCertificates::get().wrong_host_cert,
                         TestCertificates::get().wrong_host_key, serve_chunks({"x"}, true));
  auto rid = resources.add(pending(server.url("/u"), "x", "x"));
  auto downloaded = download_operation(UpdaterDownloadArgs{.rid = rid}, resources, log.sink(),
                                       trusting_test_ca());
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().message.starts_with("error sending request for url"))
      << downloaded.error().message;
  EXPECT_TRUE(log.events.empty());
}

TEST(DownloadText, ContentLengthAndStatusTexts) {
  EXPECT_EQ(parse_content_length("2000"), 2000u);
  EXPECT_EQ(parse_content_length("+12"), 12u);
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  // The last valid value above is the largest 64-bit number. One more, 18446744073709551616, must
  // give nullopt and not wrap to 0. A plus sign is accepted before digits but not alone.
  for (std::string bad : {"", "+", "-1", "1 2", "0x10", "18446744073709551616", "12a"})
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
  EXPECT_EQ(download_status_error(404), "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(download_status_error(503),
            "`Download request failed with status: 503 Service Unavailable`");
  // A code without a known reason phrase still gives a text, with the number kept.
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");
}

// Sets up a small installed bundle on disk and a pending update that points to it, so an install
// can be judged by the files it leaves.
class InstallOperationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle = dir.path() / "Corvanta.app";
    testing::write_file(bundle / "Contents/MacOS/corvanta", "old", 0755);
    testing::write_file(bundle / "corvanta-bundle.json", testing::bundle_marker_text("2.0.8"));
    // Only the bundle location is set here; the test that also downloads fills in the URL,
    // signature and key itself.
    update_rid =
        resources.add(std::make_shared<PendingUpdate>(PendingUpdate{.bundle_location = bundle}));
  }
  InstallEnvironment environment() {
    return InstallEnvironment{.identifier = std::string(testing::kTestIdentifier)};
  }

  testing::TempDir dir;
  fs::path bundle;
  ResourceTable resources;
  std::uint32_t update_rid = 0;
};

TEST_F(InstallOperationTest, ReleasesTheBytesOnSuccessOnly) {
  // These bytes can't be unpacked, so the install fails. Both handles must survive it and the old
  // program must still be in place.
  auto bad_rid =
      resources.add(std::make_shared<DownloadedUpdate>(DownloadedUpdate{"not an archive"}));
  auto failed = install_operation(UpdaterInstallArgs{.updateRid = update_rid, .bytesRid = bad_rid},
                                  resources, environment());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(resources.get<DownloadedUpdate>(bad_rid));
  EXPECT_TRUE(resources.get<PendingUpdate>(update_rid));
  EXPECT_EQ(testing::read_file(bundle / "Contents/MacOS/corvanta"), "old");

  // The archive's top folder is New.app, yet the new files must appear under Corvanta.app: the
  // installed bundle keeps its own path.
  auto good_rid = resources.add(std::make_shared<DownloadedUpdate>(
      DownloadedUpdate{testing::make_bundle_archive("New.app", "corvanta", "2.1.0")}));
  auto installed = install_operation(
      UpdaterInstallArgs{.updateRid = update_rid, .bytesRid = good_rid}, resources, environment());
  ASSERT_TRUE(installed) << installed.error().message;
  // Success releases the bytes, while the pending update stays in the table.
  EXPECT_FALSE(resources.get<DownloadedUpdate>(good_rid));
  EXPECT_TRUE(resources.get<PendingUpdate>(update_rid));
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/version.txt"), "2.1.0");

  // The cases are an unknown bytes id, a bytes id given as the update, and an update id given as
  // the bytes. The error must name the id at fault. `bad_rid` is still usable here because the
  // failed install kept it.
  for (auto [u, b, bad] :
       {std::tuple{update_rid, 999u, 999u}, std::tuple{bad_rid, bad_rid, bad_rid},
        std::tuple{update_rid, update_rid, update_rid}}) {
    auto result = install_operation(UpdaterInstallArgs{.updateRid = u, .bytesRid = b}, resources,
                                    environment());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The resource id " + std::to_string(bad) + " is invalid.");
  }
}

TEST_F(InstallOperationTest, DownloadAndInstallNeverStoresTheBytes) {
  const std::string archive = testing::make_bundle_archive("Renamed.app", "corvanta", "2.2.0");
  HttpsTestServer server(TestCertificates::get().server_cert, TestCertificates::get().server_key,
                         serve_chunks({archive}, true));
  // The table hands out a shared pointer to the stored object, so the fields set here are what the
  // operation reads.
  auto update = resources.get<PendingUpdate>(update_rid);
  update->download_url = server.url("/a.tar.gz");
  update->signature = testing::base64(keys().sign(archive, true));
  update->pubkey = testing::base64(keys().public_key_text());
  EventLog log;
  auto done =
      download_and_install_operation(UpdaterDownloadAndInstallArgs{.rid = update_rid}, resources,
                                     log.sink(), trusting_test_ca(), environment());
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(testing::read_file(bundle / "Contents/Resources/version.txt"), "2.2.0");
  // Only the pending update remains. Bytes left in the table would make this 2.
  EXPECT_EQ(resources.size(), 1u);
  EXPECT_EQ(log.names().back(), "Finished");
}

}  // namespace
}  // namespace corvanta
