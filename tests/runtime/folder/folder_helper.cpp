// The run folder tests' helper process. It reports on standard output, one line per event.
//   hold-and-spawn <folder>: locks the run folder, starts `sleep 300` through the program's spawn,
//     says "child <pid>", and holds the lock until its standard input closes.
//   race <root> <folder> <base> <count>: waits for a line on standard input, then records the folder
//     in the root's run index and makes a dated folder under <base>/wf, <count> times, saying each
//     "dated <path>" (or "error <text>"), then "done".

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "core/util/spawn.hpp"
#include "runtime/folder/run_folder.hpp"
#include "runtime/folder/run_index.hpp"

using namespace zu;
using namespace zu::runtime;

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

void hold() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "hold-and-spawn" && argc == 3) {
    auto lock = lock_run_folder(argv[2], argv[2]);
    if (!lock) {
      say("error " + lock.error().message);
      return 1;
    }
    core::SpawnRequest request;
    request.argv = {"sleep", "300"};
    request.stdin_mode = core::StdioMode::Null;
    request.stdout_mode = core::StdioMode::Null;
    request.register_group = false;
    auto child = core::spawn_process(request);
    if (!child) {
      say("error " + child.error().message);
      return 1;
    }
    say("child " + std::to_string(child->pid));
    hold();
    return 0;
  }
  if (command == "race" && argc == 6) {
    std::string go;
    std::getline(std::cin, go);
    const int count = std::stoi(argv[5]);
    for (int i = 0; i < count; ++i) {
      if (auto recorded = record_run_in_index(argv[2], argv[3]); !recorded) say("error " + recorded.error().text());
      auto dated = make_dated_run_folder(argv[4], "wf", "2025-03-14");
      say(dated ? "dated " + dated->string() : "error " + dated.error().message());
    }
    say("done");
    return 0;
  }
  std::fprintf(stderr, "usage: folder_helper hold-and-spawn <folder> | race <root> <folder> <base> <count>\n");
  return 2;
}
