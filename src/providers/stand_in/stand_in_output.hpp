#pragma once
// A stand-in's answer checked against the capability's contract and made the same ProviderAnswer a
// real adapter would return, so nothing after the call can tell the two apart; and the check of the
// request a stand-in is asked.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "runtime/calls/adapter_registry.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"
#include "runtime/calls/provider_hooks.hpp"

namespace zu::providers {

// For a capability of the table, its request check; any request of another capability passes.
std::expected<void, std::string> check_stand_in_request(std::string_view capability, const core::JsonValue& request);

// The answer, or the first refusal. Files must be exactly the declared outputs, of the declared kind
// (a mesh's glTF or FBX settled by its bytes); the data must have the capability's shape (a mesh's and
// a clip's facts are taken from their files); then the answer passes the output check of the route's
// adapter in the registry, or the generic check by capability when none serves it. Names and kinds the
// stand-in chose appear as they are only when they are short plain tokens, else quoted and cut; every
// message is redacted with the registry's Redactor.
std::expected<runtime::ProviderAnswer, std::string> stand_in_output(const runtime::AdapterRegistry& registry,
                                                                    const runtime::CallInput& call,
                                                                    std::vector<runtime::StandInFile> files,
                                                                    core::JsonValue data);

}  // namespace zu::providers
