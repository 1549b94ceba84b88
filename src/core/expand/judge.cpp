// Takes and their judges as far as node steps need them: how many takes a regeneration allows, the
// verdict of a take, the wait reasons of later takes, and which take a reference to a step reads.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/expand/expansion.hpp"

namespace zu::core {

namespace {

// The word returned here goes into the digest that pending_choice builds, so changing one changes
// the identity of every pending choice made under that rule.
std::string_view rule_text(PickKind kind) {
  switch (kind) {
    case PickKind::Manual: return "manual";
    case PickKind::FirstAccepted: return "first_accepted";
    case PickKind::Best: return "best";
  }
  return "manual";
}

// The last number in `take` is the step's own take, and an empty list counts as take 1. With {2,
// 3} the result is 3.
std::uint32_t own_take(const Instance& instance) { return instance.take.empty() ? 1 : instance.take.back(); }

}  // namespace

// A literal count is returned as it stands, while text is evaluated in the frame and must give a
// whole number from 1 to 12. Every other outcome records a problem under the `.max` path and
// yields 1, so the caller can go on planning with a single take.
std::uint32_t Expansion::regeneration_max(std::size_t frame, const Regeneration& regeneration,
                                          std::string_view where_prefix) {
  if (const auto* count = std::get_if<std::uint32_t>(&regeneration.max)) return *count;
  const std::string where = fmt::format("{}.max", where_prefix);
  auto value = eval_in_frame(frame, JsonValue(std::get<std::string>(regeneration.max)));
  // A missing value takes the place of the failed one, so the checks below still have something to
  // test and the method ends in the fallback of 1.
  if (!value) {
    record_problem(where, std::move(value.error()));
    value = Value::missing();
  }
  // Infinity equals its own truncation, so without the finite test it would pass as a whole
  // number. A value such as 2.5 differs from its truncation 2 and goes to the last problem.
  if (value->is_number() && std::isfinite(value->as_number()) && value->as_number() == std::trunc(value->as_number())) {
    const double n = value->as_number();
    // The range is tested before the cast, so the double always fits the integer. 12 is returned
    // as 12, while 0 and 13 record the problem and give 1.
    if (n >= 1 && n <= 12) return static_cast<std::uint32_t>(n);
    record_problem(where, "max: is 1 to 12 takes");
    return 1;
  }
  record_problem(where, "max: is a number known while planning");
  return 1;
}

// Judges are read in the order of `judged_by`, and the first one without a result or with a failed
// result decides at once. A judge without a result followed by a failed one therefore gives
// Undecided, and the reverse order gives JudgeFailed. Acceptance needs every judge that counts to
// accept.
TakeVerdict Expansion::take_verdict(std::string_view id) const {
  auto it = instances_.find(id);
  if (it == instances_.end() || it->second.judged_by.empty()) return TakeVerdict::Undecided;
  bool counted = false;
  bool all_accept = true;
  for (const std::string& judge_id : it->second.judged_by) {
    auto judge = instances_.find(judge_id);
    // An absent judge is passed over, or it would hold the take undecided. A judge id with no
    // instance is not passed over: its known result still counts.
    if (judge != instances_.end() && judge->second.state == InstanceState::Absent) continue;
    counted = true;
    const KnownResult* result = known_result(judge_id);
    if (!result) return TakeVerdict::Undecided;
    if (result->failed()) return TakeVerdict::JudgeFailed;
    auto verdict = result->facts.find("verdict");
    const bool accepts =
        verdict != result->facts.end() && verdict->second.is_text() && verdict->second.as_text() == "accept";
    // A verdict fact that is not there, is not text or is any word but "accept" counts as a
    // rejection. The loop goes on after it, because a later judge without a result or with a
    // failed one outranks the rejection.
    if (!accepts) all_accept = false;
  }
  // `all_accept` starts out true, so without this test a take whose judges are all absent would
  // come out accepted.
  if (!counted) return TakeVerdict::Undecided;
  return all_accept ? TakeVerdict::Accepted : TakeVerdict::Rejected;
}

// The strictest judge wins: one Fail decides at once, one Skip beats any number of Continue.
// Continue and Skip together give Skip. All judges of the take are asked, not just those that
// rejected it, and a take that is unknown or has no judge gets Fail.
RejectionPolicy Expansion::rejection_policy(std::string_view id) const {
  auto it = instances_.find(id);
  if (it == instances_.end() || it->second.judged_by.empty()) return RejectionPolicy::Fail;
  bool skip = false;
  for (const std::string& judge_id : it->second.judged_by) {
    auto judge = instances_.find(judge_id);
    const OnReject on_reject = judge == instances_.end() ? OnReject{} : instance_on_reject(judge->second);
    ThenKind code = ThenKind::Fail;
    switch (on_reject.kind) {
      case OnRejectKind::Fail: code = ThenKind::Fail; break;
      case OnRejectKind::Skip: code = ThenKind::Skip; break;
      case OnRejectKind::Continue: code = ThenKind::Continue; break;
      // For a regenerating judge its `then` part counts, and without a regeneration it is Fail. A
      // KeepBest there is neither Fail nor Skip, so it ends as Continue, and pick_take then asks
      // keep_best_take.
      case OnRejectKind::Regenerate:
        code = on_reject.regeneration ? on_reject.regeneration->then.kind : ThenKind::Fail;
        break;
    }
    if (code == ThenKind::Fail) return RejectionPolicy::Fail;
    if (code == ThenKind::Skip) skip = true;
  }
  return skip ? RejectionPolicy::Skip : RejectionPolicy::Continue;
}

// The ids must be in take order, since each take is settled from the one before it, whose state
// this loop may just have changed. If take 1 is accepted, take 2 becomes Absent, and take 3
// becomes Absent because take 2 is. The first take is never changed as a take, and takes already
// Done are left alone.
void Expansion::take_wait_reasons(const std::vector<std::string>& ids) {
  for (std::size_t k = 1; k < ids.size(); ++k) {
    const std::string& previous_id = ids[k - 1];
    const std::string& current_id = ids[k];
    auto current_it = instances_.find(current_id);
    if (current_it == instances_.end() || current_it->second.state == InstanceState::Done) continue;
    auto previous_it = instances_.find(previous_id);
    const TakeVerdict verdict = take_verdict(previous_id);
    bool all_regenerate = true;
    std::vector<std::string> previous_judges;
    InstanceState previous_state = InstanceState::Planned;
    if (previous_it != instances_.end()) {
      previous_judges = previous_it->second.judged_by;
      previous_state = previous_it->second.state;
    }
    // Only a rejection can lead to another take, and only if every judge of the previous take
    // regenerates. A judge without an instance counts as one that does not.
    if (verdict == TakeVerdict::Rejected) {
      for (const std::string& judge_id : previous_judges) {
        auto judge = instances_.find(judge_id);
        if (judge == instances_.end() || instance_on_reject(judge->second).kind != OnRejectKind::Regenerate)
          all_regenerate = false;
      }
    }
    Instance* current = instance_for_update(current_id);
    auto set = [&](InstanceState state, std::string reason) {
      current->state = state;
      current->reason = std::move(reason);
    };
    // The state of the previous take is tested before an undecided verdict. The judges of an
    // absent take are made absent too, take_verdict then skips them and says Undecided, and the
    // next take would wrongly become Maybe. A rejection where all judges regenerate matches no
    // branch, so the take keeps the state it had.
    if (previous_judges.empty()) {
      set(InstanceState::Absent, "nothing judges the take before it");
    } else if (previous_state == InstanceState::Absent || previous_state == InstanceState::Blocked ||
               previous_state == InstanceState::Failed || verdict == TakeVerdict::Accepted) {
      set(InstanceState::Absent, "an earlier take settled it");
    } else if (verdict == TakeVerdict::JudgeFailed) {
      set(InstanceState::Absent, "the take before it failed");
    } else if (verdict == TakeVerdict::Undecided) {
      // Only a Planned take is lowered to Maybe; one that is already Absent, Blocked or Failed
      // keeps its state and reason.
      if (current->state == InstanceState::Planned) set(InstanceState::Maybe, "only if the take before it is rejected");
    } else if (!all_regenerate) {
      set(InstanceState::Absent, "the rejection does not regenerate");
    }
    // Judges follow their take into Maybe or Absent, because they have nothing certain to judge.
    // Their reason is not set here, and a judge that is Done keeps its state.
    const InstanceState state = current->state;
    if (state == InstanceState::Maybe || state == InstanceState::Absent) {
      const std::vector<std::string> judges = current->judged_by;
      for (const std::string& judge_id : judges) {
        if (Instance* judge = instance_for_update(judge_id); judge && judge->state != InstanceState::Done) {
          judge->state = state;
        }
      }
    }
  }
}

// Every judge's number under `best.by` competes, so a take with two judges has two chances. Judges
// without a result and facts that are not numbers are passed over, and with no number at all the
// result is empty.
std::optional<std::string> Expansion::best_take(const std::vector<std::string>& ids, const KeepBest& best) const {
  std::optional<std::string> chosen;
  std::optional<double> score;
  for (const std::string& id : ids) {
    auto it = instances_.find(id);
    if (it == instances_.end()) continue;
    for (const std::string& judge_id : it->second.judged_by) {
      const KnownResult* result = known_result(judge_id);
      if (!result) continue;
      auto fact = result->facts.find(best.by);
      if (fact == result->facts.end() || !fact->second.is_number()) continue;
      const double candidate = fact->second.number_as_double();
      // The comparison is strict, so the earlier take keeps a tie: with Highest and the scores 7,
      // 9, 9 the second take is chosen.
      const bool better = !score || (best.order == KeepOrder::Highest ? candidate > *score : candidate < *score);
      if (better) {
        score = candidate;
        chosen = id;
      }
    }
  }
  return chosen;
}

// The rule comes from the judges of the last take alone, and the first of them that regenerates
// and then keeps the best decides. The scores are still compared over all the takes in `ids`.
std::optional<std::string> Expansion::keep_best_take(const std::vector<std::string>& ids) const {
  if (ids.empty()) return std::nullopt;
  auto last = instances_.find(ids.back());
  if (last == instances_.end()) return std::nullopt;
  for (const std::string& judge_id : last->second.judged_by) {
    auto judge = instances_.find(judge_id);
    if (judge == instances_.end()) continue;
    const OnReject& on_reject = instance_on_reject(judge->second);
    if (on_reject.kind == OnRejectKind::Regenerate && on_reject.regeneration &&
        on_reject.regeneration->then.kind == ThenKind::KeepBest && on_reject.regeneration->then.keep_best) {
      return best_take(ids, *on_reject.regeneration->then.keep_best);
    }
  }
  return std::nullopt;
}

// Builds the value a reference gets while the choice is open. Its identity is a digest of the rule
// and the candidates in order, and its wait set names the takes and judges that may still change
// the outcome. Absent takes remain among the candidates but are not waited for.
Value Expansion::pending_choice(const std::vector<std::string>& ids, std::string_view rule) const {
  JsonList among;
  PendingSet waits;
  for (const std::string& id : ids) {
    auto it = instances_.find(id);
    if (it == instances_.end()) continue;
    const Instance& instance = it->second;
    // A take that reads pending values has no step identity yet, so its instance id stands for it
    // in the digest.
    among.emplace_back(instance.identity.value_or(instance.id));
    if (instance.state != InstanceState::Absent) {
      waits.insert(instance.id);
      waits.insert(instance.judged_by.begin(), instance.judged_by.end());
    }
  }
  JsonObject identity;
  identity.insert_or_assign("choose", std::string(rule));
  identity.insert_or_assign("among", std::move(among));
  return Value::pending(ValueIdentity{digest_value(JsonValue(std::move(identity))), std::move(waits)});
}

// Runs the judge check queued for this step ahead of its turn, because pick_take is about to read
// the verdicts. If newer steps are still unfinished, the check runs under a checkpoint and is kept
// only if the snapshot did not record a self reference. With no check queued nothing happens.
void Expansion::settle_queued_judges(std::size_t record) {
  auto queued = [&] {
    return std::find_if(deferred_.begin(), deferred_.end(),
                        [&](const DeferredCheck& d) { return d.record == record && d.judge_check; });
  };
  auto it = queued();
  if (it == deferred_.end()) return;
  // A copy is needed, as the queue entry is changed or erased before settle_judges uses the check.
  const DeferredCheck check = *it;
  // Steps made since the check was queued and not finished yet: what the check reads of them now is
  // not what it would read in its turn.
  bool unfinished = false;
  // Record indexes grow as steps are made, so with `queued_records` at 5 the records from 5 on are
  // newer than the check.
  for (std::size_t r : entered_) {
    if (r >= check.queued_records && steps_[r].state == RecordState::Expanding) unfinished = true;
  }
  for (std::size_t r : instantiating_) {
    if (r >= check.queued_records) unfinished = true;
  }
  if (unfinished) {
    // The checkpoint has to be opened before the queue entry is touched, since restoring it is
    // what puts the entry back.
    open_checkpoint();
    snapshots_.push_back(ContextSnapshot{check.queued_records, false});
  }
  it = queued();
  // An entry that also holds an independence check stays queued for that half. Either way the
  // judge half is gone before settle_judges runs, so a nested call for the same step does not find
  // this entry again.
  if (it->independence_check) {
    it->judge_check = false;
  } else {
    deferred_.erase(it);
  }
  settle_judges(check);
  if (!unfinished) return;
  // The flag is read before the pop, because it goes away with the snapshot.
  const bool met_itself = snapshots_.back().self_reference;
  snapshots_.pop_back();
  // Rolled back, the check waits in the queue for its turn again.
  if (met_itself) {
    restore_checkpoint();
  } else {
    close_checkpoint();
  }
}

// Returns the id of the take that speaks for the step, or a value when there is none to name:
// missing, failed or pending. With declared `takes` the pick rule decides; without them the takes
// come from regeneration and the last one that counts is used.
PickResult Expansion::pick_take(std::size_t record, std::optional<std::uint32_t> explicit_take) {
  // A take asked for by number is returned whatever its state or verdict, before any queued judge
  // is settled.
  if (explicit_take) {
    for (const std::string& id : steps_[record].ids) {
      auto it = instances_.find(id);
      if (it != instances_.end() && own_take(it->second) == *explicit_take) return id;
    }
  }
  settle_queued_judges(record);
  // Only ids with an instance are kept, which is why the lookups further down can use the result
  // of `find` without a check.
  std::vector<std::string> ids;
  for (const std::string& id : steps_[record].ids) {
    if (instances_.contains(id)) ids.push_back(id);
  }
  if (ids.empty()) return Value::missing();
  const StepRecord& r = steps_[record];
  const SharedStepMap level = frames_[r.frame].level_steps;
  const std::shared_ptr<const Step> step = level->at(r.name);
  auto state_of = [&](const std::string& id) { return instances_.find(id)->second.state; };
  auto judged = [&](const std::string& id) { return !instances_.find(id)->second.judged_by.empty(); };

  if (step->takes) {
    const Pick pick = step->pick.value_or(Pick{});
    // The recorded take wins, with 1 as the default, and the first id is used if no take has that
    // number. Only the chosen take's judges are waited for, and once they have decided it is
    // returned even if they rejected it.
    if (pick.kind == PickKind::Manual) {
      const Instance& first = instances_.find(ids.front())->second;
      const std::uint32_t wanted = recorded_take(first.path).value_or(1);
      std::string chosen = ids.front();
      for (const std::string& id : ids) {
        if (own_take(instances_.find(id)->second) == wanted) {
          chosen = id;
          break;
        }
      }
      if (judged(chosen) && take_verdict(chosen) == TakeVerdict::Undecided) {
        return pending_choice({chosen}, rule_text(PickKind::Manual));
      }
      return chosen;
    }
    if (pick.kind == PickKind::FirstAccepted) {
      // Order matters: an undecided take holds back an accepted one after it, since it may still
      // be accepted first. Rejected, Undecided, Accepted therefore gives a pending choice.
      // Rejected takes and those whose judge failed are passed over.
      for (const std::string& id : ids) {
        const TakeVerdict verdict = take_verdict(id);
        if (verdict == TakeVerdict::Accepted) return id;
        if (verdict == TakeVerdict::Undecided) return pending_choice(ids, rule_text(PickKind::FirstAccepted));
      }
      return Value::missing();
    }
    // No score is compared until every take is decided, because a later one could still beat the
    // current best.
    for (const std::string& id : ids) {
      if (take_verdict(id) == TakeVerdict::Undecided) return pending_choice(ids, rule_text(PickKind::Best));
    }
    // If no judge reported a usable number, the first take is returned.
    if (pick.best) {
      if (auto best = best_take(ids, *pick.best)) return *best;
    }
    return ids.front();
  }

  // While one take is a Maybe, it is open which take will be the last to run.
  for (const std::string& id : ids) {
    if (state_of(id) == InstanceState::Maybe) return pending_choice(ids, "last");
  }
  // Takes after the one that settled the step never run: the last take that is not absent speaks for
  // the step, or else the last one.
  std::string last = ids.back();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (state_of(*it) != InstanceState::Absent) {
      last = *it;
      break;
    }
  }
  // A blocked or failed take is answered before its judges are asked, as its own state already
  // settles the outcome.
  const InstanceState last_state = state_of(last);
  if (last_state == InstanceState::Blocked || last_state == InstanceState::Failed) return Value::failed(last);
  if (!judged(last)) return last;
  switch (take_verdict(last)) {
    case TakeVerdict::Accepted: return last;
    case TakeVerdict::Undecided: return pending_choice(ids, "last");
    case TakeVerdict::JudgeFailed: return Value::failed(last);
    case TakeVerdict::Rejected: break;
  }
  switch (rejection_policy(last)) {
    case RejectionPolicy::Fail: return Value::failed(last);
    case RejectionPolicy::Skip: return Value::missing();
    case RejectionPolicy::Continue: break;
  }
  // Reached only when the last take was rejected and its policy is Continue. A keep-best rule may
  // still choose an earlier take; otherwise the rejected last take is used.
  if (auto best = keep_best_take(ids)) return *best;
  return last;
}

// Turns the last take that ran into a failure when its rejection leaves the step with no usable
// take and the policy is Fail. Steps without a judged take and steps whose takes are all absent
// are passed over.
void Expansion::fail_rejected_takes() {
  for (std::size_t record = 0; record < steps_.size(); ++record) {
    const StepRecord& r = steps_[record];
    if (r.state != RecordState::Node) continue;
    std::vector<std::string> ids;
    bool judged = false;
    for (const std::string& id : r.ids) {
      auto it = instances_.find(id);
      if (it == instances_.end()) continue;
      judged = judged || !it->second.judged_by.empty();
      ids.push_back(id);
    }
    if (!judged) continue;
    const std::shared_ptr<const Step> step = frames_[r.frame].level_steps->at(r.name);
    std::vector<std::string> ran;
    for (const std::string& id : ids)
      if (instances_.find(id)->second.state != InstanceState::Absent) ran.push_back(id);
    if (ran.empty()) continue;
    // What a reference to the step reads once the rejections are in: with `takes:`, only a
    // `first_accepted` pick is left with nothing when every take is rejected; otherwise the last take
    // that ran speaks for the step.
    if (step->takes) {
      if (step->pick.value_or(Pick{}).kind != PickKind::FirstAccepted) continue;
      if (!std::ranges::all_of(ran, [&](const std::string& id) { return take_verdict(id) == TakeVerdict::Rejected; }))
        continue;
    } else if (take_verdict(ran.back()) != TakeVerdict::Rejected) {
      continue;
    }
    if (rejection_policy(ran.back()) != RejectionPolicy::Fail) continue;
    // The id is noted as read before the state test below, so it is recorded even when the take is
    // not changed.
    results_read_.ids.emplace(ran.back());
    Instance* last = instance_for_update(ran.back());
    // Only a finished take can become Failed here; any other state is kept.
    if (last == nullptr || last->state != InstanceState::Done) continue;
    last->state = InstanceState::Failed;
    // The count covers takes that ran: with three takes of which one is absent, the reason says 2.
    last->reason = ran.size() == 1 ? std::string("it was rejected")
                                   : fmt::format("all {} takes were rejected", ran.size());
  }
}

// A chosen take gives its number; a missing, failed or pending choice is passed on unchanged, so
// the caller sees the same value as a plain reference would.
Value Expansion::picked_take_number(std::size_t record, std::optional<std::uint32_t> explicit_take) {
  PickResult pick = pick_take(record, explicit_take);
  if (auto* id = std::get_if<std::string>(&pick)) {
    auto it = instances_.find(*id);
    return Value(static_cast<double>(it == instances_.end() ? 1 : own_take(it->second)));
  }
  return std::get<Value>(std::move(pick));
}

TakeVerdict Expansion::picked_take_verdict(std::size_t record, std::optional<std::uint32_t> explicit_take) {
  PickResult pick = pick_take(record, explicit_take);
  const auto* id = std::get_if<std::string>(&pick);
  if (!id) return TakeVerdict::Undecided;
  auto it = instances_.find(*id);
  // A take without judges counts as accepted here, whereas take_verdict would call it Undecided.
  if (it == instances_.end() || it->second.judged_by.empty()) return TakeVerdict::Accepted;
  return take_verdict(*id);
}

}  // namespace zu::core
