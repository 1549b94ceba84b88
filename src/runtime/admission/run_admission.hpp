#pragma once
// The one object that decides, for one run, whether new work may start, whether the run is being
// cancelled, and when its single terminal event may be written. Every unit of a run's work is admitted
// here and holds an `AdmissionGuard` while it runs; a cancel and the end of the run close admission
// here, and the terminal event is committed under the same lock as admission, so no work starts after
// the run decided to end and no terminal event is written while admitted work still runs.
//
// Lock order: the admission lock, then the event log's own lock (the cancel and terminal appends
// happen under the admission lock), then the stop signal's.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/error/error_record.hpp"
#include "core/json/json.hpp"
#include "runtime/async/notification.hpp"
#include "runtime/async/stop_signal.hpp"

namespace zu::runtime {

// In this order; the names are the words the control owner reports.
enum class RunPhase : std::uint8_t {
  Running = 0,          // the run admits work
  CancelRequested = 1,  // a cancel was accepted and its event appended
  RecordError = 2,      // a cancel was accepted but its event could not be appended (or there is no log)
  Finishing = 3,        // the driver finished scheduling normally; nothing new is admitted
  Terminal = 4,         // the terminal event was committed
};
std::string_view run_phase_name(RunPhase phase);

// Where a cancel came from; the names are how `cancel_requested` records it.
enum class CancelSource : std::uint8_t { Cli = 0, Signal = 1, Sdk = 2 };

enum class CancelAnswer : std::uint8_t {
  Accepted = 0,
  AlreadyRequested = 1,
  Finishing = 2,
  AlreadyTerminal = 3,
  RecordError = 4,  // the run is stopped all the same
};

// The run's event log as admission writes to it: one append of an event kind with its own fields,
// returning the line written.
class AdmissionEventLog {
 public:
  virtual ~AdmissionEventLog() = default;
  virtual core::Result<core::JsonValue> append_run_event(std::string_view event, const core::JsonObject& fields) = 0;
};

class RunAdmission;

// One unit of admitted work; moved into the task whose work it covers, released when destroyed.
class AdmissionGuard {
 public:
  AdmissionGuard(AdmissionGuard&&) noexcept = default;
  AdmissionGuard& operator=(AdmissionGuard&& other) noexcept;
  AdmissionGuard(const AdmissionGuard&) = delete;
  AdmissionGuard& operator=(const AdmissionGuard&) = delete;
  ~AdmissionGuard();

 private:
  friend class RunAdmission;
  explicit AdmissionGuard(std::shared_ptr<RunAdmission> a) : admission_(std::move(a)) {}
  void release();
  std::shared_ptr<RunAdmission> admission_;
};

struct Drained {};

// Closes admission and completes once no guard is held.
class DrainWait : public AsyncWait<DrainWait, Drained> {
 public:
  explicit DrainWait(std::shared_ptr<RunAdmission> a) : admission_(std::move(a)) {}
  std::optional<Drained> poll(const PollContext& cx);

 private:
  std::shared_ptr<RunAdmission> admission_;
  std::optional<NotifiedWait> next_;
  bool closed_ = false;
};

class RunAdmission : public std::enable_shared_from_this<RunAdmission> {
 public:
  // Open, running, nothing admitted. Without an event log (planning) work is admitted alike, but no
  // terminal event can be committed and a cancel is never recorded.
  static std::shared_ptr<RunAdmission> create(StopSignal stop, std::shared_ptr<AdmissionEventLog> events);

  // A guard when admission is open, the phase is running and the stop signal is not raised; else none.
  std::optional<AdmissionGuard> admit_work();

  // Running: closes admission, appends `cancel_requested` with its source, moves to cancel_requested
  // (or record_error when the append failed or there is no log) and raises the stop signal. In any
  // other phase it only answers.
  CancelAnswer request_cancel(CancelSource source);

  // The driver scheduled everything: closes admission in every case, then fails while work is admitted
  // or after the terminal commit; true when the run is finishing, false when it is being cancelled.
  core::Result<bool> finish_run();

  void close_admission();
  DrainWait wait_admission_drained() { return DrainWait(shared_from_this()); }

  bool cancel_recorded() const;
  RunPhase run_phase() const;
  std::optional<core::JsonValue> terminal_record() const;

  // Appends the terminal event (`run_finished` or `run_cancelled`) once admission is closed and no
  // guard is held. A failed append changes nothing, so the commit may be tried again.
  core::Result<void> commit_terminal_event(std::string_view event, const core::JsonObject& fields);

  const StopSignal& stop_signal() const { return stop_; }

 private:
  friend class AdmissionGuard;
  friend class DrainWait;

  RunAdmission(StopSignal stop, std::shared_ptr<AdmissionEventLog> events)
      : stop_(std::move(stop)), events_(std::move(events)) {}
  void release_guard();
  std::uint64_t admitted_now() const;

  StopSignal stop_;
  std::shared_ptr<AdmissionEventLog> events_;
  Notification released_;

  mutable std::mutex lock_;
  std::optional<core::JsonValue> terminal_event_;
  std::uint64_t admitted_ = 0;
  bool open_ = true;
  bool cancel_recorded_ = false;
  RunPhase phase_ = RunPhase::Running;
};

}  // namespace zu::runtime
