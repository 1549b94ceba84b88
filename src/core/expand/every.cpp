// References to the instances of a repeated step: one by its key, `[key]`, or every one, `.*`, as an
// Every whose entries keep the item keys; members map over the entries, and an Every used as a value
// is the collection downstream steps receive.

#include <fmt/format.h>

#include "core/expand/expansion.hpp"
#include "core/expr/eval.hpp"
#include "core/text/text.hpp"

namespace zu::core {

namespace {

std::unexpected<std::string> every_fail(std::string message) { return std::unexpected(std::move(message)); }

// Reported when an entry under `.*` is neither a step nor pending, as a plain value has no
// instances to spread.
constexpr std::string_view kEveryOfRepeat = ".* applies to a repeated step";

}  // namespace

// On a repeat, `.*` makes one entry per item, in item order; on an Every it is applied to each
// entry again. The first entry that fails ends the whole reference with its error.
ExprResult Expansion::every_of(std::size_t frame, const StepReference& reference) {
  EveryReference out;
  if (const auto* repeat = std::get_if<RepeatReference>(&reference)) {
    // A copy: making a reference may expand steps and grow the records.
    const std::vector<std::pair<std::string, std::size_t>> items = steps_[repeat->record].extras().items;
    out.entries.reserve(items.size());
    for (const auto& [key, item] : items) {
      auto value = reference_for(frame, item, std::nullopt);
      if (!value) return value;
      out.entries.push_back(CollectionEntry{key, std::move(*value)});
    }
    return add_reference(std::move(out));
  }
  const auto& every = std::get<EveryReference>(reference);
  for (const CollectionEntry& entry : every.entries) {
    if (entry.value.is_missing()) continue;
    // A pending entry has no instances to list yet, so it turns into a pending value derived from
    // it rather than an error.
    ExprResult result = entry.value.is_step()      ? resolve_step_path(frame, entry.value.as_step().id)
                        : entry.value.is_pending() ? pending_derived(entry.value, "every", {})
                                                   : every_fail(std::string(kEveryOfRepeat));
    if (!result) return result;
    // With outer entries a (holding x and y) and b (holding x) the result is x, y, x: the outer
    // keys go, and equal inner keys stay separate entries.
    if (result->is_step()) {
      if (const auto* inner = std::get_if<EveryReference>(&references_.at(result->as_step().id))) {
        // Nested repeats flatten into one level keyed by the inner keys.
        const std::vector<CollectionEntry> entries = inner->entries;
        out.entries.insert(out.entries.end(), entries.begin(), entries.end());
        continue;
      }
    }
    out.entries.push_back(CollectionEntry{entry.key, std::move(*result)});
  }
  return add_reference(std::move(out));
}

// Maps a member over the entries, each keeping its key. An entry whose value or member is missing
// drops out, so the result can be shorter than `every`.
ExprResult Expansion::every_member(std::size_t frame, const EveryReference& every, std::string_view field) {
  EveryReference out;
  out.verdicts = every.verdicts;
  ExpansionFrame scope(*this, frame);
  // Files the verdict of a node reference's take under the item key. It runs on the entry and then
  // on its member, so where both are node references the member's verdict replaces the entry's.
  auto note_verdict = [&](const std::string& key, const Value& value) {
    if (!value.is_step()) return;
    const auto* found = std::get_if<NodeReference>(&references_.at(value.as_step().id));
    if (!found) return;
    const NodeReference node = *found;  // the pick may grow the table
    const std::optional<std::uint32_t> take = node.judging ? std::optional<std::uint32_t>(node.take) : std::nullopt;
    const TakeVerdict verdict = picked_take_verdict(node.record, take);
    out.verdicts.insert_or_assign(key, static_cast<std::int8_t>(static_cast<std::uint8_t>(verdict)));
  };
  out.entries.reserve(every.entries.size());
  for (const CollectionEntry& entry : every.entries) {
    if (entry.value.is_missing()) continue;
    // Noted before the member is looked up, so the verdict stays even when a missing member drops
    // the entry.
    note_verdict(entry.key, entry.value);
    auto member = apply_field(entry.value, field, scope);
    if (!member) return member;
    if (member->is_missing()) continue;
    note_verdict(entry.key, *member);
    out.entries.push_back(CollectionEntry{entry.key, std::move(*member)});
  }
  return add_reference(std::move(out));
}

// Entries that are still step references must already name what they take: one bare instance among
// them fails the whole collection.
ExprResult Expansion::every_value(const EveryReference& every) {
  Collection collection;
  collection.entries.reserve(every.entries.size());
  for (const CollectionEntry& entry : every.entries) {
    Value value = entry.value;
    if (value.is_step()) {
      const auto* picked = std::get_if<PickedReference>(&references_.at(value.as_step().id));
      if (!picked) return every_fail("name what to take from each instance, e.g. .outputs.image");
      value = picked->value;
    }
    // Each item's file is named by its item key.
    if (value.is_file()) {
      // The rename is done on a copy, so the file held by the reference keeps its name; an entry
      // keyed red yields a file named red.
      FileRef named = value.as_file();
      named.name = entry.key;
      value = Value(std::move(named));
    }
    collection.entries.push_back(CollectionEntry{entry.key, std::move(value)});
  }
  for (const auto& [key, verdict] : every.verdicts) collection.verdicts.insert_or_assign(key, verdict);
  return Value(std::move(collection));
}

// On a repeat, `[key]` picks a single instance by the key's text. On an Every it indexes into each
// entry's value instead and keeps the item keys, so `[2]` never means the entry at position 2.
ExprResult Expansion::repeat_index(std::size_t frame, const StepReference& reference, const Value& key) {
  if (const auto* repeat = std::get_if<RepeatReference>(&reference)) {
    auto text = instance_key_text(key);
    if (!text) return every_fail(std::move(text.error()));
    const StepRecord& r = steps_[repeat->record];
    auto it = r.extras().item_index.find(*text);
    if (it == r.extras().item_index.end()) return every_fail(no_instance_message(quote(*text)));
    return reference_for(frame, r.extras().items[it->second].second, std::nullopt);
  }
  const auto& every = std::get<EveryReference>(reference);
  EveryReference out;
  out.verdicts = every.verdicts;
  out.entries.reserve(every.entries.size());
  ExpansionFrame scope(*this, frame);
  for (const CollectionEntry& entry : every.entries) {
    auto value = apply_index(entry.value, key, scope);
    if (!value) return value;
    out.entries.push_back(CollectionEntry{entry.key, std::move(*value)});
  }
  return add_reference(std::move(out));
}

// A key that is still pending could select whichever instance, so the result waits for what the
// key waits for and for the ids of all the repeat's instances.
ExprResult Expansion::repeat_pending_index(const RepeatReference& repeat, const Value& key) {
  JsonObject identity;
  identity.insert_or_assign("index", key.as_pending().digest);
  PendingSet waits = key.as_pending().pending;
  for (std::string& id : step_instance_ids(repeat.record)) waits.insert(std::move(id));
  return Value::pending(ValueIdentity{digest_value(JsonValue(std::move(identity))), std::move(waits)});
}

}  // namespace zu::core
