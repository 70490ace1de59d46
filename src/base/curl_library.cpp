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
  void* handle = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = ::dlerror();
    return fail(Error::Kind::Unsupported,
                fmt::format("the HTTP client library {} could not be loaded: {}", file_name,
                            reason ? reason : "unknown error"));
  }
  CurlLibrary curl;
  const std::pair<const char*, bool> entries[] = {
      {"curl_global_init", resolve(handle, "curl_global_init", curl.global_init)},
      {"curl_easy_init", resolve(handle, "curl_easy_init", curl.easy_init)},
      {"curl_easy_cleanup", resolve(handle, "curl_easy_cleanup", curl.easy_cleanup)},
      {"curl_easy_setopt", resolve(handle, "curl_easy_setopt", curl.easy_setopt)},
      {"curl_easy_getinfo", resolve(handle, "curl_easy_getinfo", curl.easy_getinfo)},
      {"curl_easy_perform", resolve(handle, "curl_easy_perform", curl.easy_perform)},
      {"curl_easy_strerror", resolve(handle, "curl_easy_strerror", curl.easy_strerror)},
      {"curl_slist_append", resolve(handle, "curl_slist_append", curl.slist_append)},
      {"curl_slist_free_all", resolve(handle, "curl_slist_free_all", curl.slist_free_all)},
  };
  for (const auto& [name, found] : entries) {
    if (!found) {
      ::dlclose(handle);
      return fail(Error::Kind::Unsupported,
                  fmt::format("the HTTP client library {} has no {}", file_name, name));
    }
  }
  if (CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return fail(Error::Kind::Other, fmt::format("the HTTP client library could not be set up: {}",
                                                curl.easy_strerror(code)));
  return curl;
}

Result<const CurlLibrary*> curl_library() {
  static const Result<CurlLibrary> loaded = load_curl_library(kCurlLibraryName);
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace corvanta
