#pragma once
// The one reader of a run folder's `plan.json`. Each caller opens the file by its own rules (a resume
// refuses a link, the viewer walks the folder without following one, an observation resolves it inside
// the folder); the reading and its bound are the same for all, so that no verb holds more of a plan
// than a run may write.

#include <cstdint>
#include <expected>
#include <string>

#include "core/util/regular_file.hpp"

namespace zu::runtime {

// The most bytes of a run's plan that any reader takes: the cap of every document the program parses.
inline constexpr std::uint64_t kMaxPlanBytes = core::kMaxDocumentBytes;

// The bytes of an open `plan.json`, or the reason: "not a file", "larger than 16 MiB" (decided by its
// size before anything is read, and by the read itself when the size said less) or the system's words.
std::expected<std::string, std::string> read_plan_bytes(int fd);

}  // namespace zu::runtime
