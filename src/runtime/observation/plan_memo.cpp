/*
 * Keeps plans in a list ordered by last use. Each public method locks the mutex and goes through
 * locate, which moves a match to the front, so lookups also decide what keep drops first. Scopes
 * live in their plan's entry and go with it.
 */
#include "runtime/observation/plan_memo.hpp"

namespace zu::runtime {

PlanMemo::Entry* PlanMemo::locate(std::string_view bytes_digest) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->bytes_digest != bytes_digest) continue;
    // Splicing relinks the node without copying the entry.
    if (it != entries_.begin()) entries_.splice(entries_.begin(), entries_, it);
    return &entries_.front();
  }
  return nullptr;
}

std::optional<KeptPlan> PlanMemo::find(std::string_view bytes_digest, bool checked) {
  std::lock_guard lock(mutex_);
  Entry* entry = locate(bytes_digest);
  if (!entry || (checked && !entry->checked)) return std::nullopt;
  return entry->plan;
}

void PlanMemo::keep(std::string bytes_digest, std::size_t size, KeptPlan plan, bool checked) {
  std::lock_guard lock(mutex_);
  // Two callers may miss and keep the same plan; the first stays, and its mark is only ever
  // raised.
  if (Entry* entry = locate(bytes_digest)) {
    entry->checked = entry->checked || checked;
    return;
  }
  entries_.push_front(Entry{std::move(bytes_digest), size, std::move(plan), checked, {}});
  total_ += size;
  // With a budget of 16, adding 8 to 4 and an older 10 makes 22; dropping the 10 leaves 12.
  while (entries_.size() > 1 && total_ > budget_) {
    total_ -= entries_.back().size;
    entries_.pop_back();
  }
}

std::optional<std::string> PlanMemo::scope(std::string_view bytes_digest, std::uint64_t device,
                                           std::uint64_t inode) {
  std::lock_guard lock(mutex_);
  Entry* entry = locate(bytes_digest);
  if (!entry) return std::nullopt;
  auto found = entry->scopes.find({device, inode});
  if (found == entry->scopes.end()) return std::nullopt;
  return found->second;
}

void PlanMemo::keep_scope(std::string_view bytes_digest, std::uint64_t device, std::uint64_t inode,
                          std::string scope) {
  std::lock_guard lock(mutex_);
  if (Entry* entry = locate(bytes_digest)) entry->scopes.insert_or_assign({device, inode}, std::move(scope));
}

}  // namespace zu::runtime
