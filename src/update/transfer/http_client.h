#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/curl_handles.h"
#include "base/curl_library.h"
#include "base/error.h"
#include "update/transfer/request_settings.h"

namespace corvanta {

// Names the update component and its version; the same for the check and the download.
// Backed by a string literal, so `.data()` is NUL-terminated.
inline constexpr std::string_view kUpdaterUserAgent = "corvanta-updater/2.0.8";

// Settings of the HTTP client that the product never changes. Tests fill `ca_bundle_file` to
// trust a certificate authority of their own; empty means the system's trust store.
struct HttpClientOptions {
  std::string ca_bundle_file;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A transfer handle of the loaded libcurl with what every request of the updater shares: GET of
// `url` over HTTPS only (also after redirects, at most 10), certificate and host-name
// verification, the User-Agent, `headers`, the request settings' proxy and time limit, and no
// proxy from the environment.
struct UpdateRequest {
  const CurlLibrary* curl = nullptr;
  CurlEasy easy;
  CurlSlist headers;  // the handle sends these
};
// libcurl writes the text of a failure into `error_buffer` (CURL_ERROR_SIZE bytes), which must
// outlive the transfer.
Result<UpdateRequest> open_update_request(const std::string& url, const RequestSettings& settings,
                                          const HeaderList& headers,
                                          const HttpClientOptions& client, char* error_buffer);

// GET over HTTPS with certificate and host-name verification, at most 10 redirects (HTTPS
// only), the request settings' headers, proxy and time limit, and no proxy from the
// environment. Fails when no complete response arrives or the body exceeds `max_body` bytes.
// Blocking; safe from any thread.
Result<HttpResponse> http_get(const std::string& url, const RequestSettings& settings,
                              const HttpClientOptions& client, std::size_t max_body);

}  // namespace corvanta
