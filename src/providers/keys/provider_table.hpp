#pragma once
// The one table of the HTTP providers. Their key slots, the provider variables read from the
// environment and `.env`, the base URLs with their overrides, and every list of variables kept from a
// child's environment are derived from it, so a provider added here reaches all of them at once.

#include <array>
#include <string>
#include <string_view>

namespace zu::providers {

struct BaseUrls {
  std::string nq;
  std::string openai;
  std::string openrouter;
  std::string fal;
  std::string fal_queue;  // the second host of fal; no override
  std::string tripo;      // no override
  std::string elevenlabs;
};

struct ProviderRow {
  std::string_view provider;
  std::string_view key_variable;
  std::string_view base_url_variable;  // "" where the provider takes no override
  std::string_view default_base_url;
  std::string_view display_name;       // as the override's refusal names it
  std::string BaseUrls::*base_url;
};

// In key-slot order: a provider's slot is its row's index. Codex has no row: it holds no key of ours.
inline constexpr std::array<ProviderRow, 6> kProviderTable = {{
    {"nq", "NQ_API_KEY", "NQ_BASE_URL", "https://api.nq.velto.dev/v1", "NQ", &BaseUrls::nq},
    {"openai", "OPENAI_API_KEY", "OPENAI_BASE_URL", "https://api.openai.com/v1", "OpenAI", &BaseUrls::openai},
    {"openrouter", "OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", "https://openrouter.ai/api/v1", "OpenRouter",
     &BaseUrls::openrouter},
    {"fal", "FAL_KEY", "FAL_BASE_URL", "https://fal.run", "fal", &BaseUrls::fal},
    {"tripo", "TRIPO_API_KEY", "", "https://api.tripo3d.ai/v3", "Tripo", &BaseUrls::tripo},
    {"elevenlabs", "ELEVENLABS_API_KEY", "ELEVENLABS_BASE_URL", "https://api.elevenlabs.io/v1", "ElevenLabs",
     &BaseUrls::elevenlabs},
}};

inline constexpr std::string_view kFalQueueBaseUrl = "https://queue.fal.run";

}  // namespace zu::providers
