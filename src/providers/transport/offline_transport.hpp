#pragma once
// The transport of an engine whose network is switched off: the URL rules still apply, then every
// request fails before anything is sent.

#include "providers/transport/transport.hpp"

namespace zu::providers {

class OfflineTransport final : public Transport {
 public:
  void start_send(HttpRequest request, std::shared_ptr<BodySink> sink, boost::asio::any_io_executor executor,
                  SendHandler handler) override;
};

}  // namespace zu::providers
