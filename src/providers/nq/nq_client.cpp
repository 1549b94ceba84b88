/*
 * Builds the client and gives each request its credential and idempotency key. The renewal table
 * links one exchange to the next: a 429 that admitted nothing raises the count of its call key and
 * attempt, and the next key built for that attempt reads the count and so differs. Copies of a
 * client share the table, so a count raised through one is seen by all.
 */
#include "providers/nq/nq_client.hpp"

#include <limits>

#include "providers/nq/nq_errors.hpp"

namespace zu::providers {

// The NUL byte keeps the two parts apart: without it, key "a" with attempt 12 and key "a1" with
// attempt 2 would both give "a12".
std::string RenewalTable::slot(std::string_view call_key, std::uint32_t attempt) {
  std::string out(call_key);
  out.push_back('\0');
  out.append(std::to_string(attempt));
  return out;
}

// Looks up without inserting, so asking about an attempt that was never raised adds no entry.
std::uint32_t RenewalTable::count(std::string_view call_key, std::uint32_t attempt) const {
  const std::string key = slot(call_key, attempt);
  std::lock_guard lock(mutex_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

void RenewalTable::raise(std::string_view call_key, std::uint32_t attempt) {
  std::string key = slot(call_key, attempt);
  std::lock_guard lock(mutex_);
  std::uint32_t& count = counts_[std::move(key)];
  // Wrapping round to 0 would bring back the key without a suffix, which the gateway has already
  // seen.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

NqClient nq_client_new(const ProviderSetup& setup, EntropySource& entropy) {
  return NqClient{
      .provider = provider_client(setup, provider_slot("nq")),
      .client_id = draw_client_id(entropy),
      .clock = setup.clock,
      .renewals = std::make_shared<RenewalTable>(),
  };
}

// For example, "run:42/step-7" gives "run42step7", and "::" gives "0", so this part of the key is
// never empty.
std::string nq_key_prefix(std::string_view call_key) {
  std::string prefix;
  for (char c : call_key) {
    if (prefix.size() == 16) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) prefix.push_back(c);
  }
  return prefix.empty() ? std::string("0") : prefix;
}

// With sender "s1", call key "job-7", attempt 2 and one renewal the key is "zu-s1-job7-2.1"; with
// no renewal the suffix is left out. When first_send is present, sender, attempt and renewal all
// come from it, and the table is not asked.
std::string nq_idempotency_key(const NqClient& client, const runtime::CallInput& call) {
  // A run's sends are named by its invocation, which its log records before any is sent, so a resumed
  // run can send an interrupted attempt again under the key the gateway first saw.
  const std::string& sender = call.first_send ? call.first_send->sender
                              : call.sender.empty() ? client.client_id
                                                    : call.sender;
  const std::uint32_t attempt = call.first_send ? call.first_send->attempt : call.attempt;
  std::string key = "zu-" + sender + "-" + nq_key_prefix(call.key) + "-" + std::to_string(attempt);
  if (std::uint32_t renewals = call.first_send ? call.first_send->renewal : nq_renewals(client, call); renewals > 0)
    key += "." + std::to_string(renewals);
  return key;
}

std::uint32_t nq_renewals(const NqClient& client, const runtime::CallInput& call) {
  return client.renewals->count(call.key, call.attempt);
}

// Both the status and the body's flags must agree, as a new key is right only when nothing was
// admitted under the old one.
void nq_note_not_admitted(const NqClient& client, const runtime::CallInput& call, const HttpResponse& response) {
  if (response.status == 429 && nq_not_admitted(response.body)) client.renewals->raise(call.key, call.attempt);
}

RequestCredential nq_credential(const NqClient& client) {
  return RequestCredential{"authorization", "Bearer ", client.provider.key};
}

HttpRequest nq_authorize(const NqClient& client, HttpRequest request, const runtime::CallInput& call) {
  request = request_with_credential(std::move(request), nq_credential(client));
  request_add_header(request, "idempotency-key", nq_idempotency_key(client, call));
  return request;
}

std::string nq_redacted_detail(const NqClient& client, std::string_view text) {
  return core::redacted_detail(client.provider.redactor, text);
}

}  // namespace zu::providers
