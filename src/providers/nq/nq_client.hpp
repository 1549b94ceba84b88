#pragma once
// The client every gateway adapter shares a clone of: the key, base URL, transport and Redactor of
// its row, the process-unique client id, the provider clock, and the renewal table of idempotency
// keys. Clones share the id, the clock and the table.
//
// The idempotency key of an exchange is "zu-<client id>-<key prefix>-<attempt>", followed by
// ".<renewals>" once the gateway said it admitted nothing under that attempt's key.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "providers/keys/provider_client.hpp"
#include "providers/nq/client_id.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/transport/http_request.hpp"
#include "runtime/calls/call_clock.hpp"
#include "runtime/calls/call_input.hpp"

namespace zu::providers {

// How often the gateway admitted nothing under the key of one (call key, attempt). The mutex is held
// for one lookup or one increment, never across a wait.
class RenewalTable {
 public:
  std::uint32_t count(std::string_view call_key, std::uint32_t attempt) const;
  // Saturates at the largest count.
  void raise(std::string_view call_key, std::uint32_t attempt);

 private:
  static std::string slot(std::string_view call_key, std::uint32_t attempt);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::uint32_t> counts_;
};

struct NqClient {
  ProviderClient provider;
  std::string client_id;  // 16 lower-case hexadecimal digits
  std::shared_ptr<const runtime::CallClock> clock;
  std::shared_ptr<RenewalTable> renewals;
};

// Never fails; a missing key is reported when a request is made.
NqClient nq_client_new(const ProviderSetup& setup, EntropySource& entropy = system_entropy());

// The first 16 ASCII letters and digits of the call key, others skipped; "0" when there are none.
std::string nq_key_prefix(std::string_view call_key);
std::string nq_idempotency_key(const NqClient& client, const runtime::CallInput& call);
// The renewal count of the call's attempt in this client: the suffix its key carries.
std::uint32_t nq_renewals(const NqClient& client, const runtime::CallInput& call);

// The gateway's "nothing was admitted" 429 raises the renewal count of the call's attempt; any other
// answer leaves the table alone.
void nq_note_not_admitted(const NqClient& client, const runtime::CallInput& call, const HttpResponse& response);

// The Bearer credential of the key (the transport sends it and the Redactor hides it).
RequestCredential nq_credential(const NqClient& client);
// The credential in place of any earlier one, then the idempotency-key header, built now so it shows
// the renewal count at this moment.
HttpRequest nq_authorize(const NqClient& client, HttpRequest request, const runtime::CallInput& call);

// The client's secrets and the redaction rules applied, on one line, at most 500 characters.
std::string nq_redacted_detail(const NqClient& client, std::string_view text);

}  // namespace zu::providers
