/*
 * Sorts a transport failure into a refused, not-sent, uncertain or failed provider error. The
 * tests run in order: invalid requests, then those that never left, and last the terms' choice for
 * one that may have left. The overload taking filters delegates to the one taking a text function.
 */
#include "providers/wire/transport_failure.hpp"

namespace zu::providers {

runtime::ProviderError provider_error_from_transport(const TransportError& error, std::string_view name,
                                                     const ShownText& shown, const TransportFailureTerms& terms) {
  const std::string unsent = std::string(name) + " was not sent: " + error.message;
  const bool invalid = error.kind == TransportErrorKind::Invalid;
  // Tested before the plain unsent case, which would otherwise report an invalid request as merely
  // not sent.
  if (invalid && (terms.invalid_before_sent || !error.sent)) return runtime::refused_error(shown(unsent));
  const std::string left = terms.left_text != nullptr
                               ? terms.left_text(error.message)
                               : std::string(name) + " " + std::string(terms.after_sending) + ": " + error.message;
  if (!error.sent) return runtime::not_sent_error(shown(terms.unsent_as_left ? left : unsent));
  switch (terms.left) {
    case LeftRequest::NotSent: return runtime::not_sent_error(shown(left));
    case LeftRequest::Uncertain: return runtime::uncertain_error(shown(left));
    case LeftRequest::Failed: break;
  }
  return runtime::failed_error(shown(left), true, std::nullopt);
}

runtime::ProviderError provider_error_from_transport(const TransportError& error, std::string_view name,
                                                     const TextFilters& filters, const TransportFailureTerms& terms) {
  // Capturing `filters` by reference is enough, because the function is used only during this
  // call.
  return provider_error_from_transport(
      error, name, [&filters](std::string_view text) { return filters.finish(text); }, terms);
}

}  // namespace zu::providers
