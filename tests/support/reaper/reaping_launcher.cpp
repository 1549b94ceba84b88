// Runs a test binary as a child of a child subreaper: whatever the test leaves running (a host, its
// grandchildren, an orphan of a crashed test) ends up here, is killed with its group and reaped, and
// fails the run. Zombies that are already dead are reaped without complaint.
//
//   zu_reaping_launcher <test binary> [arguments...]

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::vector<pid_t> current_children() {
  std::vector<pid_t> out;
  std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return '?';
  return line[paren + 2];
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

void reap_finished() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zu_reaping_launcher PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  // As the first process of a PID namespace (tests/support/reaper/private_tmp) this launcher ignores every
  // signal left at its default action, abort()'s too: a failure of its own, such as a sanitizer's report,
  // would spin for ever instead of ending the case.
  struct sigaction on_abort {};
  on_abort.sa_handler = [](int) { ::_exit(128 + SIGABRT); };
  ::sigaction(SIGABRT, &on_abort, nullptr);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("zu_reaping_launcher: PR_SET_CHILD_SUBREAPER");
    return 2;
  }
  pid_t test = -1;
  if (int e = ::posix_spawn(&test, argv[1], nullptr, nullptr, argv + 1, environ); e != 0) {
    std::fprintf(stderr, "zu_reaping_launcher: cannot start %s: %s\n", argv[1], std::strerror(e));
    return 2;
  }
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(-1, &status, 0);
    if (got == test) break;
    if (got < 0 && errno != EINTR) {
      std::perror("zu_reaping_launcher: waitpid");
      return 2;
    }
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  // Everything still here outlived the test. Kill it, reap it, and repeat for what it left in turn.
  std::set<pid_t> leaked;
  std::ostringstream report;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    reap_finished();
    std::vector<pid_t> left = current_children();
    if (left.empty()) break;
    for (pid_t pid : left) {
      if (state_of(pid) == 'Z') continue;
      if (leaked.insert(pid).second) report << "  " << pid << ": " << command_of(pid) << "\n";
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!leaked.empty()) {
    std::fprintf(stderr, "zu_reaping_launcher: %zu process(es) outlived the test and were killed:\n%s", leaked.size(),
                 report.str().c_str());
    return code != 0 ? code : 1;
  }
  return code;
}
