#pragma once
// Every answer of the gateway that is not a success as one ProviderError: worded for the user,
// redacted, and carrying whether a retry may help and what the gateway charged (a known amount,
// nothing, or unsettled, which the billing read may settle later).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "providers/nq/nq_client.hpp"
#include "providers/transport/http_request.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::providers {

// The gateway's web console, named in the key and credit hints.
inline constexpr std::string_view kNqConsoleHost = "console.nq.velto.dev";
inline constexpr std::string_view kNqCreditHint = "add credits on the NQ console at https://console.nq.velto.dev";

// What the program reads of an error body, parsed once.
struct NqErrorFacts {
  bool has_error = false;                 // the body has an `error` object
  std::optional<std::string> code;        // error.code when it is a gateway code
  std::optional<std::string> request_id;  // error.request_id when it is a request id
  bool not_admitted = false;              // request_not_admitted and retry_with_new_idempotency_key both true
};
NqErrorFacts read_nq_error(std::string_view body);

bool nq_not_admitted(std::string_view body);
// "<message> (request <id>)" when the answer names one.
std::string nq_with_request_id(std::string message, const HttpResponse& response);

// "<label> returned HTTP <status>[: <detail>][ (request <id>)][; <hint>]", redacted and cut.
std::string nq_failure_message(std::string_view label, const HttpResponse& response, const NqClient& client);

// A 2xx answer unchanged, or the error of the transport failure or status. Nothing is read here: a
// failure whose charge is unsettled is settled by the caller's billing read.
std::expected<HttpResponse, runtime::ProviderError> nq_classify(const NqClient& client, std::string_view label,
                                                                SendOutcome outcome);
// The same without taking the outcome: none for a 2xx answer.
std::optional<runtime::ProviderError> nq_classify_failure(const NqClient& client, std::string_view label,
                                                          const SendOutcome& outcome);

// The error of a job submission's 4xx answer: a key over its budget failed and charged nothing; 408
// and 429 not sent; any other failed, charged nothing when the gateway answered with an error object.
runtime::ProviderError nq_submission_refusal(const NqClient& client, std::string_view label,
                                             const HttpResponse& response);

}  // namespace zu::providers
