#pragma once
// Long provider jobs: every submission announced in a job record before anything is sent, the handle
// recorded as soon as the provider gives it, one collection per call, and the record's state telling a
// later call of the same key whether to resume the job, to refuse because nobody knows what happened,
// or to submit again. A collection that ends without a result, or whose output is refused, settles
// what the provider reported for it, else the whole hold.

#include <boost/asio/awaitable.hpp>

#include "core/json/json.hpp"
#include "runtime/calls/retry.hpp"

namespace zu::runtime {

// The submission loop, then one collection.
boost::asio::awaitable<AttemptOutcome> submit_job(RetryContext& cx, JobAdapter& adapter);
// One collection of a job an earlier call submitted; nothing is reserved or settled.
boost::asio::awaitable<AttemptOutcome> resume_job(RetryContext& cx, JobAdapter& adapter, core::JsonValue handle);

}  // namespace zu::runtime
