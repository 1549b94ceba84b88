/*
 * Learns the user's numeric id from a child program's output. current_user_id passes
 * run_id_program to one process-wide UserIdCell; its first call spawns, reads and reaps the child,
 * then parse_user_id turns the text into 32 bits.
 */
#include "runtime/control/user_id.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/json/utf8.hpp"
#include "core/text/unicode_space.hpp"
#include "core/util/read_to_end.hpp"
#include "core/util/spawn.hpp"

namespace zu::runtime {

namespace {

// Runs /usr/bin/id -u (standard input from the null device, its output captured).
std::optional<IdOutput> run_id_program() {
  core::SpawnRequest request;
  request.argv = {"/usr/bin/id", "-u"};
  request.stdin_mode = core::StdioMode::Null;
  request.stdout_mode = core::StdioMode::Pipe;
  request.stderr_mode = core::StdioMode::Pipe;
  auto child = core::spawn_child(request);
  if (!child) return std::nullopt;
  child->stderr_fd.reset();  // ignored: it can only stop writing
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  auto text = core::read_to_end(child->stdout_fd.get());
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(child->pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  // Checked only after the wait, so a failed read still leaves no zombie.
  if (got != child->pid || !text) return std::nullopt;
  return IdOutput{WIFEXITED(status) && WEXITSTATUS(status) == 0, std::move(*text)};
}

}  // namespace

std::expected<std::uint32_t, std::string> parse_user_id(const std::optional<IdOutput>& output) {
  auto unavailable = std::unexpected(std::string("unavailable"));
  if (!output || !output->exited_zero || !core::is_utf8(output->stdout_text)) return unavailable;
  std::string_view digits = core::trim_unicode_space(output->stdout_text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return unavailable;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return unavailable;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked at each digit, so `value` cannot wrap: 4294967295 passes, 4294967296 is refused at
    // its last digit.
    if (value > 0xffffffffull) return unavailable;
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<std::uint32_t, std::string> UserIdCell::get(const IdRunner& runner) {
  // Callers arriving meanwhile wait here; if the runner throws, the next call runs it again.
  std::call_once(once_, [&] { value_ = parse_user_id(runner()); });
  return value_;
}

std::expected<std::uint32_t, std::string> current_user_id() {
  // Never deleted, so it still works during static destruction.
  static UserIdCell* cell = new UserIdCell;
  return cell->get(run_id_program);
}

}  // namespace zu::runtime
