#pragma once
// A shared resource of the registry that must be closed when a run ends (the Codex child process).

#include <boost/asio/awaitable.hpp>

namespace zu::providers {

class ProviderCloser {
 public:
  virtual ~ProviderCloser() = default;
  // True when the resource closed cleanly.
  virtual boost::asio::awaitable<bool> close() = 0;
};

}  // namespace zu::providers
