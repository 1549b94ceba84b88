/*
 * Answers an inspect or cancel request for a folder's run by combining recorded evidence with one
 * live exchange. control_command drives it: it reads the folder's view, checks the target
 * invocation, finds the owner through find_owner, and then sends the request. A waiting cancel
 * continues in wait_for_completion, which shares the same view and result and overwrites their
 * fields as new evidence arrives. Completion is reported on a verified receipt, not on an owner's
 * word. Failures are folded into the ControlResult as code and message, from which the JSON form
 * and the exit class are derived.
 */
#include "runtime/control/control_client.hpp"

#include <thread>

#include "core/json/json.hpp"
#include "core/util/path_eq.hpp"
#include "runtime/control/control_exchange.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

bool is_lower_hex(std::string_view text, std::size_t size) {
  return text.size() == size && core::is_lower_hex(text);
}

// The owner file of the view's folder, checked against the view; the code of the first failing check.
std::expected<Owner, std::string> find_owner(const FolderControlView& view, const fs::path& base) {
  // With false nothing is created by the lookup, so a folder that never had a control directory
  // ends here as "unavailable".
  auto directory = open_control_directory(false, base);
  if (!directory) return std::unexpected(std::string(control_code_name(directory.error())));
  auto owner = read_owner_file(owner_file_name(*directory, view.folder_digest));
  if (!owner) return std::unexpected(std::string(control_code_name(owner.error())));
  // Checked ahead of the identity fields, so a record of another version is reported as such and
  // an inspect can answer "unsupported" instead of an error.
  if (owner->version != 1) return std::unexpected(std::string("unsupported_version"));
  if (owner->folder_digest != view.folder_digest || !core::path_eq(owner->canonical_folder, view.canonical_folder) ||
      owner->plan != view.plan)
    return std::unexpected(std::string("unauthorized"));
  // A view without a target invocation matches no owner and also ends as a mismatch, which
  // control_command turns into plain "unavailable" for an inspect.
  if (!view.fold.target_invocation_id || owner->invocation_id != *view.fold.target_invocation_id)
    return std::unexpected(std::string("invocation_mismatch"));
  // The socket name must be "s-" plus the nonce, and the nonce must be 32 hex characters. The name
  // therefore holds no path separator and stays inside the control directory when it is joined to
  // it later.
  if (!is_lower_hex(owner->invocation_id, 16) || !is_lower_hex(owner->owner_nonce, 32) ||
      !is_lower_hex(owner->token, 32) || owner->socket != "s-" + owner->owner_nonce || !core::is_digest(owner->plan))
    return std::unexpected(std::string("unauthorized"));
  return std::move(*owner);
}

void set_control_error(ControlResult& result, std::string_view code, std::string_view message) {
  result.outcome = "error";
  result.code = std::string(code);
  result.message = std::string(message);
}

// The invocation's receipt matches the owner and the view's terminal event.
bool verify_control_receipt(const Owner& owner, const FolderControlView& view,
                            const fs::path& base = kControlBaseFolder) {
  // The receipt is tied to the terminal event by digest, so without a recorded terminal event
  // there is nothing to compare and the answer is false. A directory or receipt that cannot be
  // read gives false as well.
  if (!view.fold.terminal_record) return false;
  auto directory = open_control_directory(false, base);
  if (!directory) return false;
  auto receipt = read_receipt_file(receipt_file_name(*directory, owner));
  if (!receipt) return false;
  return receipt->version == 1 && receipt->folder_digest == owner.folder_digest && receipt->plan == owner.plan &&
         receipt->invocation_id == owner.invocation_id && receipt->owner_nonce == owner.owner_nonce &&
         receipt->terminal_digest == core::digest_value(*view.fold.terminal_record) &&
         (receipt->request_status == "not_accepted" || receipt->request_status == "accepted");
}

// The request status is raised to "accepted" but never lowered, so a view that does not yet show
// the cancel request leaves an earlier reply's status in place.
void take_view(ControlResult& result, const FolderControlView& view) {
  result.recorded_state = view.fold.recorded_state;
  if (view.fold.cancel_requested) result.request_status = "accepted";
}

// Clamped at zero, so a deadline already passed does not hand a negative duration to the exchange
// or the sleep.
std::chrono::nanoseconds time_left(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  return left > Clock::duration::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                        : std::chrono::nanoseconds::zero();
}

// Watches a cancelled run until its receipt is verified, the owner is gone or the deadline passes.
void wait_for_completion(ControlResult& result, FolderControlView& view, const Owner& owner, Clock::time_point deadline,
                         std::optional<Clock::time_point> last_contact, const fs::path& base) {
  for (;;) {
    // The receipt is checked before the deadline, so a run that finished just as the time ran out
    // still counts as completed, and even an expired deadline gets one full look.
    refresh_control_view(view);
    take_view(result, view);
    if (verify_control_receipt(owner, view, base)) {
      result.outcome = "completed";
      result.cleanup = "complete";
      return;
    }
    if (Clock::now() >= deadline) {
      set_control_error(result, "wait_timeout", control_message("wait_timeout"));
      return;
    }
    // The records are looked at about every 25 ms but the owner is asked at most every 250 ms,
    // roughly one contact in ten rounds. An empty last_contact makes the first round ask at once.
    if (!last_contact || Clock::now() - *last_contact >= 250ms) {
      // Polls with "inspect", so waiting does not send the cancel again.
      auto reply = exchange_control_request(owner, "inspect", "cli", time_left(deadline), base);
      if (reply) {
        result.cleanup = reply->code ? "unknown" : "pending";
        if (!reply->code && reply->request_status == "accepted") result.request_status = "accepted";
      } else if (!reply.error().owner_gone) {
        result.cleanup = "unknown";
      } else {
        result.cleanup = "unknown";
        // The owner may have left its receipt and gone between the check above and this exchange.
        // One more look keeps a finished run from being reported as lost.
        refresh_control_view(view);
        if (view.fold.cancel_requested) result.request_status = "accepted";
        if (verify_control_receipt(owner, view, base)) {
          result.outcome = "completed";
          result.cleanup = "complete";
        } else {
          // With a terminal event the run did end and just the cleanup is unproven; without one
          // the owner vanished in the middle of the run.
          const char* code = view.fold.terminal_record ? "completion_unverified" : "owner_lost";
          set_control_error(result, code, control_message(code));
        }
        return;
      }
      // Taken after the exchange, so the 250 ms count from its end and a slow owner is not asked
      // back to back.
      last_contact = Clock::now();
    }
    // With 10 ms left the sleep is 10 ms, not 25, so the next round meets the deadline without
    // overshooting it by a full pause.
    auto pause = std::min<std::chrono::nanoseconds>(25ms, time_left(deadline));
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

ControlResult new_control_result(std::string_view operation) {
  ControlResult r;
  r.operation = operation;
  // A cancel leaves both fields empty, and serialize_control_result then omits them.
  if (operation == "inspect") {
    r.availability = "unknown";
    r.can_cancel = false;
  }
  return r;
}

ControlResult write_control_result_doc(std::string_view operation, std::string_view code, std::string_view message) {
  ControlResult r = new_control_result(operation);
  set_control_error(r, code, message);
  return r;
}

// "unavailable" and any code not listed get the last text. The views point at string literals, so
// they stay valid after the call.
std::string_view control_message(std::string_view code) {
  if (code == "owner_lost") return "the selected owner was lost before local completion could be verified";
  if (code == "unauthorized") return "private local control ownership, permissions or identity could not be verified";
  if (code == "record_error") return "cancellation could not be durably recorded; cleanup remains unverified";
  if (code == "wait_timeout") return "the wait deadline expired; any accepted cancellation remains in effect";
  if (code == "invocation_mismatch") return "the selected run invocation changed; inspect the exact target again";
  if (code == "unsupported_version") return "compatible local run control is not supported";
  if (code == "completion_unverified") return "the terminal result has no compatible local cleanup receipt";
  if (code == "acknowledgment_unknown") return "the cancellation acknowledgment was lost; acceptance is unknown";
  return "the selected invocation has no verified available control owner";
}

core::JsonValue serialize_control_result(const ControlResult& r) {
  core::JsonObject o;
  o.emplace("kind", "zu-run-control-v1");
  o.emplace("operation", r.operation);
  // The invocation id is written as null when unknown, while the optional fields further down are
  // left out altogether.
  o.emplace("invocation_id", r.invocation_id ? core::JsonValue(*r.invocation_id) : core::JsonValue());
  o.emplace("outcome", r.outcome);
  o.emplace("request_status", r.request_status);
  o.emplace("recorded_state", r.recorded_state);
  o.emplace("cleanup", r.cleanup);
  o.emplace("external_completion", r.external_completion);
  if (r.code) o.emplace("code", *r.code);
  if (r.code && r.message) o.emplace("message", *r.message);
  if (r.availability) o.emplace("availability", *r.availability);
  if (r.can_cancel) o.emplace("can_cancel", *r.can_cancel);
  return o;
}

int control_result_exit_class(const ControlResult& r) {
  if (r.outcome == "error") {
    if (!r.code) return 2;
    const std::string& c = *r.code;
    // These may clear up on a later try and give 1, for example "wait_timeout"; "unauthorized" or
    // "invocation_mismatch" give 2.
    bool transient = c == "owner_lost" || c == "unavailable" || c == "wait_timeout" || c == "completion_unverified" ||
                     c == "acknowledgment_unknown";
    return transient ? 1 : 2;
  }
  // A code beside an outcome other than "error" is a contradictory result and is classed as a
  // refusal.
  if (r.code) return 2;
  if (r.operation == "cancel") {
    const std::string& o = r.outcome;
    bool done = o == "accepted" || o == "finishing" || o == "completed" || o == "already_terminal" ||
                o == "already_requested";
    return done ? 0 : 2;
  }
  if (r.operation == "inspect") return r.outcome == "inspected" ? 0 : 2;
  return 2;
}

ControlResult control_command(const ControlCommand& c) {
  auto read = read_control_view(c.folder);
  if (!read) return write_control_result_doc(c.operation, read.error().code, read.error().message);
  FolderControlView view = std::move(*read);
  ControlResult result = new_control_result(c.operation);
  result.invocation_id = view.fold.target_invocation_id;
  take_view(result, view);
  const bool inspect = c.operation == "inspect";
  // Comparing the optionals makes a view without any target fail too when the caller named an
  // invocation.
  if (c.required_invocation && view.fold.target_invocation_id != c.required_invocation) {
    set_control_error(result, "invocation_mismatch", control_message("invocation_mismatch"));
    return result;
  }
  // Saturated: a time-out near the clock's end must not wrap around into the past.
  const Clock::duration timeout = std::chrono::duration_cast<Clock::duration>(c.timeout);
  // Subtracting from the maximum avoids the overflowing sum. With a maximum of 1000 and a start of
  // 100, a timeout of 950 is at least 900 and gives 1000, while 300 gives 400.
  const Clock::time_point deadline =
      timeout >= Clock::time_point::max() - c.start ? Clock::time_point::max() : c.start + timeout;
  // Stops before anything is sent, so a wait whose time is already used up does not cancel the
  // run.
  if (c.wait && Clock::now() >= deadline) {
    set_control_error(result, "wait_timeout", control_message("wait_timeout"));
    return result;
  }

  auto owner = find_owner(view, c.base);
  if (!owner) {
    const std::string& code = owner.error();
    if (inspect && code == "unsupported_version") {
      result.availability = "unsupported";
      return result;
    }
    // For an inspect, a missing owner is an answer and not an error: the outcome stays "inspected"
    // and the exit class is 0.
    if (inspect && (code == "invocation_mismatch" || code == "unavailable")) {
      result.availability = "unavailable";
      return result;
    }
    // The run has ended and no owner file is left to ask. A plain cancel has nothing to do, but a
    // waiting one was asked for proof of cleanup and cannot get it.
    if (code == "unavailable" && view.fold.terminal_record) {
      if (c.wait)
        set_control_error(result, "completion_unverified", control_message("completion_unverified"));
      else
        result.outcome = "already_terminal";
      return result;
    }
    set_control_error(result, code, control_message(code));
    return result;
  }

  if (verify_control_receipt(*owner, view, c.base)) result.cleanup = "complete";
  // A plain cancel of an ended run returns without contacting the owner. A waiting one without a
  // verified receipt goes on to the exchange, since cleanup may still be under way.
  if (!inspect && view.fold.terminal_record) {
    result.outcome = "already_terminal";
    if (!c.wait) return result;
    if (result.cleanup == "complete") {
      result.outcome = "completed";
      return result;
    }
  }

  // Without waiting, the command's timeout is ignored and the exchange gets one second.
  auto allowed = c.wait ? time_left(deadline) : std::chrono::nanoseconds(std::chrono::seconds(1));
  auto reply = exchange_control_request(*owner, c.operation, c.source, allowed, c.base);
  if (reply) {
    auto contact = Clock::now();
    result.request_status = reply->request_status;
    // An owner that still answers has not proven its cleanup; the receipt check after the refresh
    // may raise this to "complete".
    result.cleanup = "pending";
    if (reply->code) {
      set_control_error(result, *reply->code, control_message(*reply->code));
      return result;
    }
    if (refresh_control_view(view)) result.recorded_state = view.fold.recorded_state;
    if (verify_control_receipt(*owner, view, c.base)) result.cleanup = "complete";
    if (inspect) {
      result.availability = "available";
      // A run in phase "finishing" or "terminal" can no longer be cancelled, whereas one in
      // "cancel_requested" still reports true.
      result.can_cancel = reply->phase == "running" || reply->phase == "cancel_requested";
      return result;
    }
    result.outcome = reply->outcome;
    // Passing the contact time delays the first poll by 250 ms, as the owner has just answered.
    if (c.wait) wait_for_completion(result, view, *owner, deadline, contact, c.base);
    return result;
  }

  const ExchangeFailure& failure = reply.error();
  if (inspect && failure.code == ControlCode::UnsupportedVersion) {
    result.availability = "unsupported";
    return result;
  }
  if (inspect && failure.code == ControlCode::Unavailable) {
    result.availability = "unavailable";
    return result;
  }
  // The exchange failed, so the records are read afresh: they may show that the request took
  // effect although its reply never arrived.
  refresh_control_view(view);
  result.recorded_state = view.fold.recorded_state;
  result.cleanup = "unknown";
  // A recorded request settles the matter. Otherwise a connection that was made leaves it open,
  // and one never made keeps the earlier status, such as "not_accepted".
  if (view.fold.cancel_requested)
    result.request_status = "accepted";
  else if (failure.connected)
    result.request_status = "unknown";
  if (verify_control_receipt(*owner, view, c.base)) {
    result.cleanup = "complete";
    if (c.wait) result.outcome = "completed";
    return result;
  }
  // Waiting makes sense if the request may have arrived or the run is already ending. Otherwise
  // nothing would bring the completion about, and the failure is returned at once. The empty
  // contact time makes the loop ask the owner straight away.
  if (c.wait && (failure.connected || view.fold.cancel_requested || view.fold.terminal_record)) {
    wait_for_completion(result, view, *owner, deadline, std::nullopt, c.base);
    return result;
  }
  std::string_view code = control_code_name(failure.code);
  set_control_error(result, code, control_message(code));
  return result;
}

ControlResult control_inspect(const fs::path& folder, const fs::path& base) {
  ControlCommand c;
  c.folder = folder;
  c.base = base;
  return control_command(c);
}

// The deadline counts from the caller's start, so time spent before this call is taken off the
// timeout.
ControlResult control_cancel(const fs::path& folder, std::optional<std::string> required_invocation, bool wait,
                             std::chrono::nanoseconds timeout, std::string source, Clock::time_point start,
                             const fs::path& base) {
  ControlCommand c;
  c.folder = folder;
  c.required_invocation = std::move(required_invocation);
  c.wait = wait;
  c.timeout = timeout;
  c.source = std::move(source);
  c.operation = "cancel";
  c.start = start;
  c.base = base;
  return control_command(c);
}

}  // namespace zu::runtime
