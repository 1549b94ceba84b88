#pragma once
// The current user's numeric id, learnt once per process from "/usr/bin/id -u", against which the
// per-user control directory and the owners of control files and peers are checked. Every failure is
// the text "unavailable", kept for the process too.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zu::runtime {

// What running "/usr/bin/id -u" gave: none when it could not be run or waited for.
struct IdOutput {
  bool exited_zero = false;
  std::string stdout_text;
};
using IdRunner = std::function<std::optional<IdOutput>()>;

// The id in what the program printed: Unicode white space trimmed, one "+" allowed, then digits only.
std::expected<std::uint32_t, std::string> parse_user_id(const std::optional<IdOutput>& output);

// A once cell: the first call runs the runner, every later one returns what it gave.
class UserIdCell {
 public:
  std::expected<std::uint32_t, std::string> get(const IdRunner& runner);

 private:
  std::once_flag once_;
  std::expected<std::uint32_t, std::string> value_ = std::unexpected(std::string("unavailable"));
};

std::expected<std::uint32_t, std::string> current_user_id();

}  // namespace zu::runtime
