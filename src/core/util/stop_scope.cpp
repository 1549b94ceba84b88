/*
 * Keeps a per-thread pointer to the innermost scope's flag; each scope restores the outer one, so
 * scopes must end in reverse order.
 */
#include "core/util/stop_scope.hpp"

namespace zu::core {

namespace {
thread_local const std::atomic<bool>* current = nullptr;
}  // namespace

StopScope::StopScope(const std::atomic<bool>& requested) noexcept : outer_(current) { current = &requested; }

StopScope::~StopScope() { current = outer_; }

bool stop_requested() noexcept { return current && current->load(std::memory_order_relaxed); }

}  // namespace zu::core
