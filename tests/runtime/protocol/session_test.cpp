/*
 * Pins the messages that open a session and the texts shown when the two sides speak different
 * protocols. Parameter writers are compared as compact JSON, and the result reader is run over
 * accepted and refused texts. The version tests then check which side a mismatch tells the user to
 * upgrade, which depends on the number read from the protocol name.
 */
#include <gtest/gtest.h>

#include "runtime/protocol/session.hpp"
#include "support.hpp"

namespace zu::runtime {
namespace {

using test::json;

// An empty source list is written as [] and not left out.
TEST(SessionMessages, InitializeParamsKeepTheirOrderAndAnEmptySourceList) {
  InitializeParams params;
  params.project_root = "/p";
  EXPECT_EQ(core::compact_json(initialize_params_to_value(params)),
            R"({"protocol":"zu-node-protocol-v1","engine":{"name":"zezuv-ud","version":"0.5.0"},)"
            R"("project_root":"/p","sources":[]})");
  EXPECT_EQ(core::compact_json(cancel_params_to_value(7)), R"({"id":7})");
}

TEST(SessionMessages, InitializeResultReadsBothFormsStrictly) {
  // Objects and arrays may be mixed between the outer struct and its host. Empty strings are read
  // too, even for the protocol: this reader checks shape, and agreement on the version is tested
  // separately below.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"protocol": "zu-node-protocol-v1", "host": {"language": "python", "version": "3.12.1", "sdk_version": ""}})",
       "read"},
      {R"(["zu-node-protocol-v1", ["python", "3.12.1", "0.5.0"]])", "read"},
      {R"({"host": ["", "", ""], "protocol": ""})", "read"},
      {R"(["zu-node-protocol-v1"])", "invalid length 1, expected struct InitializeResult with 2 elements"},
      {R"(["p", ["a", "b", "c"], 3])", "invalid length 3, expected fewer elements in array"},
      {R"({"protocol": "p", "host": ["a", "b", "c"], "extra": 1})",
       "unknown field `extra`, expected `protocol` or `host`"},
      {R"({"protocol": "p", "host": {"language": "python", "version": "3"}})", "missing field `sdk_version`"},
      {R"({"protocol": "p", "host": {"language": "python", "version": "3", "sdk_version": null}})",
       "invalid type: null, expected a string"},
      {R"({"protocol": "p", "host": ["a", "b"]})", "invalid length 2, expected struct HostInfo with 3 elements"},
      {"null", "invalid type: null, expected struct InitializeResult"},
  };
  for (const auto& [text, expected] : cases) {
    auto r = initialize_result_from_value(json(text));
    EXPECT_EQ(r ? "read" : r.error().message, expected) << text;
  }
}

TEST(VersionAgreement, NamesWhomToUpgrade) {
  // No text means that both sides agree.
  EXPECT_EQ(parse_protocol_id("0.6.0", "zu-node-protocol-v1"), std::nullopt);
  // Version 2 is above the engine's 1, so the engine must be upgraded; version 0 is below it, so
  // velto must. An empty and an absent SDK version both drop the number after "velto", and "+3"
  // counts as 3.
  const std::tuple<std::optional<std::string_view>, std::string_view, std::string_view> cases[] = {
      {"0.6.0", "zu-node-protocol-v2",
       "the project's velto 0.6.0 speaks zu-node-protocol-v2 and zezuv-ud 0.5.0 speaks zu-node-protocol-v1: upgrade "
       "zezuv-ud"},
      {"", "zu-node-protocol-v0",
       "the project's velto speaks zu-node-protocol-v0 and zezuv-ud 0.5.0 speaks zu-node-protocol-v1: upgrade velto"},
      {std::nullopt, "zu-node-protocol-v+3",
       "the project's velto speaks zu-node-protocol-v+3 and zezuv-ud 0.5.0 speaks zu-node-protocol-v1: upgrade "
       "zezuv-ud"},
  };
  for (const auto& [sdk, protocol, expected] : cases) EXPECT_EQ(parse_protocol_id(sdk, protocol), expected);
  // A name whose number can't be read blames velto. "02" reads as 2, and 18446744073709551615 is
  // the largest unsigned 64-bit value, so both are newer; one more overflows and counts as
  // unreadable, like a trailing space, a minus sign or a fraction.
  const std::pair<std::string_view, std::string_view> upgrades[] = {
      {"zu-node-protocol-v1 ", "velto"}, {"zu-node-protocol-v-3", "velto"},    {"zu-node-protocol-v2.0", "velto"},
      {"zu-node-protocol-v", "velto"},   {"zu-node-protocol-v+", "velto"},     {"zu-node-protocol-v++2", "velto"},
      {"ZU-node-protocol-v2", "velto"},  {"zu-node-protocol-v02", "zezuv-ud"}, {"zu-node-protocol-v18446744073709551615", "zezuv-ud"},
      {"zu-node-protocol-v18446744073709551616", "velto"}, {"", "velto"},
  };
  for (const auto& [protocol, who] : upgrades)
    EXPECT_TRUE(parse_protocol_id("", protocol)->ends_with(std::string(": upgrade ") + std::string(who))) << protocol;
  // Called directly, the text builder does not stop at equal versions: 1 is not above 1, so it
  // names velto.
  EXPECT_EQ(protocol_mismatch_text(std::nullopt, "zu-node-protocol-v1"),
            "the project's velto speaks zu-node-protocol-v1 and zezuv-ud 0.5.0 speaks zu-node-protocol-v1: upgrade velto");
  EXPECT_EQ(unnamed_protocol_mismatch("no"),
            "the project's velto does not speak zu-node-protocol-v1, which zezuv-ud 0.5.0 speaks: no; upgrade velto");
}

}  // namespace
}  // namespace zu::runtime
