#include "providers/fal/fal_client.hpp"

#include <algorithm>

#include "providers/transport/prepared_request.hpp"
#include "providers/wire/data_url.hpp"
#include "providers/wire/decimal_amount.hpp"
#include "providers/wire/error_body.hpp"
#include "providers/wire/request_files.hpp"
#include "providers/wire/retry_after.hpp"

namespace zu::providers {

namespace {

using runtime::ProviderError;

}  // namespace

FalClients fal_clients(const ProviderSetup& setup, std::string_view media_host) {
  return FalClients{
      .run = provider_client_for_slot(setup, 3, setup.base_urls.fal),
      .queue = provider_client_for_slot(setup, 3, setup.base_urls.fal_queue),
      .media_host = std::string(media_host),
      .clock = setup.clock,
      .spool_folder = setup.spool_folder,
  };
}

std::expected<RequestCredential, std::string> fal_credential(const ProviderClient& client) {
  auto key = require_key(client);
  if (!key) return std::unexpected(std::move(key).error());
  return RequestCredential{"authorization", "Key ", client.key};
}

std::string fal_status_text(std::string_view what, const HttpResponse& response) {
  return append_request_id(std::string(what) + " returned HTTP " + std::to_string(response.status),
                           response.headers);
}

std::optional<core::Usd> fal_reported_cost(const core::JsonValue& answer) {
  const core::JsonValue* usage = answer.find("usage");
  const core::JsonValue* cost = usage != nullptr ? usage->find("cost") : nullptr;
  if (cost == nullptr || !cost->is_number()) return std::nullopt;
  if (auto micros = json_number_amount(*cost)) return core::Usd{*micros};
  return std::nullopt;
}

std::string fal_delay_text(std::chrono::nanoseconds delay) { return seconds_text(delay); }

std::expected<HttpResponse, ProviderError> check_fal_response(const TextFilters& filters,
                                                              std::string_view what, SendOutcome outcome) {
  const std::string name(what);
  if (!outcome) {
    const TransportError& e = outcome.error();
    if (e.kind == TransportErrorKind::Invalid)
      return std::unexpected(runtime::refused_error(filters.finish(name + " was not sent: " + e.message)));
    if (e.sent)
      return std::unexpected(
          runtime::failed_error(filters.finish(name + " failed: " + e.message), true, std::nullopt));
    return std::unexpected(runtime::not_sent_error(filters.finish(name + " was not sent: " + e.message)));
  }
  HttpResponse& response = *outcome;
  const std::uint16_t status = response.status;
  if (status >= 200 && status <= 299) return std::move(response);
  if (status == 408 || status == 429) {
    std::string message =
        status == 429 ? name + " was rate limited (HTTP 429)" : fal_status_text(what, response);
    auto delay = parse_http_date(response.headers, std::chrono::system_clock::now());
    if (delay) message += "; retry-after " + fal_delay_text(*delay) + " s";
    return std::unexpected(runtime::not_sent_error(filters.finish(message), delay));
  }
  if (status >= 300 && status <= 399)
    return std::unexpected(runtime::failed_error(
        filters.finish(name + " was redirected (HTTP " + std::to_string(status) + "); check FAL_BASE_URL"),
        false, std::nullopt));
  if (status >= 400 && status <= 499)
    return std::unexpected(
        runtime::failed_error(filters.finish(fal_status_text(what, response)), false, core::Usd{0}));
  return std::unexpected(
      runtime::failed_error(filters.finish(fal_status_text(what, response)), true, std::nullopt));
}

std::expected<void, std::string> check_contract_adapter(
    const runtime::CallInput& call, std::string_view adapter,
    std::initializer_list<std::string_view> capabilities) {
  auto refuse = [&] {
    return std::unexpected(runtime::route_id_text(call) + " is not a " + call.capability +
                           " route this adapter serves");
  };
  if (std::find(capabilities.begin(), capabilities.end(), std::string_view(call.capability)) ==
      capabilities.end())
    return refuse();
  if (const core::JsonValue* named = call.route.contract.find("adapter");
      named != nullptr && !named->is_null())
    if (!named->is_text() || named->as_text() != adapter) return refuse();
  return {};
}

std::expected<std::string, std::string> read_picture_input(const runtime::CallInput& call,
                                                           const core::JsonValue* member,
                                                           std::string_view what) {
  auto file = request_file_bytes(call, member, what);
  if (!file) return std::unexpected(std::move(file).error());
  const std::string& type = (*file)->kind;
  if (!type.starts_with("image/"))
    return std::unexpected(std::string(what) + " is " + type + ", not a picture");
  auto bytes = read_request_file(**file, what);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return data_url(type, *bytes);
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::chrono::nanoseconds time_left(const Clock& clock, std::chrono::nanoseconds start,
                                   std::chrono::nanoseconds budget) {
  const std::chrono::nanoseconds spent = clock.elapsed() - start;
  return spent >= budget ? std::chrono::nanoseconds::zero() : budget - spent;
}

}  // namespace zu::providers
