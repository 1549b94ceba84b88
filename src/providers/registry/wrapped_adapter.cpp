/*
 * Forwards the asynchronous operations of both wrapper kinds to the inner adapter and builds the
 * wrapper that fits an entry.
 */
#include "providers/registry/wrapped_adapter.hpp"

namespace zu::providers {

// Each exchange holds the inner adapter, so it outlives a registry released while the exchange runs.
boost::asio::awaitable<runtime::ExchangeResult> WrappedCallAdapter::call(const runtime::CallInput& call) {
  // The copy lives in the coroutine frame, so the await below no longer needs this wrapper. It is
  // made when the coroutine first runs, so the wrapper must last until then.
  std::shared_ptr<runtime::CallAdapter> inner = inner_;
  co_return co_await inner->call(call);
}

boost::asio::awaitable<runtime::SubmitResult> WrappedJobAdapter::submit(const runtime::CallInput& call) {
  std::shared_ptr<runtime::JobAdapter> inner = inner_;
  co_return co_await inner->submit(call);
}

boost::asio::awaitable<runtime::CollectResult> WrappedJobAdapter::collect(const runtime::CallInput& call,
                                                                          const core::JsonValue& handle) {
  std::shared_ptr<runtime::JobAdapter> inner = inner_;
  co_return co_await inner->collect(call, handle);
}

runtime::RegistryEntry wrap_entry(const runtime::RegistryEntry& entry, const std::vector<core::SharedText>& secrets) {
  if (const auto* call = std::get_if<std::shared_ptr<runtime::CallAdapter>>(&entry.adapter))
    return runtime::RegistryEntry{std::make_shared<WrappedCallAdapter>(*call, secrets)};
  // An entry holds either a call adapter or a job adapter, so what is not the first must be the
  // second; std::get throws if it holds neither.
  const auto& job = std::get<std::shared_ptr<runtime::JobAdapter>>(entry.adapter);
  return runtime::RegistryEntry{std::make_shared<WrappedJobAdapter>(job, secrets)};
}

}  // namespace zu::providers
