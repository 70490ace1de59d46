#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace corvanta {

// The libcurl entry points the updater calls. libcurl and the TLS, SSH, Kerberos and LDAP
// libraries it pulls in are mapped only when the first transfer starts, never at start-up:
// before that the shell only reads URLs, which it does on its own.
struct CurlLibrary {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL* handle) = nullptr;
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...) = nullptr;
  CURLcode (*easy_perform)(CURL* handle) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  curl_slist* (*slist_append)(curl_slist* list, const char* line) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;
};

inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Loads the named library, resolves the entry points and runs libcurl's global set-up. The
// library stays loaded.
Result<CurlLibrary> load_curl_library(const std::string& file_name);

// libcurl, loaded and set up once by whichever thread asks first (the global set-up is not
// thread-safe); every later call gives the same entry points, or the same error.
Result<const CurlLibrary*> curl_library();

}  // namespace corvanta
