// The environment sources: the process environment and the map that stands in for it in tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/util/environment.hpp"

namespace zu::core {
namespace {

TEST(Environment, ProcessEnvironmentReadsUtf8ValuesOnly) {
  ::setenv("ZU_ENV_TEST_PLAIN", " value \xC3\xA9", 1);
  ::setenv("ZU_ENV_TEST_BAD", "bad\xFF", 1);
  ::unsetenv("ZU_ENV_TEST_UNSET");
  ProcessEnvironment env;
  EXPECT_EQ(env.get("ZU_ENV_TEST_PLAIN"), " value \xC3\xA9");
  EXPECT_EQ(env.get("ZU_ENV_TEST_BAD"), std::nullopt);
  EXPECT_EQ(env.get("ZU_ENV_TEST_UNSET"), std::nullopt);
  // A name getenv would cut short or split names nothing.
  EXPECT_EQ(env.get(std::string_view("ZU_ENV_TEST_PLAIN\0x", 19)), std::nullopt);
  EXPECT_EQ(env.get("ZU_ENV_TEST_PLAIN=x"), std::nullopt);
  EXPECT_EQ(env.get(""), std::nullopt);
  ::unsetenv("ZU_ENV_TEST_PLAIN");
  ::unsetenv("ZU_ENV_TEST_BAD");
}

TEST(Environment, MapEnvironmentFollowsTheSameRule) {
  MapEnvironment env({{"A", "1"}, {"B", "\xC0\x80"}});
  env.set("C", "");
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_EQ(env.get("B"), std::nullopt);
  EXPECT_EQ(env.get("C"), "");
  EXPECT_EQ(env.get("a"), std::nullopt);
}

}  // namespace
}  // namespace zu::core
