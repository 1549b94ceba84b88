#include "cli/verbs/run/run_options.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/cli/records.hpp"
#include "cli/verbs/run_names.hpp"
#include "cli/verbs/verb_support.hpp"

namespace zu::cli {

core::Result<StandInSocket> take_stand_in_socket(int fd) {
  const auto refuse = [] {
    return core::fail(core::ErrorClass::Command, "--stand-in - needs the stand-in's socket on standard input");
  };
  // Starting at 3 keeps the copy clear of the standard descriptors, so `run` can afterwards put
  // /dev/null over descriptor 0 without losing the socket.
  core::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return refuse();
  struct stat st;
  if (::fstat(copy.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return refuse();
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(copy.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return refuse();
  // A zero length means no address was reported, so the family says nothing and the socket is
  // accepted. With an address, the family must be AF_UNIX: a TCP socket, with AF_INET, is refused.
  if (length != 0 && address.ss_family != AF_UNIX) return refuse();
  return StandInSocket{std::move(copy)};
}

namespace {

// The `FILE.py#FUNCTION` syntax; "--stand-in takes <file>.py#<function>, or -".
core::Result<std::pair<std::string, std::string>> split_stand_in_function(std::string_view value) {
  const auto refuse = [] { return core::fail(core::ErrorClass::Command, "--stand-in takes <file>.py#<function>, or -"); };
  // Splits at the first "#". "a#b.py#f" gives the function "b.py#f", which the character check
  // below refuses for its ".".
  const auto hash = value.find('#');
  if (hash == std::string_view::npos) return refuse();
  const std::string_view file = value.substr(0, hash), function = value.substr(hash + 1);
  const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (function.empty() || !(ascii_letter(function[0]) || function[0] == '_')) return refuse();
  if (!std::all_of(function.begin(), function.end(), [&](char c) { return ascii_letter(c) || digit(c) || c == '_'; }))
    return refuse();
  // Four characters are the least that leave a name before ".py", and they make the index below
  // valid. ".py" fails on size; "dir/.py" is long enough but has "/" before the suffix and fails
  // there; "a.py" passes.
  if (file.size() < 4 || !file.ends_with(".py")) return refuse();
  const char before = file[file.size() - 4];
  if (before == '/' || before == '\\') return refuse();
  return std::pair{std::string(file), std::string(function)};
}

}  // namespace

core::Result<CheckedRunOptions> check_run_options(const RunArgs& args, int stdin_fd) {
  if (args.name) ZU_TRY_VOID(validate_run_name(*args.name));
  if (args.resume) ZU_TRY_VOID(validate_run_name(*args.resume));
  CheckedRunOptions checked;
  ZU_TRY(cwd, working_directory());
  checked.working_directory = std::move(cwd);
  ZU_TRY_VOID(check_verb_conflicts(args));
  if (args.stand_in) {
    if (*args.stand_in == "-") {
      ZU_TRY(socket, take_stand_in_socket(stdin_fd));
      checked.stand_in = std::move(socket);
    } else {
      ZU_TRY(parts, split_stand_in_function(*args.stand_in));
      // Joining with an absolute path replaces the left side, so an absolute script path is used
      // as it stands.
      StandInFunction function{parts.first, checked.working_directory / parts.first, parts.second};
      struct stat st;
      // stat follows symbolic links, so a link to a regular file passes, while a directory or a
      // missing file is refused.
      if (::stat(function.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return core::fail(core::ErrorClass::Command, fmt::format("no stand-in file {}", function.file));
      checked.stand_in = std::move(function);
    }
  }
  ZU_TRY(amounts, OptionAmounts::read(args));
  checked.amounts = std::move(amounts);
  for (const auto& value : args.deliver) {
    ZU_TRY(request, parse_delivery_request(value));
    checked.deliveries.push_back(std::move(request));
  }
  return checked;
}

core::Result<void> check_delivery_names(const std::vector<DeliveryRequest>& requests,
                                        const std::vector<std::string>& declared) {
  // Tested before the declared names, so a workflow without outputs is fine as long as nothing is
  // to be delivered.
  if (requests.empty()) return {};
  if (declared.empty())
    return core::fail(core::ErrorClass::Command,
                      fmt::format("--deliver {}: the workflow declares no outputs", requests.front().value));
  // The sorted copy serves the binary search and also lists the names in a fixed order in the
  // message.
  std::vector<std::string> sorted = declared;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& request : requests) {
    if (!std::binary_search(sorted.begin(), sorted.end(), request.output))
      return core::fail(core::ErrorClass::Command,
                        fmt::format("--deliver {}: name one of {}", request.value, fmt::join(sorted, ", ")));
  }
  return {};
}

}  // namespace zu::cli
