#pragma once
// A transport that ends every request to one path with a chosen failure, as the real one reports it,
// and hands every other request on: how an adapter reads a failure of one step of its exchange after
// the steps before it went through.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "providers/transport/transport.hpp"

namespace zu::testing {

class FailingTransport final : public providers::Transport {
 public:
  explicit FailingTransport(std::shared_ptr<providers::Transport> inner) : inner_(std::move(inner)) {}

  // From now on, requests to `path` end with `error`; the count of ended requests starts again.
  void fail(std::string path, providers::TransportError error) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    error_ = std::move(error);
    failed_ = 0;
  }
  // How many requests it ended since the last `fail`.
  int failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  void start_send(providers::HttpRequest request, std::shared_ptr<providers::BodySink> sink,
                  boost::asio::any_io_executor executor, providers::SendHandler handler) override {
    std::unique_lock lock(mutex_);
    // The path ends the URL or comes before its query.
    const std::string& url = request.url;
    const std::size_t at = path_.empty() ? std::string::npos : url.find(path_);
    const std::size_t end = at == std::string::npos ? at : at + path_.size();
    if (at != std::string::npos && (end == url.size() || url[end] == '?')) {
      ++failed_;
      providers::SendOutcome outcome = std::unexpected(error_);
      lock.unlock();
      providers::complete_send_later(std::move(executor), std::move(handler), {}, std::move(outcome));
      return;
    }
    lock.unlock();
    inner_->start_send(std::move(request), std::move(sink), std::move(executor), std::move(handler));
  }

 private:
  std::shared_ptr<providers::Transport> inner_;
  mutable std::mutex mutex_;
  std::string path_;
  providers::TransportError error_;
  int failed_ = 0;
};

}  // namespace zu::testing
