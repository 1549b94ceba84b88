#include "core/redact/redaction_rules.hpp"

#include <array>
#include <memory>
#include <string_view>

namespace zu::core {

namespace {

// RE2's \s is ASCII only; the rules mean Unicode white space. Both forms are spelled out here: the
// class, and its members for use inside other classes.
#define ZU_SPACE_MEMBERS R"(\t\n\v\f\r\x{85}\p{Z})"
#define ZU_SPACE "[" ZU_SPACE_MEMBERS "]"

struct RuleText {
  std::string_view pattern;
  std::string_view replacement;
  std::array<std::string_view, 5> needs;  // unused places empty
};

constexpr std::array<RuleText, 9> kRules = {{
    // A data URL with a base64 payload keeps its media type.
    {R"re((?i)data:([^)re" ZU_SPACE_MEMBERS R"re(;,"')]+)(?:;[^,)re" ZU_SPACE_MEMBERS R"re(]*)?;base64,[A-Za-z0-9+/_=\\-]+)re",
     R"(data:\1;base64,[redacted])", {"base64,"}},
    // A quoted base64 field keeps its name and quotes.
    {R"re((?i)((?:b64_json|base64|audio_data|image_data)["']?)re" ZU_SPACE "*[:=]" ZU_SPACE R"re(*["'])[^"']+(["']))re",
     R"(\1[redacted]\2)", {"b64_json", "base64", "audio_data", "image_data"}},
    // An authorization value loses its scheme word too.
    {R"re((?i)((?:proxy-)?authorization["']?)re" ZU_SPACE "*[:=]" ZU_SPACE
     R"re(*["']?)(?:(?:bearer|key|basic|token))re" ZU_SPACE R"re(+)?[^)re" ZU_SPACE_MEMBERS R"re(,"'}]+)re",
     R"(\1[redacted])", {"authorization"}},
    // An API-key header value.
    {R"re((?i)((?:xi|x)-api-key["']?)re" ZU_SPACE "*[:=]" ZU_SPACE R"re(*["']?)[^)re" ZU_SPACE_MEMBERS R"re(,"'}]+)re",
     R"(\1[redacted])", {"api-key"}},
    // A quoted key, token, secret, credential or password field.
    {R"re((?i)(["']?[A-Za-z0-9_-]*(?:api[_-]?keys?|tokens?|secrets?|credentials?|passwords?)["']?)re" ZU_SPACE
     "*[:=]" ZU_SPACE R"re(*["'])[^"']+(["']))re",
     R"(\1[redacted]\2)", {"key", "token", "secret", "credential", "password"}},
    // OpenAI secret keys, and OpenRouter's, which add "or-" after the same prefix.
    {R"re(\bsk-(?:or-)?[A-Za-z0-9_-]{8,})re", "[redacted]", {"sk-"}},
    // User information in a URL.
    {R"re((?i)(\bhttps?://)[^)re" ZU_SPACE_MEMBERS R"re(/?#@"'<>]+@)re", R"(\1[redacted]@)", {"://"}},
    // The query of a URL, which may carry a signature.
    {R"re((?i)(\bhttps?://[^)re" ZU_SPACE_MEMBERS R"re(?#"'<>]*)\?[^)re" ZU_SPACE_MEMBERS R"re("'<>]*)re",
     R"(\1?[redacted])", {"://"}},
    // A long base64-like run.
    {R"re([A-Za-z0-9+/_-]{80,}={0,2})re", "[redacted base64]", {}},
}};

#undef ZU_SPACE
#undef ZU_SPACE_MEMBERS

struct CompiledRules {
  std::array<std::unique_ptr<RE2>, kRules.size()> patterns;
  std::array<RedactionRule, kRules.size()> rules;

  CompiledRules() {
    RE2::Options options;
    options.set_log_errors(false);
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      patterns[i] = std::make_unique<RE2>(kRules[i].pattern, options);
      rules[i] = {patterns[i].get(), std::string(kRules[i].replacement), {}};
      for (std::string_view need : kRules[i].needs)
        if (!need.empty()) rules[i].needs.push_back(need);
    }
  }
};

}  // namespace

std::span<const RedactionRule> redaction_rules() {
  static const CompiledRules compiled;
  return compiled.rules;
}

}  // namespace zu::core
