/*
 * Keeps one run's admission state: an open flag, a phase and a count of held guards, all under one
 * mutex. Work raises the count through `admit_work` and lowers it when its guard is destroyed. A
 * cancel, a finish or a drain wait clears the open flag, which is never set again, so from then on
 * the count can only fall. The terminal commit needs admission closed and the count at zero.
 */
#include "runtime/admission/run_admission.hpp"

namespace zu::runtime {

std::string_view run_phase_name(RunPhase phase) {
  switch (phase) {
    case RunPhase::Running: return "running";
    case RunPhase::CancelRequested: return "cancel_requested";
    case RunPhase::RecordError: return "record_error";
    case RunPhase::Finishing: return "finishing";
    case RunPhase::Terminal: return "terminal";
  }
  return "running";
}

namespace {

std::string_view cancel_source_name(CancelSource source) {
  switch (source) {
    case CancelSource::Cli: return "cli";
    case CancelSource::Signal: return "signal";
    case CancelSource::Sdk: return "sdk";
  }
  return "cli";
}

}  // namespace

// The unit already held is given back before the other is taken over, so its count is not lost.
// Self-assignment must be skipped, since `release` would empty the guard it is about to move from.
AdmissionGuard& AdmissionGuard::operator=(AdmissionGuard&& other) noexcept {
  if (this != &other) {
    release();
    admission_ = std::move(other.admission_);
  }
  return *this;
}

AdmissionGuard::~AdmissionGuard() { release(); }

void AdmissionGuard::release() {
  // Moving the pointer out leaves the guard empty, so a repeated release or a moved-from guard
  // does not lower the count twice. The local pointer also keeps the RunAdmission alive until
  // `release_guard` has unlocked its mutex.
  if (auto a = std::move(admission_)) a->release_guard();
}

std::optional<Drained> DrainWait::poll(const PollContext& cx) {
  // Admission closes at the first poll, not when the wait is made.
  if (!closed_) {
    admission_->close_admission();
    closed_ = true;
  }
  // A wake means that some guard was released, not the last one, so the count is read again with a
  // fresh registration. With two guards held, the first release wakes the wait, which finds 1 and
  // parks again; the second lets it find 0 and complete.
  for (;;) {
    // Registered before the count is read, so a release between the two is not missed.
    if (!next_) next_.emplace(admission_->released_.notified());
    if (admission_->admitted_now() == 0) return Drained{};
    if (!next_->poll(cx)) return std::nullopt;
    next_.reset();
  }
}

std::shared_ptr<RunAdmission> RunAdmission::create(StopSignal stop, std::shared_ptr<AdmissionEventLog> events) {
  return std::shared_ptr<RunAdmission>(new RunAdmission(std::move(stop), std::move(events)));
}

std::optional<AdmissionGuard> RunAdmission::admit_work() {
  std::lock_guard lock(lock_);
  // Checked and counted under one lock, so a cancel or finish either sees this unit in the count
  // or has already closed admission to it.
  if (!open_ || phase_ != RunPhase::Running || stop_.raised()) return std::nullopt;
  ++admitted_;
  return AdmissionGuard(shared_from_this());
}

void RunAdmission::release_guard() {
  std::lock_guard lock(lock_);
  --admitted_;
  released_.notify_all();
}

std::uint64_t RunAdmission::admitted_now() const {
  std::lock_guard lock(lock_);
  return admitted_;
}

CancelAnswer RunAdmission::request_cancel(CancelSource source) {
  std::lock_guard lock(lock_);
  switch (phase_) {
    case RunPhase::Running: break;
    case RunPhase::CancelRequested: return CancelAnswer::AlreadyRequested;
    case RunPhase::RecordError: return CancelAnswer::RecordError;
    case RunPhase::Finishing: return CancelAnswer::Finishing;
    case RunPhase::Terminal: return CancelAnswer::AlreadyTerminal;
  }
  // Only the call that finds the phase Running gets this far, so at most one cancel event is
  // appended, whichever sources ask at once.
  open_ = false;
  bool recorded = false;
  if (events_) {
    core::JsonObject fields;
    fields.emplace("source", core::JsonValue(cancel_source_name(source)));
    recorded = events_->append_run_event("cancel_requested", fields).has_value();  // a failure shows as the answer
  }
  cancel_recorded_ = recorded;
  phase_ = recorded ? RunPhase::CancelRequested : RunPhase::RecordError;
  stop_.raise();
  return recorded ? CancelAnswer::Accepted : CancelAnswer::RecordError;
}

core::Result<bool> RunAdmission::finish_run() {
  std::lock_guard lock(lock_);
  // Cleared before the count is checked, so even a failing call stops new work. With one guard
  // held the call fails and the phase stays Running; once that guard is released, a second call
  // moves to Finishing and returns true.
  open_ = false;
  if (admitted_ != 0) return core::fail(core::ErrorClass::Io, "the run cannot finish while admitted work is active");
  switch (phase_) {
    case RunPhase::Running:
      phase_ = RunPhase::Finishing;
      return true;
    case RunPhase::Finishing: return true;
    case RunPhase::CancelRequested:
    case RunPhase::RecordError: return false;
    case RunPhase::Terminal: break;
  }
  return core::fail(core::ErrorClass::Io, "the run already committed its terminal event");
}

void RunAdmission::close_admission() {
  std::lock_guard lock(lock_);
  open_ = false;
}

bool RunAdmission::cancel_recorded() const {
  std::lock_guard lock(lock_);
  return cancel_recorded_;
}

RunPhase RunAdmission::run_phase() const {
  std::lock_guard lock(lock_);
  return phase_;
}

std::optional<core::JsonValue> RunAdmission::terminal_record() const {
  std::lock_guard lock(lock_);
  return terminal_event_;
}

core::Result<void> RunAdmission::commit_terminal_event(std::string_view event, const core::JsonObject& fields) {
  std::lock_guard lock(lock_);
  if (terminal_event_) return core::fail(core::ErrorClass::Io, "the run already committed its terminal event");
  // Holding the lock through the append keeps the count at zero until the record is written.
  // Admission must have been closed beforehand, as this method does not close it for the caller.
  if (admitted_ != 0 || open_)
    return core::fail(core::ErrorClass::Io, "the run cannot commit a terminal event while execution is admitted");
  if (event != "run_finished" && event != "run_cancelled")
    return core::fail(core::ErrorClass::Io, "a terminal record must end the invocation");
  if (!events_) return core::fail(core::ErrorClass::Io, "planning has no run terminal record");
  // A failed append returns here, before the record and phase are set.
  ZU_TRY(record, events_->append_run_event(event, fields));
  terminal_event_ = std::move(record);
  phase_ = RunPhase::Terminal;
  open_ = false;
  return {};
}

}  // namespace zu::runtime
