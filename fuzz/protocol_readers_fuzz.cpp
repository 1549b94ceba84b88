// Arbitrary JSON through every record reader of the node protocol: a refusal is in the readers'
// grammar and its wording carries no backtick; a record that reads and has a writer reads back equal
// from what the writer makes of it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/agent.hpp"
#include "runtime/protocol/error_data.hpp"
#include "runtime/protocol/file_put.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/protocol/mark.hpp"
#include "runtime/protocol/node_requests.hpp"
#include "runtime/protocol/planning.hpp"
#include "runtime/protocol/rpc_message.hpp"
#include "runtime/protocol/run_result.hpp"
#include "runtime/protocol/session.hpp"
#include "runtime/protocol/stand_in.hpp"
#include "runtime/protocol/type_spec.hpp"

namespace {

using namespace zu::runtime;
using zu::core::JsonValue;

// The input is parsed once and the value is offered to each reader in turn, whatever the earlier
// ones answered, so one input exercises them all. The read helper passes refusals to
// check_refusal, which tests both the raw message and its reworded form. File refs, file values,
// marks and messages are also written out and read again; for the other readers only refusals and
// crashes matter.
[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size() < 300 ? detail.size() : 300), detail.data());
  std::abort();
}

void check_refusal(const zu::core::ReadError& error) {
  static constexpr std::string_view prefixes[] = {
      "invalid type: ",   "invalid value: ",   "missing field `", "unknown field `", "unknown variant `",
      "invalid length ", "data did not match any variant of untagged enum "};
  bool known = false;
  for (std::string_view p : prefixes) known = known || error.message.starts_with(p);
  if (!known) broken("a refusal outside the grammar", error.message);
  // Raw messages such as "missing field `" contain backticks by design, so the reworded text has
  // to drop them and still say something.
  std::string worded = humanize_json_error(error);
  if (worded.empty() || worded.find('`') != std::string::npos) broken("a worded refusal", worded);
}

// Each reader gets its own copy, which leaves the parsed value intact for the next one. The result
// is returned for the callers that go on to a round trip; the rest ignore it.
template <typename Read>
auto read(Read reader, const JsonValue& value) {
  auto r = reader(JsonValue(value));
  if (!r) check_refusal(r.error());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = zu::core::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const JsonValue& v = *parsed;

  if (auto ref = read(file_ref_from_value, v)) {
    // The second read is compared directly with the first value. A refusal there compares unequal
    // too, so it needs no test of its own.
    if (file_ref_from_value(file_ref_to_value(*ref)) != *ref) broken("a file ref round trip", "");
  }
  if (auto file = read(file_value_from_value, v)) {
    if (file_value_from_value(file_value_to_value(*file)) != *file) broken("a file value round trip", "");
  }
  if (auto mark = read(mark_from_value, v)) {
    auto written = mark_to_value(*mark);
    // The mark writer can refuse, so its result is tested before it is dereferenced; a mark that
    // was read must also be writable.
    if (!written || mark_from_value(*written) != *mark) broken("a mark round trip", zu::core::compact_json(v));
  }
  read(error_data_from_value, v);
  read(initialize_result_from_value, v);
  read(type_spec_from_value, v);
  read(retry_mode_from_value, v);
  read(read_describe_result, v);
  read(read_build_result, v);
  read(read_run_result, v);
  read(capability_params_from_value, v);
  read(fact_params_from_value, v);
  read(annotate_params_from_value, v);
  read(progress_params_from_value, v);
  read(prompt_render_params_from_value, v);
  read(agent_run_params_from_value, v);
  read(tool_invoke_result_from_value, v);
  read(agent_check_result_from_value, v);
  read(stand_in_answer_result_from_value, v);
  read(file_put_params_from_value, v);

  // Envelope errors carry a code, so they bypass the read helper and its wording check. Each
  // refusal must have -32600, the JSON-RPC code for an invalid request, and no data attached.
  if (auto message = message_from_value(JsonValue(v))) {
    if (message_from_value(message_to_value(*message)) != *message) broken("a message round trip", "");
  } else if (message.error().code != -32600 || message.error().data) {
    broken("an envelope refusal", message.error().message);
  }
  return 0;
}
