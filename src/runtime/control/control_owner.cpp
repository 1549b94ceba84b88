/*
 * Publishes a live run to local clients and answers their inspect and cancel requests until the
 * run ends. start_control_owner builds an identity from the resolved folder, a nonce and a token,
 * binds the socket, writes the owner file and hands the socket to the listener thread. That thread
 * passes the bytes of a request to handle_control_request, which checks them against the identity
 * and asks the shared RunAdmission. ControlOwner::stop ends and joins the thread before it removes
 * the socket file. save_control_receipt ties the terminal event to the same identity.
 */
#include "runtime/control/control_owner.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/control/control_listener.hpp"

namespace zu::runtime {

namespace fs = std::filesystem;

namespace {

// There is no default case, so a compiler warning can point at an enumerator added later; the last
// return covers a value outside the enumeration.
std::string_view cancel_outcome(CancelAnswer answer) {
  switch (answer) {
    case CancelAnswer::Accepted: return "accepted";
    case CancelAnswer::AlreadyRequested: return "already_requested";
    case CancelAnswer::Finishing: return "finishing";
    case CancelAnswer::AlreadyTerminal: return "already_terminal";
    case CancelAnswer::RecordError: return "error";
  }
  return "error";
}

// The code of the first failing check, in the fixed order, or none.
std::optional<std::string_view> refusal(const Request& request, const Owner& owner) {
  if (request.version != 1) return "unsupported_version";
  // One code covers all four values, so the reply does not tell the client which of them was
  // wrong.
  if (request.folder_digest != owner.folder_digest || request.plan != owner.plan ||
      request.owner_nonce != owner.owner_nonce || request.token != owner.token)
    return "unauthorized";
  if (request.invocation_id != owner.invocation_id) return "invocation_mismatch";
  // Reached only with the right token and invocation; an unknown operation or source is reported
  // like an unknown version.
  if ((request.operation != "inspect" && request.operation != "cancel") ||
      (request.source != "cli" && request.source != "sdk"))
    return "unsupported_version";
  return std::nullopt;
}

bool remove_if_private_socket(const fs::path& path) {
  if (check_private_socket(path) != SocketCheck::Private) return false;
  return ::unlink(path.c_str()) == 0;
}

// The reply line to one request's bytes, or none for bytes that are not a `Request` (the owner thread's
// work; the thread reads the bytes and writes the line).
std::optional<std::string> handle_control_request(std::string_view bytes, const Owner& owner,
                                                  RunAdmission& admission) {
  auto request = read_request_record(bytes);
  if (!request) return std::nullopt;
  // The identity comes from the owner, not from the request, and the token is left out. A refused
  // request keeps the phase and status set here, since the admission is not asked for it.
  Reply reply{1, owner.folder_digest, owner.plan, owner.invocation_id, owner.owner_nonce, "inspected", "not_accepted",
              "running", std::nullopt};
  if (auto code = refusal(*request, owner)) {
    reply.outcome = "error";
    reply.code = std::string(*code);
  } else {
    if (request->operation == "cancel") {
      // refusal has let through only cli and sdk, so whatever is not sdk is cli here.
      CancelAnswer answer = admission.request_cancel(request->source == "sdk" ? CancelSource::Sdk : CancelSource::Cli);
      reply.outcome = cancel_outcome(answer);
      if (answer == CancelAnswer::RecordError) reply.code = "record_error";
    }
    // Read after the cancel, so the reply to a cancel shows the state it left behind.
    RunPhase phase = admission.run_phase();
    reply.phase = run_phase_name(phase);
    reply.request_status = admission.cancel_recorded() ? "accepted" : "not_accepted";
    if (phase == RunPhase::RecordError) reply.request_status = "unknown";
  }
  return write_reply_record(reply);
}

}  // namespace

ControlOwner::ControlOwner(fs::path directory, Owner owner, std::shared_ptr<std::atomic<bool>> stop,
                           core::UniqueFd wake, std::shared_ptr<RunAdmission> admission, core::NamedThread thread)
    : directory_(std::move(directory)),
      owner_(std::move(owner)),
      stop_(std::move(stop)),
      wake_(std::move(wake)),
      admission_(std::move(admission)),
      thread_(std::move(thread)) {}

// The stop has to run while the members are still alive, as it uses the flag, the pipe and the
// thread.
ControlOwner::~ControlOwner() { stop(); }

void ControlOwner::stop() {
  if (stopped_) return;
  stopped_ = true;
  stop_->store(true, std::memory_order_release);
  // Closing the writing end makes the reading end report a hang-up, which wakes the poll; with the
  // flag alone the loop could sleep up to 10 milliseconds more.
  wake_.reset();
  if (thread_.joinable()) thread_.join();
  // The directory is looked at again: it is removed from nothing that is no longer private.
  auto base = directory_.parent_path().parent_path();
  auto directory = open_control_directory(false, base);
  if (!directory) return;
  remove_if_private_socket(*directory / owner_.socket);
}

void stop_control_owner(ControlOwner& owner) { owner.stop(); }

std::expected<std::unique_ptr<ControlOwner>, ControlCode> start_control_owner(
    const fs::path& run_folder, std::string_view plan, std::string_view invocation_id,
    std::shared_ptr<RunAdmission> admission, const fs::path& base) {
  // The resolved path is what gets hashed, so two spellings of one folder give one digest.
  // realpath allocates the buffer itself, hence the free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(run_folder.c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(ControlCode::Unavailable);
  auto directory = open_control_directory(true, base);
  if (!directory) return std::unexpected(directory.error());
  auto nonce = random_hex_id();
  if (!nonce) return std::unexpected(nonce.error());
  Owner owner;
  owner.version = 1;
  owner.canonical_folder = real.get();
  owner.folder_digest = core::sha256_hex(owner.canonical_folder);
  owner.plan = plan;
  owner.invocation_id = invocation_id;
  owner.owner_nonce = *nonce;
  // The name follows the nonce, so a socket file left by an earlier run does not block the bind.
  owner.socket = "s-" + *nonce;
  auto token = random_hex_id();
  if (!token) return std::unexpected(token.error());
  owner.token = *token;

  int wake[2];
  // Close-on-exec matters here: a child process holding the writing end would keep the pipe open
  // and hide the close from the listener.
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(ControlCode::Unavailable);
  core::UniqueFd wake_read(wake[0]), wake_write(wake[1]);

  fs::path socket_path = *directory / owner.socket;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the zeroed address supplies: with the
  // 108 bytes Linux has here, 107 fit and 108 are refused.
  if (socket_path.native().size() >= sizeof address.sun_path) return std::unexpected(ControlCode::Unavailable);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(ControlCode::Unavailable);
  // Listening starts before the owner file is written, so a client that finds the file can already
  // connect; the kernel queues it until the thread accepts.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0)
    return std::unexpected(ControlCode::Unavailable);
  if (::chmod(socket_path.c_str(), 0600) != 0) return std::unexpected(ControlCode::Unavailable);
  if (auto written = write_owner_file(owner_file_name(*directory, owner.folder_digest), owner); !written) {
    ::unlink(socket_path.c_str());
    return std::unexpected(written.error());
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  ControlListener record;
  record.listener_stop = stop;
  record.socket = std::move(listener);
  record.wake = std::move(wake_read);
  record.request_limit = kControlRecordLimit;
  // The callback runs on the control thread, so it holds its own copy of the owner and a share of
  // the admission; the original owner is moved into the handle below.
  record.answer = [owner, admission](std::string_view bytes) {
    return handle_control_request(bytes, owner, *admission);
  };
  auto thread = start_control_listener(std::move(record));
  if (!thread) return std::unexpected(ControlCode::Unavailable);
  return std::make_unique<ControlOwner>(*directory, std::move(owner), std::move(stop), std::move(wake_write),
                                        std::move(admission), std::move(*thread));
}

std::expected<void, ControlCode> save_control_receipt(const ControlOwner& control, const core::JsonValue& terminal) {
  const Owner& owner = control.owner();
  const auto* invocation = terminal.find("invocation_id");
  const auto* plan = terminal.find("plan");
  const auto* event = terminal.find("event");
  bool ours = terminal.is_object() && invocation && invocation->is_text() && invocation->as_text() == owner.invocation_id &&
              plan && plan->is_text() && plan->as_text() == owner.plan && event && event->is_text() &&
              (event->as_text() == "run_finished" || event->as_text() == "run_cancelled");
  if (!ours) return std::unexpected(ControlCode::RecordError);
  // The status says whether a cancel was recorded, not how the run ended, so accepted can stand
  // beside a run_finished event.
  Receipt receipt{1,
                  owner.folder_digest,
                  owner.plan,
                  owner.invocation_id,
                  owner.owner_nonce,
                  core::digest_value(terminal),
                  control.admission().cancel_recorded() ? "accepted" : "not_accepted"};
  // The base is two levels above the control directory: /b/x/y gives /b.
  auto directory = open_control_directory(false, control.directory().parent_path().parent_path());
  if (!directory) return std::unexpected(directory.error());
  return write_receipt_file(receipt_file_name(*directory, owner), receipt);
}

}  // namespace zu::runtime
