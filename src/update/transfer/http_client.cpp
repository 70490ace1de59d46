/*
 * Builds and runs the updater's HTTPS GET requests through libcurl. open_update_request turns the
 * settings into a configured handle, and http_get uses such a handle to gather a whole body in
 * memory through write_body, up to a size the caller gives. An oversized body and a failed
 * transfer become errors. A completed response is returned whatever its HTTP status, so a 404 is
 * for the caller to judge.
 */
#include "update/transfer/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <climits>

#include "base/curl_handles.h"
#include "base/try.h"

namespace corvanta {

namespace {

struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool overflowed = false;
};

// libcurl calls this for each piece of the body. The body never grows past the limit, so the
// subtraction cannot wrap: with a limit of 10 and 8 bytes held, a piece of 3 exceeds the remaining
// 2 and is refused whole.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t bytes = size * count;
  if (bytes > sink->limit - sink->body.size()) {
    sink->overflowed = true;
    return 0;  // makes the transfer fail with a write error
  }
  sink->body.append(data, bytes);
  return bytes;
}

long timeout_option(const RequestTimeout& timeout) {
  // Keeps seconds * 1000 plus the milliseconds of a partial second within a long; larger limits
  // become LONG_MAX. One second and 500,000,000 nanoseconds come out as 1500.
  if (timeout.seconds > static_cast<std::uint64_t>(LONG_MAX) / 1000 - 1) return LONG_MAX;
  std::uint64_t total = timeout.total_milliseconds();
  // For the client 0 means "no limit"; a zero limit has to expire at once instead.
  if (total == 0) return 1;
  return static_cast<long>(total);
}

}  // namespace

Result<UpdateRequest> open_update_request(const std::string& url, const RequestSettings& settings,
                                          const HeaderList& headers,
                                          const HttpClientOptions& client, char* error_buffer) {
  const CurlLibrary& curl = *TRY(curl_library());
  auto easy = TRY(make_easy_handle(curl));
  auto header_list = TRY(make_header_list(curl, headers));

  CURL* h = easy.get();
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.ca_bundle_file.empty())
    curl.easy_setopt(h, CURLOPT_CAINFO, client.ca_bundle_file.c_str());
  curl.easy_setopt(h, CURLOPT_USERAGENT, kUpdaterUserAgent.data());
  // libcurl copies the URL string but keeps only a pointer to this list, so the list has to travel
  // with the handle in the returned UpdateRequest.
  curl.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  // An explicit empty proxy keeps the client from reading proxy variables of the environment.
  curl.easy_setopt(h, CURLOPT_PROXY, settings.proxy ? settings.proxy->c_str() : "");
  if (settings.timeout) curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_option(*settings.timeout));
  return UpdateRequest{.curl = &curl, .easy = std::move(easy), .headers = std::move(header_list)};
}

Result<HttpResponse> http_get(const std::string& url, const RequestSettings& settings,
                              const HttpClientOptions& client, std::size_t max_body) {
  // Declared before the request, so it is destroyed after the handle that points to it. The zero
  // fill lets an empty first byte mean that libcurl left no text.
  char error_buffer[CURL_ERROR_SIZE] = {};
  UpdateRequest request =
      TRY(open_update_request(url, settings, settings.headers, client, error_buffer));
  const CurlLibrary& curl = *request.curl;
  CURL* h = request.easy.get();

  BodySink sink{.body = {}, .limit = max_body, .overflowed = false};
  curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  CURLcode code = curl.easy_perform(h);
  // A refusal by write_body also makes easy_perform fail, so this check comes first; otherwise the
  // size limit would be reported as a general write error.
  if (sink.overflowed)
    return fail(
        Error::Kind::Io,
        fmt::format("error reading response body from url ({}): the body is larger than {} bytes",
                    url, max_body));
  if (code != CURLE_OK) {
    std::string_view detail =
        error_buffer[0] != '\0' ? std::string_view(error_buffer) : curl.easy_strerror(code);
    // Only a failed connect gets a kind of its own; a timeout or a TLS failure is reported as Io.
    auto kind = code == CURLE_COULDNT_CONNECT ? Error::Kind::ConnectionRefused : Error::Kind::Io;
    return fail(kind, fmt::format("error sending request for url ({}): {}", url, detail));
  }
  HttpResponse response;
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace corvanta
