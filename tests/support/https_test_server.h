#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::testing {

// A certificate authority made for this test process, and server certificates it signed: one
// for 127.0.0.1 and localhost, one for an unrelated host name.
struct TestCertificates {
  std::filesystem::path directory;
  std::filesystem::path ca_file;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
  std::filesystem::path wrong_host_cert;
  std::filesystem::path wrong_host_key;

  // Made once per process with the openssl command-line tool.
  static const TestCertificates& get();
};

struct RecordedRequest {
  std::string target;  // path and query exactly as sent
  httplib::Headers headers;
};

// An HTTPS server on 127.0.0.1 that answers every GET with `handler`: on `port`, or on an
// ephemeral port when none is given.
class HttpsTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  HttpsTestServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                  Handler handler, int port = 0);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return m_port; }
  std::string url(const std::string& path_and_query) const;
  std::vector<RecordedRequest> requests() const;

 private:
  httplib::SSLServer m_server;
  Handler m_handler;
  int m_port = -1;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<RecordedRequest> m_requests;
};

// Answers with a JSON body and status 200, and with 404 for a feed signature (".minisig").
HttpsTestServer::Handler serve_json(std::string body, int status = 200);

// A port on 127.0.0.1 where nothing listens.
int closed_port();

}  // namespace corvanta::testing
