#pragma once
// The transport of an engine whose network is switched off: the URL rules still apply, then every
// request fails before anything is sent.

#include "core/util/environment.hpp"
#include "providers/transport/transport.hpp"

namespace zu::providers {

// False when VELTO_ZU_NETWORK, trimmed, is "off" in any case; unset, empty or anything else is on.
bool network_enabled(const core::EnvironmentSource& environment);

class OfflineTransport final : public Transport {
 public:
  void start_send(HttpRequest request, std::shared_ptr<BodySink> sink, boost::asio::any_io_executor executor,
                  SendHandler handler) override;
};

}  // namespace zu::providers
