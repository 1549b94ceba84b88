/*
 * Checks the JSON-RPC 2.0 envelope in both directions, together with the table of error codes.
 * Reading turns a JSON value into a request, notification, response or error response, or into an
 * error whose code and wording are compared exactly. Writing is done by two routes, through a JSON
 * value and straight into a string, and both must give the same text, which must read back as an
 * equal message. Ids and error codes get their own cases because JSON numbers may arrive as
 * floats.
 */
#include <gtest/gtest.h>

#include "runtime/protocol/rpc_message.hpp"
#include "support.hpp"

namespace zu::runtime {
namespace {

using core::JsonValue;
using test::json;

// Besides returning the message, checks that the refusal carries the invalid-request code and no
// data, so these two facts hold for each row of the table without being repeated there.
std::string refusal(std::string_view text) {
  auto m = message_from_value(json(text));
  if (m) return "read";
  EXPECT_EQ(m.error().code, -32600);
  EXPECT_FALSE(m.error().data);
  return m.error().message;
}

// The order of the checks is visible to callers, since only the first failure is reported. Moving
// a check in the reader can change the message even though the same texts are still refused.
TEST(Envelope, RefusesInTheOrderOfItsChecks) {
  // Several rows break more than one rule to fix which comes first. {"id": true, "zz": 1} has a
  // bad id and an unknown member but is refused for its absent jsonrpc; {"jsonrpc": "2.0",
  // "params": {}} also has no id but is refused for params. An unknown member is named with its
  // quotes and control characters escaped, and the first in document order is the one reported.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[]", "a batch is not a message: batches are not used"},
      {R"([{"jsonrpc": "2.0", "method": "exit"}])", "a batch is not a message: batches are not used"},
      {R"("x")", "a message is a JSON object, not a string"},
      {"null", "a message is a JSON object, not null"},
      {"1", "a message is a JSON object, not a number"},
      {"true", "a message is a JSON object, not a boolean"},
      {R"({"id": true, "zz": 1})", "a message has no jsonrpc member"},
      {R"({"jsonrpc": 2})", "a message's jsonrpc member must be \"2.0\""},
      {R"({"jsonrpc": "2.0 "})", "a message's jsonrpc member must be \"2.0\""},
      {R"({"jsonrpc": "2.0", "b\"\n": 1, "a": 2})", R"(a message has an unknown member "b\"\n")"},
      {R"({"jsonrpc": "2.0", "method": 1})", "a message's method must be a string"},
      {R"({"jsonrpc": "2.0", "method": "m", "result": 1})", "a request or notification has no result or error member"},
      {R"({"jsonrpc": "2.0", "method": "m", "id": 7, "params": 5})",
       "params must be an object, an array or null, not a number"},
      {R"({"jsonrpc": "2.0", "method": "m", "params": "p"})",
       "params must be an object, an array or null, not a string"},
      {R"({"jsonrpc": "2.0", "method": "m", "id": null})", "an id is an integer or a string, not null"},
      {R"({"jsonrpc": "2.0", "method": "m", "id": 1.5})", "an id must be an integer, not 1.5"},
      {R"({"jsonrpc": "2.0", "method": "m", "id": true})", "an id is an integer or a string, not a boolean"},
      {R"({"jsonrpc": "2.0", "method": "m", "id": [1]})", "an id is an integer or a string, not an array"},
      {R"({"jsonrpc": "2.0", "method": "m", "id": 1e300})", "an id must be an integer, not 1e+300"},
      {R"({"jsonrpc": "2.0"})", "a response has no id"},
      {R"({"jsonrpc": "2.0", "id": 1})", "a message has neither method, result nor error"},
      {R"({"jsonrpc": "2.0", "params": {}})", "a response has no params member"},
      {R"({"jsonrpc": "2.0", "id": 1, "result": 1, "error": {}})", "a response has both result and error"},
      {R"({"jsonrpc": "2.0", "id": null, "result": 1})", "a successful response's id cannot be null"},
      {R"({"jsonrpc": "2.0", "id": 1, "error": []})", "an error is an object {code, message, data?}"},
      {R"({"jsonrpc": "2.0", "id": 1, "error": {"code": 1, "message": "m", "x": 1}})",
       R"(an error has an unknown member "x")"},
      {R"({"jsonrpc": "2.0", "id": 1, "error": {"message": "m"}})", "an error has no code"},
      {R"({"jsonrpc": "2.0", "id": 1, "error": {"code": "1", "message": "m"}})", "an error's code must be an integer"},
      {R"({"jsonrpc": "2.0", "id": 1, "error": {"code": 0.5, "message": "m"}})", "an error's code must be an integer"},
      {R"({"jsonrpc": "2.0", "id": 1, "error": {"code": 1}})", "an error has no message"},
      {R"({"jsonrpc": "2.0", "id": 1, "error": {"code": 1, "message": 2}})", "an error's message must be a string"},
      {R"({"jsonrpc": "2.0", "id": 1, "error": {"code": 1, "message": ""}})", "an error's message is empty"},
      {R"({"jsonrpc": "2.0", "id": 1, "error": {"code": 1, "message": "m", "data": null}})",
       "an error's data must be an object"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

// The members present decide the kind: a method with an id is a request, a method without one is a
// notification, and otherwise result or error makes it a response.
TEST(Envelope, ReadsEachKind) {
  auto notification = message_from_value(json(R"({"jsonrpc": "2.0", "method": "exit"})"));
  ASSERT_TRUE(notification);
  EXPECT_EQ(std::get<RpcNotification>(*notification), (RpcNotification{"exit", std::nullopt}));
  // Null params are kept as a JSON null, distinct from the absent params above, and the order of
  // members in the text does not matter.
  auto null_params = message_from_value(json(R"({"params": null, "jsonrpc": "2.0", "method": "exit"})"));
  EXPECT_EQ(std::get<RpcNotification>(*null_params), (RpcNotification{"exit", JsonValue()}));
  auto request = message_from_value(json(R"({"jsonrpc": "2.0", "id": "", "method": "m", "params": [1]})"));
  // An empty string is a valid id and must not be mistaken for no id, which would turn the request
  // into a notification.
  EXPECT_EQ(std::get<RpcRequest>(*request).id, RpcId(std::string()));
  auto response = message_from_value(json(R"({"jsonrpc": "2.0", "id": 1.0, "result": null})"));
  // The id 1.0 equals the integer 1 once read, so a peer that writes its numbers as floats still
  // matches.
  EXPECT_EQ(std::get<RpcResponse>(*response), (RpcResponse{std::int64_t{1}, JsonValue()}));
  auto unnamed = message_from_value(json(R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32000.0, "message": "m"}})"));
  ASSERT_TRUE(unnamed);
  // Only an error response may have a null id; it is read as an empty optional. The code -32000.0
  // passes because it is a whole number.
  EXPECT_FALSE(std::get<RpcErrorResponse>(*unnamed).id);
  EXPECT_EQ(std::get<RpcErrorResponse>(*unnamed).error.code, -32000);
}

TEST(Envelope, FloatIdsAreWholeNumbersWithinTwoToThe53) {
  // The parser keeps such numbers as integers; values built in code may still hold floats.
  EXPECT_EQ(rpc_id_from_value(JsonValue::float_unchecked(7.0)), RpcId(std::int64_t{7}));
  // Negative zero is folded into plain 0, so two spellings of the same id compare equal.
  EXPECT_EQ(rpc_id_from_value(JsonValue::float_unchecked(-0.0)), RpcId(std::int64_t{0}));
  // 2^53 itself is accepted; above it a double can no longer represent each integer, so two
  // different ids could collapse into one.
  EXPECT_EQ(rpc_id_from_value(JsonValue::float_unchecked(9007199254740992.0)), RpcId(std::int64_t{1} << 53));
  // 2^54 is whole but beyond the limit. The message spells out its digits instead of using an
  // exponent.
  EXPECT_EQ(rpc_id_from_value(JsonValue::float_unchecked(18014398509481984.0)).error().message,
            "an id must be an integer, not 18014398509481984");
  // 2^63 is one more than the largest signed 64-bit value. It must be refused, not wrapped round
  // to a negative id.
  EXPECT_EQ(rpc_id_from_value(JsonValue(std::uint64_t{1} << 63)).error().message,
            "an id must be an integer, not 9223372036854775808");
  // The limit of 2^53 applies to floats only; a stored integer may use the full signed range.
  EXPECT_EQ(rpc_id_from_value(JsonValue(std::numeric_limits<std::int64_t>::min())),
            RpcId(std::numeric_limits<std::int64_t>::min()));
}

// The expected texts fix the key order: jsonrpc, then id where there is one, then method and
// params, or result, or error.
TEST(Envelope, WritesTheWireOrderAndReadsItBack) {
  // Paired by index with the texts below, so an entry added here needs its text at the same place
  // there.
  const RpcMessage messages[] = {
      RpcRequest{std::int64_t{7}, "run", json(R"({"b": 1, "a": [true]})")},
      RpcRequest{std::string("id\"1"), "shutdown", std::nullopt},
      RpcNotification{"exit", std::nullopt},
      RpcNotification{"$/cancel", JsonValue()},
      RpcResponse{std::int64_t{-3}, JsonValue()},
      RpcErrorResponse{std::nullopt, RpcError{-32700, "bad", std::nullopt}},
      RpcErrorResponse{std::int64_t{2}, RpcError{-31999, "x", json(R"({"z": 1, "a": 2})")}},
  };
  const std::string_view texts[] = {
      R"({"jsonrpc":"2.0","id":7,"method":"run","params":{"b":1,"a":[true]}})",
      R"({"jsonrpc":"2.0","id":"id\"1","method":"shutdown"})",
      R"({"jsonrpc":"2.0","method":"exit"})",
      R"({"jsonrpc":"2.0","method":"$/cancel","params":null})",
      R"({"jsonrpc":"2.0","id":-3,"result":null})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad"}})",
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-31999,"message":"x","data":{"z":1,"a":2}}})",
  };
  for (std::size_t i = 0; i < std::size(messages); ++i) {
    EXPECT_EQ(core::compact_json(message_to_value(messages[i])), texts[i]);
    // Declared inside the loop so that it starts empty and holds the text of one message.
    std::string direct;
    write_message(direct, messages[i]);
    EXPECT_EQ(direct, texts[i]);
    // Comparing whole messages also proves that absent params and null params survive the round
    // trip as different values.
    EXPECT_EQ(message_from_value(message_to_value(messages[i])), messages[i]) << texts[i];
  }
}

// A code outside the table gives no kind, not a nearest match.
TEST(ErrorCodes, ClassifyOnlyTheTablesCodes) {
  // Checks known codes beside unlisted neighbours such as -32006, -32018 and -32025. The standard
  // JSON-RPC internal error, -32603, is not in the table: here internal is -32099.
  const std::pair<std::int64_t, std::optional<ErrorCode>> cases[] = {
      {-32700, ErrorCode::parse_error},   {-32600, ErrorCode::invalid_request},
      {-32602, ErrorCode::invalid_params}, {-32000, ErrorCode::node_failure},
      {-32005, ErrorCode::build_failed},  {-32006, std::nullopt},
      {-32017, ErrorCode::job_unsettled}, {-32018, std::nullopt},
      {-32024, ErrorCode::unknown_file},  {-32025, std::nullopt},
      {-32099, ErrorCode::internal},      {-32098, std::nullopt},
      {-31999, std::nullopt},             {-32603, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(rpc_error_code_kind(RpcError{code, "m", {}}), kind) << code;
  // The cast relies on the enumerators running from 0 to kErrorCodeCount - 1 without gaps. The
  // round trip fails if two kinds share a code or one has none.
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    auto kind = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_kind(error_code_value(kind)), kind);
  }
  EXPECT_EQ(error_code_name(ErrorCode::ceiling_exceeded), "ceiling_exceeded");
  RpcError e = rpc_error_with_data(rpc_error_new(ErrorCode::cancelled, "the run was stopped"), json(R"({"a": 1})"));
  // Setting data a second time replaces it: {"a": 1} is gone and only {"b": 2} remains, with no
  // merging.
  e = rpc_error_with_data(std::move(e), json(R"({"b": 2})"));
  EXPECT_EQ(core::compact_json(rpc_error_to_value(e)), R"({"code":-32002,"message":"the run was stopped","data":{"b":2}})");
}

}  // namespace
}  // namespace zu::runtime
