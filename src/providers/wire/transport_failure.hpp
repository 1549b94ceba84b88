#pragma once
// The one reading of a request the transport could not complete as a provider's error: an invalid
// request that never left is refused, one that may have left failed (retryable, nothing known of its
// cost), any other never reached the provider. Where providers word or order it differently, the
// terms say so.

#include <functional>
#include <string>
#include <string_view>

#include "providers/transport/http_request.hpp"
#include "providers/wire/text_filters.hpp"
#include "runtime/calls/provider_error.hpp"

namespace zu::providers {

// What a request that may have left counts as.
enum class LeftRequest : unsigned char {
  Failed,     // retryable, nothing known of its cost
  NotSent,    // a free request (an upload, a check): sending it again costs nothing
  Uncertain,  // a paid submission that may have been taken: it is never posted again
};

struct TransportFailureTerms {
  // The words after the name for a request that may have left.
  std::string_view after_sending = "failed";
  // Refuse an invalid request even when the transport says it may have left: such a request is one
  // the transport would not send whole.
  bool invalid_before_sent = false;
  LeftRequest left = LeftRequest::Failed;
  // Word a valid request that never left as one that failed (a free request, sent again either way).
  bool unsent_as_left = false;
  // The whole text for a request that may have left, where the provider words it its own way; none:
  // "<name> <after_sending>: <message>".
  std::string (*left_text)(std::string_view message) = nullptr;
};

// A free request (an upload, a check): "failed" whether or not it left, and sent again.
inline constexpr TransportFailureTerms kFreeRequestTerms{.left = LeftRequest::NotSent, .unsent_as_left = true};

// Makes outside text safe to show.
using ShownText = std::function<std::string(std::string_view)>;

// "<name> was not sent: <message>" or the words for a request that left, shown through `shown`.
runtime::ProviderError provider_error_from_transport(const TransportError& error, std::string_view name,
                                                     const ShownText& shown, const TransportFailureTerms& terms = {});
// The same shown through the filters' redaction and cut.
runtime::ProviderError provider_error_from_transport(const TransportError& error, std::string_view name,
                                                     const TextFilters& filters, const TransportFailureTerms& terms = {});

}  // namespace zu::providers
