// The URL wrapper on libcurl's parser: the loopback test, the target text of messages and the check
// of base-URL overrides.

#include <gtest/gtest.h>

#include "providers/transport/parsed_url.hpp"

namespace zu::providers {
namespace {

TEST(BaseUrl, AcceptsAndRefusesOverrides) {
  const std::string shape = "OpenAI base_url must be an HTTP(S) URL without credentials, query, or fragment";
  const std::string https = "OpenAI base_url must use HTTPS unless it targets a loopback host";
  const std::string port = "OpenAI base_url must use a valid network port";
  struct Case {
    std::string text;
    std::string want;  // the normalized URL, or the message
    bool ok;
  } cases[] = {
      {"  https://api.example.com/v1///  ", "https://api.example.com/v1", true},
      {"https://api.example.com/deep/path", "https://api.example.com/deep/path", true},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"http://LOCALHOST./v1", "http://LOCALHOST./v1", true},
      {"http://127.0.0.2:9000", "http://127.0.0.2:9000", true},
      {"http://[::1]:9000/v1", "http://[::1]:9000/v1", true},
      {"https://user@api.example.com", shape, false},
      {"https://user:pw@api.example.com", shape, false},
      {"https://:pw@api.example.com", shape, false},
      {"https://api.example.com/v1?x=1", shape, false},
      {"https://api.example.com/v1#top", shape, false},
      {"https://api.example.com/v1?", shape, false},
      {"https://api.example.com/v1#", shape, false},
      {"ftp://api.example.com", shape, false},
      {"not a url", shape, false},
      {"https://", shape, false},
      {"https://api.example.com:99999", port, false},
      {"http://api.example.com", https, false},
      {"http://0.0.0.0:80", https, false},
      {"http://localhost.example.com", https, false},
  };
  for (const Case& c : cases) {
    auto got = check_base_url("OpenAI", c.text);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " was accepted as " << *got;
      EXPECT_EQ(got.error(), c.want) << c.text;
    }
  }
}

TEST(LoopbackHost, NamesAndAddresses) {
  struct Case {
    std::string url;
    bool loopback;
  } cases[] = {
      {"https://localhost/", true},     {"https://LocalHost../", true},     {"https://127.0.0.1/", true},
      {"https://127.255.0.9/", true},   {"https://[::1]/", true},           {"https://[0:0:0:0:0:0:0:1]/", true},
      {"https://128.0.0.1/", false},    {"https://[::2]/", false},          {"https://localhost.evil/", false},
      {"https://0.0.0.0/", false},      {"https://example.com/", false},    {"https://[::ffff:127.0.0.1]/", false},
  };
  for (const Case& c : cases) {
    auto url = ParsedUrl::parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(is_loopback_host(*url), c.loopback) << c.url;
  }
}

TEST(DescribeTarget, ShowsOnlySchemeAndHost) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://user:sk-planted@api.example.com:8443/v1/sk-path?key=sk-query#frag", "https://api.example.com"},
      {"HTTP://Example.COM/x", "http://Example.COM"},
      {"https://[::1]:9/x", "https://[::1]"},
      {"https://:80/only/a/path", "https://(no host)"},
      {"https:///only/a/path", "https://only"},  // as a browser reads it: the slashes are skipped
      {"no url at all sk-planted", "(an unparseable URL)"},
      {"", "(an unparseable URL)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_target(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace zu::providers
