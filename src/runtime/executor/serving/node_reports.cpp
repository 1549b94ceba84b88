/*
 * Handles the reports a running node sends while its step is open. Facts and marks are parsed,
 * checked against the markers and depth the record can hold, and only then moved into the
 * HostSession, so a refused report leaves the session as it was; an accepted one is answered with
 * an empty object. Progress takes a separate path: it has no answer, and a message that fails a
 * check is simply dropped.
 */
#include "runtime/executor/serving/node_reports.hpp"

#include <cmath>

#include "runtime/events/json_depth.hpp"
#include "runtime/executor/serving/host_session.hpp"
#include "runtime/executor/steps/instance_context.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/node_requests.hpp"
#include "runtime/step_attempt/line_sink.hpp"
#include "runtime/step_attempt/mark_check.hpp"

namespace zu::runtime {

namespace {

constexpr std::size_t kDeepest = 509;

std::unexpected<RpcError> refuse(std::string message) {
  return std::unexpected(rpc_error_new(ErrorCode::invalid_params, std::move(message)));
}

// The reserved markers and the records' depth limit, under one label.
std::optional<std::string> check_keepable(const core::JsonValue& value, std::string_view label) {
  if (auto marked = core::check_reserved_markers(value, label); !marked) return marked.error().message;
  // The bound is inclusive: a value 509 levels deep passes and one of 510 is refused.
  if (json_depth(value) > kDeepest)
    return std::string(label) + " is nested deeper than " + std::to_string(kDeepest) +
           " levels, which the run's record cannot hold";
  return std::nullopt;
}

}  // namespace

HostAnswer serve_fact(HostSession& session, core::JsonValue params) {
  auto read = fact_params_from_value(std::move(params));
  if (!read) return refuse("fact: " + humanize_json_error(read.error()));
  if (read->name == "cost_usd") return refuse("cost_usd is the engine's own fact; name yours otherwise");
  if (read->name.empty()) return refuse("a fact has a name");
  if (auto refused = check_keepable(read->value, "fact " + read->name)) return refuse(std::move(*refused));
  session.set_fact(std::move(read->name), std::move(read->value));
  return core::JsonValue(core::JsonObject{});
}

HostAnswer serve_annotate(HostSession& session, core::JsonValue params) {
  auto read = annotate_params_from_value(std::move(params));
  if (!read) return refuse("annotate: " + humanize_json_error(read.error()));
  if (auto refused = check_mark(read->mark)) return refuse(std::move(*refused));
  // The typed mark is turned back into JSON only so that check_keepable can inspect it; the
  // session is given the typed mark itself.
  auto written = mark_to_value(read->mark);
  if (!written)
    return std::unexpected(rpc_error_new(ErrorCode::internal,
                                         "the engine could not write its answer: " + humanize_json_error(written.error())));
  if (auto refused = check_keepable(*written, "mark")) return refuse(std::move(*refused));
  session.append_mark(std::move(read->mark));
  return core::JsonValue(core::JsonObject{});
}

void serve_progress(const HostSession& session, std::string_view method, const std::optional<core::JsonValue>& params) {
  if (method != "progress" || !params) return;
  auto read = progress_params_from_value(*params);
  if (!read) return;
  if (read->run_id != session.run_id() || session.closed() || session.stop().raised()) return;
  std::string line = session.context()->id + ": " + read->text;
  // A fraction of 0.426 becomes 42.6, is rounded to 43 and ends the line as " (43%)". NaN and
  // infinities leave the percentage out, while the text is still written.
  if (read->fraction && std::isfinite(*read->fraction))
    line += " (" + core::format_number(std::round(*read->fraction * 100.0)) + "%)";
  line += '\n';
  session.lines().write_line(line);
}

}  // namespace zu::runtime
