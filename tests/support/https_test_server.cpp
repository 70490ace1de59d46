/*
 * Gives tests a local HTTPS server and the certificates needed to check it. The first call to
 * TestCertificates::get() runs openssl to make a CA and two server certificates signed by it; one
 * certificate and its key then go to HttpsTestServer. The server records a GET under a mutex
 * before the handler answers it on a server thread, while the test reads a copy of the records
 * from its own thread. closed_port() covers the opposite case, an address that refuses
 * connections.
 */
#include "https_test_server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace corvanta::testing {

namespace {

// The arguments pass through a shell unquoted, so paths in them must hold no spaces or shell
// characters; the fixed /tmp pattern and file names used here meet that. Output is discarded, so
// the exception carries just the command.
void run_openssl(const std::string& arguments) {
  std::string command = fmt::format("openssl {} >/dev/null 2>&1", arguments);
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

void make_server_certificate(const TestCertificates& certs, const std::filesystem::path& cert,
                             const std::filesystem::path& key, const std::string& alt_names) {
  auto dir = certs.directory;
  auto csr = dir / (cert.stem().string() + ".csr");
  auto ext = dir / (cert.stem().string() + ".ext");
  // The stream is a temporary, closed at the end of this statement, so the extension file is
  // complete on disk before openssl reads it.
  std::ofstream(ext)
      << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
      << "subjectAltName=" << alt_names << "\n";
  run_openssl(fmt::format(
      "req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} -out {} "
      "-subj /CN=corvanta-test-server",
      key.string(), csr.string()));
  run_openssl(fmt::format(
      "x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -out {} -days 2 -extfile {}", csr.string(),
      certs.ca_file.string(), (dir / "ca.key").string(), cert.string(), ext.string()));
}

TestCertificates make_certificates() {
  char pattern[] = "/tmp/corvanta-update-tls-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  TestCertificates certs;
  certs.directory = pattern;
  certs.ca_file = certs.directory / "ca.pem";
  certs.server_cert = certs.directory / "server.pem";
  certs.server_key = certs.directory / "server.key";
  certs.wrong_host_cert = certs.directory / "wrong-host.pem";
  certs.wrong_host_key = certs.directory / "wrong-host.key";
  run_openssl(
      fmt::format("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {} "
                  "-out {} -days 2 "
                  "-subj /CN=corvanta-test-ca -addext basicConstraints=critical,CA:TRUE -addext "
                  "keyUsage=critical,keyCertSign",
                  (certs.directory / "ca.key").string(), certs.ca_file.string()));
  make_server_certificate(certs, certs.server_cert, certs.server_key, "IP:127.0.0.1,DNS:localhost");
  // Signed by the same CA as the good certificate, so a client that trusts ca.pem can reject it
  // for its host name alone.
  make_server_certificate(certs, certs.wrong_host_cert, certs.wrong_host_key,
                          "DNS:updates.invalid");
  return certs;
}

}  // namespace

const TestCertificates& TestCertificates::get() {
  static const TestCertificates certs = make_certificates();
  // Constructed after certs and therefore destroyed before it, so certs.directory is still a live
  // path when the folder is removed at process exit.
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(certs.directory, ignored);
    }
  } cleanup;
  return certs;
}

HttpsTestServer::HttpsTestServer(const std::filesystem::path& cert,
                                 const std::filesystem::path& key, Handler handler, int port)
    : m_server(cert.c_str(), key.c_str()), m_handler(std::move(handler)) {
  if (!m_server.is_valid())
    throw std::runtime_error("the test server could not load its certificate");
  m_server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    {
      // The lock covers the recording alone, so a handler may itself call requests() without
      // deadlock. Recording comes first, so a client that has its answer finds its request in the
      // list.
      std::lock_guard lock(m_mutex);
      m_requests.push_back(RecordedRequest{.target = request.target, .headers = request.headers});
    }
    m_handler(request, response);
  });
  if (port > 0) {
    m_port = m_server.bind_to_port("127.0.0.1", port) ? port : -1;
  } else {
    m_port = m_server.bind_to_any_port("127.0.0.1");
  }
  // Binding happens on the constructing thread, so url() has the real port once the constructor
  // returns. The throws come before the thread starts, because destroying a joinable std::thread
  // would terminate the process.
  if (m_port <= 0) throw std::runtime_error("the test server could not bind");
  m_thread = std::thread([this] { m_server.listen_after_bind(); });
}

HttpsTestServer::~HttpsTestServer() {
  // stop() is a no-op before the loop runs, which would leave the join waiting for ever.
  for (int i = 0; i < 5000 && !m_server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m_server.stop();
  m_thread.join();
}

std::string HttpsTestServer::url(const std::string& path_and_query) const {
  return fmt::format("https://127.0.0.1:{}{}", m_port, path_and_query);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

HttpsTestServer::Handler serve_json(std::string body, int status) {
  // The handler owns its body and copies it into each response, so it can answer repeatedly.
  return [body = std::move(body), status](const httplib::Request& request,
                                          httplib::Response& response) {
    // An unsigned manifest: nothing lies where its feed signature would.
    if (request.path.ends_with(".minisig")) {
      response.status = 404;
      return;
    }
    response.status = status;
    response.set_content(body, "application/json");
  };
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname() below then writes the chosen one back
  // into address.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("could not reserve a port");
  int port = ntohs(address.sin_port);
  // Bound but never listening: connections to it are refused while this test runs.
  static std::vector<int> held;
  // Keeping the descriptor open until the process ends stops the kernel from handing the port to
  // another program that might listen on it.
  held.push_back(fd);
  return port;
}

}  // namespace corvanta::testing
