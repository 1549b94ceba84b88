// Checkpoints of the graph: a sample item of a pending repeat and a judge check run ahead of its turn
// are undone afterwards. What grows only (instances, pending repeats, problems, group frames) is cut
// back to its length; what changes in place is logged while a checkpoint is open and put back in
// reverse order. Frames, step records and references stay: nothing reaches the undone ones any more.

#include "core/expand/expansion.hpp"

namespace zu::core {

void Expansion::open_checkpoint() {
  Checkpoint checkpoint;
  checkpoint.instances = instances_.size();
  checkpoint.undo = undo_.size();
  checkpoint.index_log = index_log_.size();
  checkpoint.scope_log = scope_log_.size();
  checkpoint.pending = pending_.size();
  checkpoint.problems = problems_.size();
  checkpoint.group_frames = group_frames_.size();
  checkpoint.deferred = deferred_;
  checkpoints_.push_back(std::move(checkpoint));
}

void Expansion::close_checkpoint() {
  checkpoints_.pop_back();
  // An enclosing checkpoint still needs the logs; the outermost one leaves nothing to undo.
  if (checkpoints_.empty()) {
    undo_.clear();
    index_log_.clear();
    scope_log_.clear();
  }
}

void Expansion::restore_checkpoint() {
  state_changed();
  Checkpoint checkpoint = std::move(checkpoints_.back());
  while (instances_.size() > checkpoint.instances) instances_.pop_back();
  while (undo_.size() > checkpoint.undo) {
    auto& [position, copy] = undo_.back();
    if (position < instances_.size()) (instances_.begin() + static_cast<std::ptrdiff_t>(position)).value() = std::move(copy);
    undo_.pop_back();
  }
  while (index_log_.size() > checkpoint.index_log) {
    auto& [frame, name] = index_log_.back();
    step_index_.erase(StepKey{frame, std::move(name)});
    index_log_.pop_back();
  }
  while (scope_log_.size() > checkpoint.scope_log) {
    auto& [id, before] = scope_log_.back();
    if (before) {
      scopes_.insert_or_assign(id, std::move(*before));
    } else if (auto it = scopes_.find(id); it != scopes_.end()) {
      // Made since the checkpoint, hence after every scope that stays: erasing it moves nothing.
      scopes_.erase(it);
    }
    scope_log_.pop_back();
  }
  pending_.resize(checkpoint.pending);
  problems_.resize(checkpoint.problems);
  if (group_frames_.size() > checkpoint.group_frames) group_frames_.resize(checkpoint.group_frames);
  deferred_ = std::move(checkpoint.deferred);
  close_checkpoint();
}

Scope* Expansion::scope_for_update(const std::string& id) {
  auto it = scopes_.find(id);
  if (it == scopes_.end()) return nullptr;
  if (!checkpoints_.empty()) scope_log_.emplace_back(id, it->second);
  return &it.value();
}

void Expansion::put_scope(Scope scope) {
  if (!checkpoints_.empty()) {
    auto it = scopes_.find(scope.id);
    scope_log_.emplace_back(scope.id, it == scopes_.end() ? std::nullopt : std::optional<Scope>(it->second));
  }
  std::string id = scope.id;
  scopes_.insert_or_assign(std::move(id), std::move(scope));
}

}  // namespace zu::core
