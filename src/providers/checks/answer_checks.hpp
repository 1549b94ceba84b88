#pragma once
// The generic check of an answer's outputs by capability: pictures, background removal, music,
// speech and sound effects, and structured output. Other capabilities pass.

#include <expected>
#include <string>

#include "core/redact/redactor.hpp"
#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"

namespace zu::providers {

std::expected<void, std::string> check_answer_outputs(const runtime::CallInput& call, const runtime::ProviderAnswer& answer,
                                                      const core::Redactor& redactor);

}  // namespace zu::providers
