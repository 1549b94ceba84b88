#pragma once
// The gateway's video adapter of `video.generate`, a long job: the request turned into the gateway's
// video input (JSON, or multipart with a first frame), submitted to `videos`; the job collected and
// its MP4 downloaded; the clip checked against the duration and size asked for.

#include <expected>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "providers/checks/answer_checks.hpp"
#include "providers/nq/nq_client.hpp"
#include "providers/nq/nq_job_states.hpp"
#include "providers/nq/nq_jobs.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

extern const NqJobKind kNqVideoKind;

std::expected<void, std::string> check_nq_video_contract(const runtime::CallInput& call);
// The video input object, members in their order; or the refusal.
std::expected<core::JsonValue, std::string> build_nq_video_input(const runtime::CallInput& call);

// The clip's duration within 0.5 s of the one asked for, then its exact size when asked as WIDTHxHEIGHT.
std::expected<void, std::string> check_nq_clip(const VideoFacts& clip, const core::JsonValue& request);

class NqVideoAdapter final : public runtime::JobAdapter {
 public:
  explicit NqVideoAdapter(NqClient client) : client_(std::move(client)) {}
  boost::asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& call) override;
  boost::asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput& call, const core::JsonValue& handle) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  NqClient client_;
};

}  // namespace zu::providers
