/*
 * Loads libcurl at run time and fills a table of function pointers from it. load_curl_library
 * opens the file, looks up each entry point and runs the global set-up before it hands the table
 * out; curl_library keeps one such result for the whole process.
 */
#include "base/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace corvanta {

namespace {

template <typename Function>
bool resolve(void* handle, const char* name, Function& slot) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) return false;
  slot = reinterpret_cast<Function>(symbol);
  return true;
}

}  // namespace

Result<CurlLibrary> load_curl_library(const std::string& file_name) {
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a transfer, and
  // RTLD_LOCAL keeps libcurl's symbols out of later lookups by other libraries.
  void* handle = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    return fail(Error::Kind::Unsupported,
                fmt::format("the HTTP client library {} could not be loaded: {}", file_name,
                            reason ? reason : "unknown error"));
  }
  CurlLibrary curl;
  const char* missing = nullptr;
  // Keeps the first missing name and skips the lookups after it. The names are literals of this
  // program, so the message can still use one after the library is closed.
  const auto need = [&](const char* name, auto& slot) {
    if (!missing && !resolve(handle, name, slot)) missing = name;
  };
  need("curl_global_init", curl.global_init);
  need("curl_easy_init", curl.easy_init);
  need("curl_easy_cleanup", curl.easy_cleanup);
  need("curl_easy_setopt", curl.easy_setopt);
  need("curl_easy_getinfo", curl.easy_getinfo);
  need("curl_easy_perform", curl.easy_perform);
  need("curl_easy_strerror", curl.easy_strerror);
  need("curl_slist_append", curl.slist_append);
  need("curl_slist_free_all", curl.slist_free_all);
  if (missing) {
    ::dlclose(handle);
    return fail(Error::Kind::Unsupported,
                fmt::format("the HTTP client library {} has no {}", file_name, missing));
  }
  if (CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(Error::Kind::Other, fmt::format("the HTTP client library could not be set up: {}",
                                                curl.easy_strerror(code)));
  return curl;
}

Result<const CurlLibrary*> curl_library() {
  // The language runs this initializer once and makes concurrent callers wait for it. A failure is
  // kept too, so loading is not tried again in this process.
  static const Result<CurlLibrary> loaded = load_curl_library(kCurlLibraryName);
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace corvanta
