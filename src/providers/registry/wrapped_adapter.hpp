/*
 * Lets a registry answer for its secrets as a whole while providers' adapters keep their
 * behaviour. There is one wrapper for adapters that answer in a single call and one for those that
 * submit a job and collect it later. wrap_entry picks between them, and each wrapper shares
 * ownership of its inner adapter.
 */
#pragma once
// The registry's wrapper around a provider's adapter: every operation goes to the adapter unchanged,
// except `known_secrets`, which answers with the registry-wide secret list the wrapper holds.

#include <memory>
#include <vector>

#include "core/redact/redactor.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

// The inner adapter must not be null, since the forwarding methods dereference it unchecked. A
// virtual method with a default in the base class has to be forwarded here as well, or the default
// would answer in place of the inner adapter.
class WrappedCallAdapter final : public runtime::CallAdapter {
 public:
  WrappedCallAdapter(std::shared_ptr<runtime::CallAdapter> inner, std::vector<core::SharedText> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}
  boost::asio::awaitable<runtime::ExchangeResult> call(const runtime::CallInput& call) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override {
    return inner_->check_answer(call, answer);
  }
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override {
    return inner_->route_refusal(call);
  }
  bool billed_by_plan() const override { return inner_->billed_by_plan(); }
  bool recognises_resends() const override { return inner_->recognises_resends(); }
  std::uint32_t renewals(const runtime::CallInput& call) const override { return inner_->renewals(call); }
  // The inner adapter's own list is not consulted, so its secrets must already be in the list
  // given at construction.
  std::vector<core::SharedText> known_secrets() const override { return secrets_; }
  // Returns a reference to the member; a caller that may outlive the wrapper must copy the
  // pointer.
  const std::shared_ptr<runtime::CallAdapter>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<runtime::CallAdapter> inner_;
  std::vector<core::SharedText> secrets_;
};

// Submit and collect reach the same inner object, and the handle is passed on to it unread. The
// inner adapter must not be null here either.
class WrappedJobAdapter final : public runtime::JobAdapter {
 public:
  WrappedJobAdapter(std::shared_ptr<runtime::JobAdapter> inner, std::vector<core::SharedText> secrets)
      : inner_(std::move(inner)), secrets_(std::move(secrets)) {}
  boost::asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& call) override;
  boost::asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput& call,
                                                         const core::JsonValue& handle) override;
  runtime::AnswerCheck check_answer(const runtime::CallInput& call, const runtime::ProviderAnswer& answer) const override {
    return inner_->check_answer(call, answer);
  }
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override {
    return inner_->route_refusal(call);
  }
  bool billed_by_plan() const override { return inner_->billed_by_plan(); }
  std::vector<core::SharedText> known_secrets() const override { return secrets_; }
  const std::shared_ptr<runtime::JobAdapter>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<runtime::JobAdapter> inner_;
  // Set at construction and not changed afterwards; a secret added later to the caller's list does
  // not appear here.
  std::vector<core::SharedText> secrets_;
};

// The entry's adapter in a wrapper of its kind holding its own copy of the secrets.
runtime::RegistryEntry wrap_entry(const runtime::RegistryEntry& entry, const std::vector<core::SharedText>& secrets);

}  // namespace zu::providers
