// The store tests' helper process: it holds locks, claims names and stores files and records in loops,
// so that tests can race it, kill it and watch what it leaves. It reports on standard output, one line
// per event, and ends when its standard input closes (the holding commands) or when it is killed.

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error_record.hpp"
#include "runtime/store/atomic_file.hpp"

namespace fs = std::filesystem;
using namespace zu::runtime;

namespace {

void say(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)!::write(1, text.data(), text.size());
}

// Blocks until the test closes our standard input.
void hold() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Rewrites the target forever, alternating two contents of different sizes.
int atomic_loop(const fs::path& target) {
  const std::string a(200 * 1024, 'a');
  const std::string b(300 * 1024 + 7, 'b');
  for (std::uint64_t i = 0;; ++i) {
    if (auto e = write_atomic(target, i % 2 ? b : a, false)) {
      say("error " + e.message());
      return 1;
    }
    if (i == 0) say("ready");
  }
}

// As nobody: write into a folder nobody may create in and flush but not list.
int persist_nobody(const fs::path& folder) {
  if (!become_nobody()) return 77;
  auto e = write_atomic(folder / "target", "bytes", false);
  say(e ? "error " + zu::core::io_error_text(e) : "ok");
  return 0;
}

using Command = int (*)(const std::vector<std::string>&);

const std::map<std::string_view, std::pair<std::size_t, Command>>& commands() {
  static const std::map<std::string_view, std::pair<std::size_t, Command>> table = {
      {"atomic-loop", {1, [](const std::vector<std::string>& a) { return atomic_loop(a[0]); }}},
      {"persist-nobody", {1, [](const std::vector<std::string>& a) { return persist_nobody(a[0]); }}},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto it = commands().find(argv[1]);
  if (it == commands().end()) return 2;
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args.size() != it->second.first) return 2;
  (void)hold;
  return it->second.second(args);
}
