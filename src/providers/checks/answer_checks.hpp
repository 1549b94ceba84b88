#pragma once
// The generic check of an answer's outputs by capability: pictures, background removal, music,
// speech and sound effects, and structured output. Other capabilities pass.

#include <expected>
#include <string>

#include "core/redact/redactor.hpp"
#include "providers/checks/answer_view.hpp"
#include "providers/wire/call_view.hpp"

namespace zu::providers {

std::expected<void, std::string> check_answer_outputs(const CallView& call, const AnswerView& answer,
                                                      const core::Redactor& redactor);

}  // namespace zu::providers
