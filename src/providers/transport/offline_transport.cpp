/*
 * Reads the network switch and provides the sender that refuses to send. start_send opens no
 * connection and leaves the sink unused; it reports an Invalid error with sent = false through the
 * handler, so callers need no separate path for being offline.
 */
#include "providers/transport/offline_transport.hpp"

#include "core/text/ascii.hpp"
#include "providers/transport/prepared_request.hpp"

namespace zu::providers {

bool network_enabled(const core::EnvironmentSource& environment) {
  std::optional<std::string> value = environment.get("VELTO_ZU_NETWORK");
  return !value || !core::ascii_iequal(core::trim_ascii_space(*value), "off");
}

void OfflineTransport::start_send(HttpRequest request, std::shared_ptr<BodySink>, boost::asio::any_io_executor executor,
                                  SendHandler handler) {
  // Checked first, so a request with a bad URL gets that error and not the one about the network.
  auto checked = check_request_url(request);
  SendOutcome outcome = checked ? SendOutcome(std::unexpected(TransportError{
                                      TransportErrorKind::Invalid, "the network is off (VELTO_ZU_NETWORK=off)", false}))
                                : SendOutcome(std::unexpected(std::move(checked).error()));
  complete_send_later(std::move(executor), std::move(handler), {}, std::move(outcome));
}

}  // namespace zu::providers
