/*
 * Builds provider answers step by step and reads an output's bytes the same way whether they sit
 * in memory or in a spooled file.
 */
#include "runtime/calls/provider_answer.hpp"

namespace zu::runtime {

std::uint64_t ProviderOutput::size() const {
  if (const std::string* bytes = in_memory()) return bytes->size();
  const auto& spooled = std::get<std::shared_ptr<const SpooledFile>>(content);
  // A null spooled pointer counts as zero bytes, so empty() is true for it and view() gives an
  // empty view.
  return spooled ? spooled->size() : 0;
}

std::expected<BytesView, std::string> ProviderOutput::view() const {
  // The view points into this output's own string, so the output must outlive it unchanged.
  if (const std::string* bytes = in_memory()) return BytesView::borrowed(*bytes);
  const auto& spooled = std::get<std::shared_ptr<const SpooledFile>>(content);
  if (!spooled) return BytesView::borrowed({});
  auto mapped = BytesView::map(*spooled);
  if (!mapped) return std::unexpected("the answer's file cannot be read: " + mapped.error());
  return mapped;
}

ProviderAnswer new_provider_answer(core::JsonValue data, std::optional<core::Usd> cost) {
  ProviderAnswer answer;
  answer.data = std::move(data);
  answer.cost = cost;
  return answer;
}

ProviderAnswer& answer_add_file(ProviderAnswer& answer, std::string_view port, std::string_view media_type,
                                OutputContent content) {
  ProviderOutput output{std::string(media_type), std::move(content)};
  // Assigning through the iterator keeps the port's place: adding `a`, `b`, then `a` again leaves
  // the order `a`, `b`.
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
