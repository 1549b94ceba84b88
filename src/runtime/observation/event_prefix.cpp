/*
 * Counts and hashes the same bytes in one step, so count and digest describe one and the same
 * prefix.
 */
#include "runtime/observation/event_prefix.hpp"

namespace zu::runtime {

EventPrefix::EventPrefix(std::string scope) : scope_(std::move(scope)) {}

void EventPrefix::consume(std::string_view bytes) {
  sha_.update(bytes.data(), bytes.size());
  count_ += bytes.size();
}

std::string EventPrefix::digest() const { return sha_.hex_so_far(); }

}  // namespace zu::runtime
