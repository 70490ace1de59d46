#pragma once

#include <curl/curl.h>

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/curl_library.h"
#include "base/error.h"

namespace corvanta {

// A handle only exists once the library is loaded, so the deleters find it loaded.
struct CurlEasyDeleter {
  void operator()(CURL* handle) const;
};
struct CurlSlistDeleter {
  void operator()(curl_slist* list) const;
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// A new transfer handle of the loaded library.
Result<CurlEasy> make_easy_handle(const CurlLibrary& curl);

// Request header lines for libcurl. A header with an empty value is written "Name;", the
// library's spelling for sending it empty.
Result<CurlSlist> make_header_list(const CurlLibrary& curl,
                                   std::span<const std::pair<std::string, std::string>> headers);

}  // namespace corvanta
