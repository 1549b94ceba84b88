/*
 * Checks what becomes of a message body from the node host and how failures turn into JSON-RPC
 * errors. read_host_message gives one of three outcomes: a message, an error answer to a request
 * whose id could be found, or a reason to break the connection. salvage_request_id looks for that
 * id in bytes that may not be valid as a whole. The last two tests cover the errors sent for
 * failed requests and the slot that remembers an internal failure.
 */
#include <gtest/gtest.h>

#include "runtime/host/host_message.hpp"
#include "runtime/host/request_failure.hpp"

namespace zu::runtime {
namespace {

TEST(SalvageRequestId, ScansTopLevelMembersOnly) {
  const std::pair<std::string_view, std::optional<RpcId>> cases[] = {
      {R"({"id": 4, "method": "fact"})", std::int64_t{4}},
      {" \n{ \"method\" : [1, {\"}\": \"]\"}], \"id\" : \"a\\\"b\" } trailing \xff", std::string("a\"b")},
      {"{\"id\": 4, \"method\": \"f\xff\"}", std::int64_t{4}},
      {"{\"id\": 4, \"method\": \"fact\"\xff}", std::nullopt},
      {R"({"id": 4, "id": 5, "method": "x"})", std::nullopt},
      {R"({"id": 4})", std::nullopt},
      {R"({"id": {"a": 1}, "method": "x"})", std::nullopt},
      {R"({"id": null, "method": "x"})", std::nullopt},
      {R"({"id": 1.5, "method": "x"})", std::nullopt},
      {R"({"id": 2.0, "method": "x",})", std::nullopt},
      {R"({"i\u0064": 7, "method": 0})", std::int64_t{7}},
      {R"({"id": 7, "method": [1, 2})", std::nullopt},
      {R"({"id": 7, "method": [1, 2}]})", std::nullopt},
      {R"({"id": , "method": 1})", std::nullopt},
      {R"({"id": 7 "method": 1})", std::nullopt},
      {R"({"id": tru"e, "method": 1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"id": 1, "method": "x"}])", std::nullopt},
      {R"({"method": "x", "id": 7)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, id] : cases) EXPECT_EQ(salvage_request_id(bytes), id) << bytes;
}

TEST(ReadHostMessage, AnswersWhatItCanNameAndBreaksOnTheRest) {
  // Takes integer ids only, so the case with the id "x" is written out in full.
  auto answer = [](std::int64_t id, std::int64_t code, std::string message) {
    return HostMessage(AnswerInvalid{id, RpcError{code, std::move(message), std::nullopt}});
  };
  auto broken = [](std::string reason) { return HostMessage(BreakConnection{std::move(reason)}); };
  // The place of the bad byte decides: inside the method's string, id 4 can still be answered with
  // -32700, but outside a string the connection breaks. The body with id 7 and params but no
  // method is judged as a response, which cannot be answered, so it breaks too.
  const std::pair<std::string, HostMessage> cases[] = {
      {R"({"jsonrpc": "2.0", "method": "exit"})", RpcMessage(RpcNotification{"exit", std::nullopt})},
      {"{\"id\": 4, \"method\": \"f\xff\"}", answer(4, -32700, "the message is not I-JSON: it is not UTF-8")},
      {"{\"id\": 4, \"method\": \"fact\"\xff}", broken("the node host sent a message that is not I-JSON: it is not UTF-8")},
      {R"({"id": 4, "method": "a", "method": "b"})",
       broken("the node host sent a message that is not I-JSON: line 1: the key \"method\" appears twice")},
      {R"({"jsonrpc": "2.0", "id": 7, "method": "fact", "params": 1})",
       answer(7, -32600, "params must be an object, an array or null, not a number")},
      {R"({"jsonrpc": "2.0", "id": 7, "params": 1})",
       broken("the node host sent a message that is not JSON-RPC 2.0: a response has no params member")},
      {R"({"id": "x", "method": 1})", HostMessage(AnswerInvalid{std::string("x"),
                                                                 RpcError{-32600, "a message has no jsonrpc member", {}}})},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(read_host_message(body), expected) << body;
}

TEST(RequestFailure, BecomesTheErrorTheNodeReceives) {
  // Carries data as well, to show that an error which is already an RpcError passes through whole.
  RpcError own{-32014, "over the ceiling", core::JsonValue(core::JsonObject{{"capability", core::JsonValue("x")}})};
  EXPECT_EQ(rpc_error_from_failure(own), own);
  EXPECT_EQ(rpc_error_from_failure(RequestStopped{}), (RpcError{-32002, "the run was stopped", std::nullopt}));
  EXPECT_EQ(rpc_error_from_failure(EngineFault{"a paid call stopped inside the engine: gone"}),
            (RpcError{-32099, "a paid call stopped inside the engine: gone", std::nullopt}));
  // The waits' own outcomes on the same road.
  EXPECT_EQ(rpc_error_from_failure(request_failure(Stopped{})), (RpcError{-32002, "the run was stopped", std::nullopt}));
  // The second argument is put before the failure's text as it stands, so it brings its own colon
  // and space.
  EXPECT_EQ(rpc_error_from_failure(request_failure(TaskFailure{"task was cancelled"}, "a paid call stopped inside the engine: ")),
            (RpcError{-32099, "a paid call stopped inside the engine: task was cancelled", std::nullopt}));
}

TEST(RecordInternalFailure, AnswersEveryFaultAndKeepsTheFirst) {
  FailureSlot slot;
  // Before anything is recorded the slot gives no value, which is distinct from the empty text
  // below.
  EXPECT_EQ(slot.take(), std::nullopt);
  EXPECT_EQ(record_internal_failure(slot, ""), (RpcError{-32099, "", std::nullopt}));
  EXPECT_EQ(slot.take(), std::optional<std::string>(""));  // an empty text is recorded, not absent
  EXPECT_EQ(record_internal_failure(slot, "second"), (RpcError{-32099, "second", std::nullopt}));
  // Taking does not empty the slot: the first text was already taken once, and it is still there
  // after "second" was recorded.
  EXPECT_EQ(slot.take(), std::optional<std::string>(""));
}

}  // namespace
}  // namespace zu::runtime
