// A live run with a real control owner that waits to be killed.
//
//   control_owner_helper BASE RUN_FOLDER none|cancel|terminal
//
// Appends run_started, starts the owner, then records a cancel or the terminal event (no receipt) when
// asked, prints "ready" and sleeps until killed.

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/admission/admission_event_log.hpp"
#include "runtime/control/control_owner.hpp"
#include "runtime/events/event_log.hpp"
#include "runtime/events/invocation_id.hpp"

int main(int argc, char** argv) {
  using namespace zu::runtime;
  if (argc != 4) {
    std::fprintf(stderr, "usage: control_owner_helper BASE RUN_FOLDER none|cancel|terminal\n");
    return 2;
  }
  std::string plan(64, 'a');
  std::filesystem::path folder = argv[2];
  auto log = open_event_log(folder / "events.jsonl", new_invocation_id(), plan);
  if (!log || !(*log)->append(RunEventKind::run_started, {})) return 3;
  auto admission = RunAdmission::create(StopSignal(), admission_event_log(*log));
  auto owner = start_control_owner(folder, plan, (*log)->invocation_id(), admission, argv[1]);
  if (!owner) return 4;
  if (std::strcmp(argv[3], "cancel") == 0 && admission->request_cancel(CancelSource::Cli) != CancelAnswer::Accepted)
    return 5;
  if (std::strcmp(argv[3], "terminal") == 0) admission->close_admission();
  if (std::strcmp(argv[3], "terminal") == 0 && !admission->commit_terminal_event("run_finished", {{"ok", true}}))
    return 6;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
