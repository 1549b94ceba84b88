// What a registry entry answers for either kind of adapter: the defaults, and the adapter's own
// answers where it has them.

#include <gtest/gtest.h>

#include "runtime/calls/provider_adapter.hpp"

namespace zu::runtime {
namespace {

// Puts one bare adapter of each kind into a registry entry and asks the entry the same questions
// through the `entry_` functions. PlainCall implements the exchange and nothing else, so its entry
// shows the defaults; PlanJob overrides the answer check, the plan billing and the secrets, so its
// entry must pass those on. No exchange is run.
class PlainCall final : public CallAdapter {
 public:
  boost::asio::awaitable<ExchangeResult> call(const CallInput&) override { co_return ProviderAnswer{}; }
};

class PlanJob final : public JobAdapter {
 public:
  boost::asio::awaitable<SubmitResult> submit(const CallInput&) override { co_return core::JsonValue(); }
  boost::asio::awaitable<CollectResult> collect(const CallInput&, const core::JsonValue&) override {
    co_return ProviderAnswer{};
  }
  // The error text starts with the call's own capability, so the caller must have filled it in.
  // With `mesh.rig` and an empty answer it reads "mesh.rig answer has no model".
  AnswerCheck check_answer(const CallInput& call, const ProviderAnswer& answer) const override {
    if (answer.output("model") == nullptr) return std::unexpected(call.capability + " answer has no model");
    return {};
  }
  bool billed_by_plan() const override { return true; }
  // One secret is the beginning of the other, with the shorter listed first. Replacing them in
  // this order would turn `abcdef` into "[redacted]def" and leave half of the longer secret
  // readable.
  std::vector<core::SharedText> known_secrets() const override { return {core::share_text("abc"), core::share_text("abcdef")}; }
};

TEST(RegistryEntry, DefaultsAndOverridesOfBothKinds) {
  CallInput call;
  call.capability = "mesh.rig";
  const RegistryEntry plain{std::make_shared<PlainCall>()};
  const RegistryEntry job{std::make_shared<PlanJob>()};
  EXPECT_NE(plain.call_adapter(), nullptr);
  EXPECT_EQ(plain.job_adapter(), nullptr);
  EXPECT_NE(job.job_adapter(), nullptr);
  EXPECT_EQ(job.call_adapter(), nullptr);

  EXPECT_TRUE(entry_check_answer(plain, call, ProviderAnswer{}).has_value());
  EXPECT_FALSE(entry_billed_by_plan(plain));
  EXPECT_TRUE(entry_known_secrets(plain).empty());

  EXPECT_EQ(entry_check_answer(job, call, ProviderAnswer{}).error(), "mesh.rig answer has no model");
  EXPECT_TRUE(entry_billed_by_plan(job));
  EXPECT_EQ(core::redact_text(entry_redactor(job), "x abcdef abc"), "x [redacted] [redacted]");
}

}  // namespace
}  // namespace zu::runtime
