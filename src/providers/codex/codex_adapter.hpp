#pragma once
// The Codex image adapter of `image.generate` and `image.edit` under the provider "codex": the route
// and request checks, the input pictures, the prompt, the run-wide usage-limit latch, and one Codex
// thread with one turn per call on the run's shared session. Its calls are billed by the user's plan.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "providers/codex/codex_session.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/registry/provider_setup.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

struct CodexImageRequest {
  std::vector<std::pair<std::string, core::JsonValue>> inputs;  // "image", then "references[<i>]"
  std::string prompt;                                           // as given
  std::string background;                                       // "auto", "opaque" or "transparent"
};

struct CodexInputPicture {
  std::filesystem::path path;
  std::string extension;  // "png", "jpg" or "webp"
};

std::expected<CodexImageRequest, std::string> check_codex_request(const core::JsonValue& request);
std::expected<CodexInputPicture, std::string> codex_input_picture(const runtime::CallInput& call, const core::JsonValue& input,
                                                                  std::string_view name);
std::string codex_prompt(const CodexImageRequest& request, const std::vector<std::filesystem::path>& pictures);
// Nothing when calls may start at `now` (unix seconds); a passed reset time clears the latch.
std::expected<void, std::string> codex_usage_limit_latch(CodexRuntime& runtime, std::int64_t now);
// Why a finished turn brought no picture.
std::string codex_turn_failure(const core::JsonValue& turn);

class CodexImageAdapter final : public runtime::CallAdapter {
 public:
  explicit CodexImageAdapter(std::shared_ptr<CodexRuntime> runtime) : runtime_(std::move(runtime)) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;
  bool billed_by_plan() const override { return true; }
  const std::shared_ptr<CodexRuntime>& runtime() const { return runtime_; }

 private:
  std::shared_ptr<CodexRuntime> runtime_;
};

// One adapter under both capabilities, its runtime on the registry's closers.
void register_codex_adapter(ProviderRegistry& registry, CodexSetting setting, CodexLimits limits = {},
                            UnixClock clock = unix_seconds_now, core::ChildGroupRegistry* children = nullptr);

// The registry's Codex registration, over the setup's Codex setting.
void register_codex(ProviderRegistry& registry, const ProviderSetup& setup);

}  // namespace zu::providers
