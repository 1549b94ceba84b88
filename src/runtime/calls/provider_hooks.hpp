#pragma once
// The provider operations the call layer is handed rather than includes: the check of a capability
// request, and the conversion of a stand-in's answer into the answer a real adapter would give.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"

namespace zu::runtime {

// Accepts or refuses a request for a capability, with the refusal's text.
using RequestCheck = std::function<std::expected<void, std::string>(std::string_view capability, const core::JsonValue& request)>;

// One file of a stand-in's answer, decoded.
struct StandInFile {
  std::string name;
  std::string bytes;
  std::optional<std::string> kind;  // a media type, or a bare word; absent when the stand-in gave none
};

// The stand-in's files and data as the answer of the call, or the message that refuses them.
using StandInConversion =
    std::function<std::expected<ProviderAnswer, std::string>(const CallInput& call, std::vector<StandInFile> files,
                                                              core::JsonValue data)>;

}  // namespace zu::runtime
