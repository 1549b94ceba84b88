#include "providers/keys/base_urls.hpp"

#include <array>

namespace zu::providers {

BaseUrls default_base_urls() {
  return BaseUrls{
      .nq = "https://api.nq.velto.dev/v1",
      .openai = "https://api.openai.com/v1",
      .openrouter = "https://openrouter.ai/api/v1",
      .fal = "https://fal.run",
      .fal_queue = "https://queue.fal.run",
      .tripo = "https://api.tripo3d.ai/v3",
      .elevenlabs = "https://api.elevenlabs.io/v1",
  };
}

std::expected<BaseUrls, std::string> provider_base_urls(const ProviderKeys& keys, const KeyTable& table,
                                                        const BaseUrlCheck& check_base_url) {
  BaseUrls urls = default_base_urls();
  struct Override {
    std::string_view variable;
    std::string_view display_name;
    std::string BaseUrls::*target;
  };
  const std::array<Override, 5> overrides = {{
      {"NQ_BASE_URL", "NQ", &BaseUrls::nq},
      {"OPENAI_BASE_URL", "OpenAI", &BaseUrls::openai},
      {"OPENROUTER_BASE_URL", "OpenRouter", &BaseUrls::openrouter},
      {"FAL_BASE_URL", "fal", &BaseUrls::fal},
      {"ELEVENLABS_BASE_URL", "ElevenLabs", &BaseUrls::elevenlabs},
  }};
  const std::vector<core::SharedText> secrets = table.values();
  for (const Override& o : overrides) {
    const ProviderVariable* variable = keys.find(o.variable);
    if (variable == nullptr) continue;
    for (const core::SharedText& secret : secrets)
      if (!secret->empty() && variable->value.find(*secret) != std::string::npos)
        return std::unexpected(std::string(o.variable) + " holds a credential");
    auto checked = check_base_url(o.display_name, variable->value);
    if (!checked) return std::unexpected(std::string(o.variable) + ": " + checked.error());
    urls.*o.target = std::move(*checked);
  }
  return urls;
}

}  // namespace zu::providers
