#pragma once
// What SIGINT and SIGTERM do to the process. While a run is armed the run's own signal task turns the
// first signal into a cancel and only a second SIGINT forces the exit; at any other time a signal kills
// the registered child process groups and ends the process with status 130 at once.

namespace zu::cli {

// Set by the entry when the verb is `run`, before the verb starts; never cleared.
void select_run_verb();
bool run_verb_selected();

// The run driver arms the process right before it drives the plan; only takes effect when the verb is
// `run`. Returns whether the run is now armed.
bool arm_run();
// The first step of closing a run's engine: from then on any signal exits at once.
void disarm_run();
bool run_armed();
bool first_interrupt_seen();

// Starts the signal thread "zezuv-ud-signals" and returns once its listeners are registered (or it has
// given up, silently). Only the first call in a process starts a thread.
void start_signal_thread();

// Kills every registered child process group and ends the process with status 130.
[[noreturn]] void force_exit();

}  // namespace zu::cli
