#pragma once
// The paid call of a run with a stand-in: the store could not answer, so the stand-in answerer does,
// offline and for nothing. Nothing is reserved or charged and no pacing slot is taken; the answer is
// kept as a call record like any other. The answerer's messages are redacted and cut like a
// provider's, since a stand-in may echo what it was handed.

#include <boost/asio/awaitable.hpp>

#include "runtime/calls/paid_call.hpp"

namespace zu::runtime {

boost::asio::awaitable<PaidCallResult> stand_in_call(const PaidCall& call, const core::JsonValue& request,
                                                     const PaidCallDescription& description);

}  // namespace zu::runtime
