#include "base/curl_library.h"

#include <gtest/gtest.h>

#include <string>

namespace corvanta {
namespace {

TEST(CurlLibrary, AMissingOrWrongLibraryIsAnError) {
  auto missing = load_curl_library("libcurl-that-is-not-installed.so.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().message.rfind("the HTTP client library "
                                    "libcurl-that-is-not-installed.so.0 could not be loaded: ",
                                    0),
      0u)
      << missing.error().message;

  auto wrong = load_curl_library("libm.so.6");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "the HTTP client library libm.so.6 has no curl_global_init");
}

TEST(CurlLibrary, LoadsOnceWithEveryEntryPoint) {
  auto first = curl_library();
  ASSERT_TRUE(first) << first.error().message;
  const CurlLibrary& curl = **first;
  for (bool resolved :
       {curl.global_init != nullptr, curl.easy_init != nullptr, curl.easy_cleanup != nullptr,
        curl.easy_setopt != nullptr, curl.easy_getinfo != nullptr, curl.easy_perform != nullptr,
        curl.easy_strerror != nullptr, curl.slist_append != nullptr,
        curl.slist_free_all != nullptr})
    EXPECT_TRUE(resolved);
  auto second = curl_library();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_STREQ(curl.easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace corvanta
