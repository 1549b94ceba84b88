#include "runtime/calls/provider_answer.hpp"

namespace zu::runtime {

ProviderAnswer new_provider_answer(core::JsonValue data, std::optional<core::Usd> cost) {
  ProviderAnswer answer;
  answer.data = std::move(data);
  answer.cost = cost;
  return answer;
}

ProviderAnswer& answer_add_file(ProviderAnswer& answer, std::string_view port, std::string_view media_type,
                                std::string bytes) {
  ProviderOutput output{std::string(media_type), std::move(bytes)};
  if (auto it = answer.outputs.find(port); it != answer.outputs.end())
    it.value() = std::move(output);
  else
    answer.outputs.emplace(std::string(port), std::move(output));
  return answer;
}

ProviderAnswer& answer_set_usage(ProviderAnswer& answer, TokenUsage usage) {
  answer.usage = std::move(usage);
  return answer;
}

}  // namespace zu::runtime
