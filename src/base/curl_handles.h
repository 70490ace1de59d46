#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"

namespace corvanta {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// libcurl's global set-up is not thread-safe, and the health gate and the updater may start
// their first transfers at the same time.
inline void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Request header lines for libcurl. A header with an empty value is written "Name;", the
// library's spelling for sending it empty.
Result<CurlSlist> make_header_list(std::span<const std::pair<std::string, std::string>> headers);

}  // namespace corvanta
