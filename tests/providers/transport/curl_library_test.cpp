// libcurl opened at run time: the library the program names loads with every entry point bound, and a
// library that is missing or is not libcurl is refused in words that say which and why.

#include <gtest/gtest.h>

#include "providers/transport/curl_library.hpp"

namespace zu::providers {
namespace {

TEST(CurlLibrary, LoadsOnceWithEveryEntryPoint) {
  const auto& library = curl_library();
  ASSERT_TRUE(library.has_value()) << library.error();
  EXPECT_EQ(*library, *curl_library());
  const curl_version_info_data* info = (*library)->version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_GE(info->version_num, 0x075500u);  // the protocol lists by name the transport sets
  CURLU* url = (*library)->url();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ((*library)->url_set(url, CURLUPART_URL, "https://example.test/a", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ((*library)->url_get(url, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.test");
  (*library)->free(host);
  (*library)->url_cleanup(url);
}

TEST(CurlLibrary, RefusesMissingAndForeignLibraries) {
  struct Case {
    const char* soname;
    std::string want;
  } cases[] = {
      {"libzu-no-such-library.so.4",
       "the HTTP client library could not be loaded (libzu-no-such-library.so.4: cannot open shared object "
       "file"},
      // A real library without libcurl's names: the first one looked up is the one reported.
      {"libz.so.1", "the HTTP client library could not be loaded (libz.so.1: no curl_global_init)"},
  };
  for (const Case& c : cases) {
    auto opened = open_curl_library(c.soname);
    ASSERT_FALSE(opened.has_value()) << c.soname;
    EXPECT_TRUE(opened.error().starts_with(c.want)) << opened.error();
  }
}

}  // namespace
}  // namespace zu::providers
