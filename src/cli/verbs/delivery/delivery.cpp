#include "cli/verbs/delivery/delivery.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "cli/print/print.hpp"
#include "core/json/json.hpp"
#include "core/text/lossy_utf8.hpp"
#include "core/util/open_retrying.hpp"
#include "core/util/path_eq.hpp"
#include "core/util/path_normalization.hpp"
#include "runtime/protocol/verb_rows.hpp"
#include "runtime/store/atomic_file.hpp"

namespace zu::cli {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

using core::open_retrying;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The SHA-256 of a regular file's bytes; none for anything else. Opened without blocking, so a FIFO at
// the destination is told apart by its type instead of hanging the verb.
std::optional<std::string> regular_file_digest(const fs::path& path, std::uint64_t expected_size) {
  Fd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) != expected_size) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return core::sha256_hex(bytes);
}

std::string random_suffix() {
  std::array<unsigned char, 4> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes.size()) {
    // Without entropy the suffix still differs between attempts; O_EXCL keeps it safe either way.
    static std::uint32_t counter = 0;
    const std::uint32_t v = static_cast<std::uint32_t>(::getpid()) * 2654435761u + ++counter;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Copies the stored file into a new temporary file beside the destination, which the atomic file writer
// flushes, renames over the destination and flushes the folder of. The temporary file is created
// exclusively and never followed, so nothing planted under its name is written through.
std::error_code copy_into_place(const fs::path& source, const fs::path& destination) {
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return ec;
  const std::string last = destination.has_filename() ? core::lossy_utf8(destination.filename().native()) : "delivered";
  Fd in(open_retrying(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return last_error();
  std::optional<runtime::TempFile> out;
  for (int attempt = 0; attempt < 64 && !out; ++attempt) {
    auto made = runtime::create_temp_file_at(parent / fmt::format(".{}.{}.{}.part", last, ::getpid(), random_suffix()));
    if (made) {
      out.emplace(std::move(*made));
    } else if (made.error() != std::errc::file_exists) {
      return made.error();
    }
  }
  if (!out) return std::make_error_code(std::errc::file_exists);
  // A failure before the rename drops the temporary file, which deletes its path.
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    if (auto failure = out->write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return failure;
  }
  return runtime::persist(std::move(*out), destination, false);
}

struct FoundFile {
  const core::FileRef* file;
  std::optional<std::string> entry_key;
};

void walk(const core::Value& value, std::optional<std::string> entry_key, std::vector<FoundFile>& out) {
  if (value.is_file()) {
    out.push_back({&value.as_file(), std::move(entry_key)});
  } else if (value.is_list()) {
    for (const auto& item : value.as_list()) walk(item, std::nullopt, out);
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.as_object()) walk(member, std::nullopt, out);
  } else if (value.is_collection()) {
    for (const auto& entry : value.as_collection().entries)
      walk(entry.value, entry.key.empty() ? std::nullopt : std::optional<std::string>(entry.key), out);
  }
}

// Files the value is known to hold: the files themselves, and each pending entry of a collection, which
// the run fills with one instance's result.
std::size_t planned_file_count(const core::Value& value) {
  if (value.is_file()) return 1;
  std::size_t count = 0;
  if (value.is_list()) {
    for (const auto& item : value.as_list()) count += planned_file_count(item);
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.as_object()) count += planned_file_count(member);
  } else if (value.is_collection()) {
    for (const auto& entry : value.as_collection().entries)
      count += entry.value.is_pending() ? 1 : planned_file_count(entry.value);
  }
  return count;
}

std::string key_refusal(const DeliveryRequest& request) {
  return fmt::format("--deliver {}: name each element with {{key}}", request.value);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// Phase 2: copies every file item, printing "delivered" and "missing" rows through `emit`; true when
// every item was delivered. The first failure ends it; earlier files stay in place and whole.
core::Result<bool> copy_deliveries(const std::vector<DeliveryItem>& items, const runtime::Store& store,
                                   const fs::path& working_directory,
                                   const std::function<void(std::string_view)>& emit) {
  bool all = true;
  for (const auto& item : items) {
    if (const auto* missing = std::get_if<DeliveryMissing>(&item)) {
      emit(format_label_row("missing", fmt::format("{}: the run did not produce it", missing->output)));
      all = false;
      continue;
    }
    const auto& file = std::get<DeliveryFile>(item);
    const fs::path destination = working_directory / file.destination;
    if (regular_file_digest(destination, file.file.size) == file.file.digest) continue;
    const auto missing_copy = [&] {
      return core::fail(core::ErrorClass::Io,
                        fmt::format("{}: the store's copy of {} is missing or does not match its digest; run again to "
                                    "make it",
                                    file.destination, file.file.name));
    };
    auto stored = runtime::digest_path(store, file.file.digest);
    if (!stored) return std::unexpected(stored.error().record());
    if (!runtime::has_stored_file(store, file.file.digest, file.file.size)) return missing_copy();
    auto verified = runtime::verify_stored_file(store, file.file.digest);
    if (!verified) return std::unexpected(verified.error().record());
    if (!*verified) {
      // Moved aside, the copy no longer counts as stored: the next run makes it again, as the advice says.
      (void)runtime::set_aside_damaged_file(store, file.file.digest);
      return missing_copy();
    }
    if (auto failure = copy_into_place(*stored, destination))
      return std::unexpected(core::io_error_with_path(file.destination, failure));
    emit(format_label_row("delivered", file.destination));
  }
  return all;
}

// Where a destination lands: the folders on its way resolved through their links, its last name as it
// is (the rename replaces what is there rather than following it).
fs::path landing_place(const fs::path& destination) {
  std::error_code ec;
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return fs::weakly_canonical(destination, ec);
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  fs::path resolved = fs::weakly_canonical(parent, ec);
  if (ec) resolved = core::normalize_lexically(parent);
  return resolved / name;
}

// The kept folders with their links resolved, once for every destination judged against them.
std::vector<KeptFolder> resolved_folders(const std::vector<KeptFolder>& kept) {
  std::vector<KeptFolder> resolved;
  resolved.reserve(kept.size());
  for (const KeptFolder& folder : kept) {
    std::error_code ec;
    fs::path path = fs::weakly_canonical(folder.path, ec);
    resolved.push_back({ec ? folder.path : std::move(path), folder.named});
  }
  return resolved;
}

std::optional<std::string> kept_folder_holding(const fs::path& destination, const std::vector<KeptFolder>& resolved) {
  const fs::path landing = landing_place(destination);
  for (const KeptFolder& folder : resolved)
    if (core::path_within(landing, folder.path)) return folder.named;
  return std::nullopt;
}

core::ErrorRecord inside_kept_folder(const DeliveryRequest& request, std::string_view path, std::string_view named) {
  return core::ErrorRecord{fmt::format("--deliver {}: {} is inside {}", request.value, path, named),
                           core::ErrorClass::Command};
}

}  // namespace

core::Result<void> check_delivery_targets(const std::vector<DeliveryRequest>& requests,
                                          const std::vector<KeptFolder>& kept, const fs::path& working_directory) {
  if (kept.empty()) return {};
  const std::vector<KeptFolder> resolved = resolved_folders(kept);
  for (const DeliveryRequest& request : requests) {
    // Every key is made a safe relative path, so a keyed PATH lands inside its folder before the key.
    std::string fixed = request.path;
    if (const auto key = fixed.find("{key}"); key != std::string::npos) {
      const auto slash = fixed.rfind('/', key);
      fixed = slash == std::string::npos ? std::string(".") : fixed.substr(0, slash + 1) + ".";
    }
    if (auto named = kept_folder_holding(working_directory / fixed, resolved))
      return std::unexpected(inside_kept_folder(request, request.path, *named));
  }
  return {};
}

core::Result<DeliveryRequest> parse_delivery_request(std::string_view value) {
  const auto eq = value.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size())
    return core::fail(core::ErrorClass::Command, fmt::format("--deliver {}: write OUTPUT=PATH", value));
  return DeliveryRequest{std::string(value), std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))};
}

core::Result<std::vector<DeliveryItem>> plan_deliveries(const std::vector<DeliveryRequest>& requests,
                                                        const runtime::NamedValues& outputs) {
  std::vector<DeliveryItem> items;
  // Where each request's items begin.
  std::vector<std::size_t> starts;
  for (const auto& request : requests) {
    starts.push_back(items.size());
    const auto it = std::find_if(outputs.begin(), outputs.end(), [&](const auto& o) { return o.first == request.output; });
    if (it == outputs.end()) {
      items.push_back(DeliveryMissing{request.output});
      continue;
    }
    const bool has_key = request.path.find("{key}") != std::string::npos;
    if (it->second.is_file()) {
      if (has_key)
        return core::fail(core::ErrorClass::Command, fmt::format("--deliver {}: {} is one file, so no {{key}}",
                                                                 request.value, request.output));
      items.push_back(DeliveryFile{request.path, it->second.as_file(), starts.size() - 1});
      continue;
    }
    std::vector<FoundFile> found;
    walk(it->second, std::nullopt, found);
    if (found.empty()) {
      items.push_back(DeliveryMissing{request.output});
      continue;
    }
    if (found.size() >= 2 && !has_key) return core::fail(core::ErrorClass::Command, key_refusal(request));
    std::vector<std::string> elements, safe;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const core::FileRef& file = *found[i].file;
      std::optional<std::string_view> key;
      if (file.key && !file.key->empty()) {
        key = *file.key;
      } else if (found[i].entry_key) {
        key = *found[i].entry_key;
      }
      elements.push_back(runtime::deliver_element_name(key, i));
      safe.push_back(runtime::sanitize_relative_path(elements.back()));
    }
    // Keys that are made safe alike ("." and "..") still get a destination each.
    std::vector<std::string> destinations = runtime::distinct_places(
        safe, elements,
        [&](std::size_t, const std::string& sub) { return replace_all(request.path, "{key}", sub); });
    for (std::size_t i = 0; i < found.size(); ++i)
      items.push_back(DeliveryFile{std::move(destinations[i]), *found[i].file, starts.size() - 1});
  }
  // By the destination's lexical form: the request that first delivers there and the file it delivers.
  std::map<std::string, std::pair<std::size_t, std::string>> taken;
  std::size_t owner = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    while (owner + 1 < starts.size() && starts[owner + 1] <= i) ++owner;
    const auto* file = std::get_if<DeliveryFile>(&items[i]);
    if (!file) continue;
    auto [at, fresh] = taken.try_emplace(core::normalize_lexically(fs::path(file->destination)).string(), owner,
                                         file->file.digest);
    // The same bytes twice are one delivery; other bytes would overwrite the first.
    if (!fresh && at->second.second != file->file.digest)
      return core::fail(core::ErrorClass::Command,
                        fmt::format("--deliver {}: {} is also where --deliver {} delivers a file",
                                    requests[owner].value, file->destination, requests[at->second.first].value));
  }
  return items;
}

core::Result<void> check_planned_deliveries(const std::vector<DeliveryRequest>& requests,
                                            const core::ValueObject& planned_outputs) {
  for (const auto& request : requests) {
    if (request.path.find("{key}") != std::string::npos) continue;
    const auto it = planned_outputs.find(request.output);
    if (it != planned_outputs.end() && planned_file_count(it->second) >= 2)
      return core::fail(core::ErrorClass::Command, key_refusal(request));
  }
  return {};
}

core::Result<bool> deliver_outputs(const std::vector<DeliveryRequest>& requests, const runtime::NamedValues& outputs,
                                   const runtime::Store& store, const fs::path& working_directory,
                                   const std::function<void(std::string_view)>& emit,
                                   const std::vector<KeptFolder>& kept) {
  ZU_TRY(items, plan_deliveries(requests, outputs));
  const std::vector<KeptFolder> resolved = resolved_folders(kept);
  for (const auto& item : items) {
    const auto* file = std::get_if<DeliveryFile>(&item);
    if (!file || resolved.empty()) continue;
    if (auto named = kept_folder_holding(working_directory / file->destination, resolved))
      return std::unexpected(inside_kept_folder(requests[file->request], file->destination, *named));
  }
  return copy_deliveries(items, store, working_directory, emit);
}

}  // namespace zu::cli
