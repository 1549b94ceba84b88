#pragma once
// What an adapter returns for a paid call: its output files by port (media type and bytes, in memory or
// in a spooled file), its JSON data, the cost the provider reported and the token usage of chat-like
// calls. A stand-in's answer becomes the same record, so nothing after the call can tell the two apart.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/json/json.hpp"
#include "core/money/money.hpp"
#include "runtime/calls/spooled_file.hpp"

namespace zu::runtime {

// The bytes of an output: in memory (pictures, audio, small answers), or a spooled download (clips and
// models, which may be hundreds of megabytes).
using OutputContent = std::variant<std::string, std::shared_ptr<const SpooledFile>>;

struct ProviderOutput {
  std::string media_type;
  OutputContent content;

  std::uint64_t size() const;
  bool empty() const { return size() == 0; }
  // The bytes when they are in memory; null for a spooled file.
  const std::string* in_memory() const { return std::get_if<std::string>(&content); }
  // The bytes to read, mapped when spooled; "the answer's file cannot be read: <reason>" otherwise.
  std::expected<BytesView, std::string> view() const;
};

using ProviderOutputs =
    tsl::ordered_map<std::string, ProviderOutput, core::JsonKeyHash, core::JsonKeyEqual,
                     std::allocator<std::pair<std::string, ProviderOutput>>, std::vector<std::pair<std::string, ProviderOutput>>>;

struct TokenUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> cached_input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::string> runtime;      // which runtime answered
  std::optional<std::string> agent_model;  // the model that answered an agent turn
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct ProviderAnswer {
  ProviderOutputs outputs;  // by port, in the order they were added
  core::JsonValue data;     // null when the answer has none
  std::optional<core::Usd> cost;
  std::optional<TokenUsage> usage;

  // The output of a port; null when the answer has none.
  const ProviderOutput* output(std::string_view port) const {
    auto it = outputs.find(port);
    return it == outputs.end() ? nullptr : &it->second;
  }
};

// No outputs and no usage; the data is moved in.
ProviderAnswer new_provider_answer(core::JsonValue data, std::optional<core::Usd> cost);

// Sets the output of a port: the texts are copied, the content moved in. An output already under that
// port is replaced where it stands.
ProviderAnswer& answer_add_file(ProviderAnswer& answer, std::string_view port, std::string_view media_type,
                                OutputContent content);

ProviderAnswer& answer_set_usage(ProviderAnswer& answer, TokenUsage usage);

}  // namespace zu::runtime
