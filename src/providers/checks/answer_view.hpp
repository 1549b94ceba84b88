#pragma once
// What the answer checks read of a provider's answer: its outputs by port name (a declared media type
// and bytes) and its JSON data. The call layer's answer record lends these to them.

#include <span>
#include <string_view>

#include "core/json/json.hpp"

namespace zu::providers {

struct OutputView {
  std::string_view media_type;
  std::string_view bytes;
};

struct NamedOutput {
  std::string_view port;
  OutputView output;
};

struct AnswerView {
  std::span<const NamedOutput> outputs;
  const core::JsonValue* data = nullptr;  // null stands for JSON null

  const OutputView* output(std::string_view port) const {
    for (const NamedOutput& o : outputs)
      if (o.port == port) return &o.output;
    return nullptr;
  }
};

}  // namespace zu::providers
