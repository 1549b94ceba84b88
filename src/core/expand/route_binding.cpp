// Which route serves each paid capability of an instance, whether it offers what the step asks of it,
// what the instance costs; and the check that steps kept independent use different models.

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/builtins/call_counts.hpp"
#include "core/builtins/vocabulary.hpp"
#include "core/expand/expansion.hpp"
#include "core/expr/image_request.hpp"
#include "core/routes/route_price.hpp"
#include "core/text/text.hpp"

namespace zu::core {

namespace {

// The members of the with-values that a route's price reads, without copying the rest.
Value price_request(const Route& route, const ValueObject& with) {
  // Only the members found in the with-values are copied, so a missing one is simply absent from
  // the request. The member named by route.price.by may also be in the fixed list below;
  // insert_or_assign then writes the same value twice without harm.
  ValueObject request;
  auto take = [&](std::string_view name) {
    if (auto it = with.find(name); it != with.end()) request.insert_or_assign(std::string(name), it->second);
  };
  if (route.price.by) take(*route.price.by);
  for (std::string_view name : {"duration", "duration_s", "text", "max_chars"}) take(name);
  return Value(std::move(request));
}

// The model after its last "/", in Unicode lower case.
std::string model_key(std::string_view model) {
  // Without a slash the whole name is the key. Both "x/y/Model-A" and "model-a" become "model-a",
  // so the same model reached by different routes compares equal.
  const std::size_t slash = model.rfind('/');
  const std::string_view tail = slash == std::string_view::npos ? model : model.substr(slash + 1);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(tail.data(), static_cast<int32_t>(tail.size())));
  // The root locale keeps the key independent of the machine's language settings; a Turkish
  // locale, for one, would lower "I" to a different letter.
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += names[k];
  }
  return out;
}

}  // namespace

// The cache is keyed by the entry's address, so the copy and the digest are made once per entry,
// on first use. Callers must pass the entry itself, at an address that stays put, and not a
// temporary copy.
const BoundRoute& Expansion::bound_route(const Route& entry) {
  auto [it, fresh] = route_cache_.try_emplace(&entry);
  if (fresh) {
    it->second.route = std::make_shared<const Route>(entry);
    it->second.fingerprint = route_digest(entry);
  }
  return it->second;
}

// Problems are recorded, not returned, so one pass can report several. A capability without a
// route or a route entry is skipped and gets neither a price line nor a binding; one that fails a
// later check is still priced and bound.
void Expansion::bind_routes(const StepBuild& build, const NodeType& type, WithBinding& binding) {
  const Step& step = *build.step;
  const NodeSpec& spec = *type.spec;
  const std::string& path = build.declared_path;
  const NameMap<std::uint32_t> counts = call_counts(spec, binding.with);
  const bool has_route = step.route.has_value();
  // Nothing is paid, so a stated route or requirement could have no effect; each is reported at
  // its own path and the binding is left untouched.
  if (counts.empty()) {
    if (has_route) record_problem(path + ".route", fmt::format("{} makes no paid call", spec.name));
    if (!step.requires_.empty()) {
      record_problem(path + ".requires", fmt::format("{} makes no paid call to check", spec.name));
    }
    return;
  }

  // The set drops duplicates, so a feature required twice is reported once, and it fixes the order
  // in which names appear in messages.
  const std::set<std::string> required(step.requires_.begin(), step.requires_.end());
  // Names already reported as no feature at all; the check of each route below passes over them so
  // that they are not reported a second time.
  std::set<std::string> unknown;
  {
    const Vocabulary& vocabulary = feature_vocabulary();
    std::vector<const std::vector<std::string>*> lists;
    std::vector<std::string> capabilities;
    bool all_known = true;
    for (const auto& [capability, n] : counts) {
      capabilities.push_back(capability);
      const std::vector<std::string>* features = features_of(vocabulary, capability);
      // One capability without a feature list turns off the whole name check, since a name could
      // not be ruled out. It also keeps the null pointer stored in lists from being dereferenced
      // by known.
      if (!features) all_known = false;
      lists.push_back(features);
    }
    if (all_known) {
      auto known = [&](std::string_view feature) {
        return std::any_of(lists.begin(), lists.end(), [&](const std::vector<std::string>* list) {
          return std::find(list->begin(), list->end(), feature) != list->end();
        });
      };
      for (const std::string& name : required) {
        if (known(name)) continue;
        std::string message = fmt::format("{} is not {} feature (spec/capabilities.md)", name, or_list(capabilities));
        // The newer name is suggested only when it is itself a feature of one of the capabilities
        // this step calls.
        if (auto current = current_feature_name(vocabulary, name); current && known(*current)) {
          message += fmt::format("; ZU calls it {}", *current);
        }
        record_problem(path + ".requires", std::move(message));
        unknown.insert(name);
      }
    }
  }

  // These three concern spec.capability alone, so they are worked out once here and used only in
  // the pass of the loop for that capability.
  const std::vector<RequiredFeature> implied = required_features(spec.capability, binding.with);
  const std::optional<std::size_t> pictures = input_picture_count(spec.capability, binding.with);
  const std::optional<std::string> size = unaccepted_size(spec.capability, binding.with);
  for (const auto& [capability, n] : counts) {
    std::optional<std::string> route_text;
    // The step's own route counts only when there is exactly one paid capability. With two, or
    // with an empty route text, each capability takes its route from the types.
    if (counts.size() == 1 && step.route && !step.route->empty()) {
      route_text = *step.route;
    } else {
      route_text = inputs_.types->route_for_capability(capability);
    }
    if (!route_text) {
      record_problem(path + ".route",
                     fmt::format("no route for {}: set route: on the step or routes.{} in ve.veve", capability,
                                 capability));
      continue;
    }
    auto entry = find_route_entry(*inputs_.routes, capability, *route_text);
    if (!entry) {
      record_problem(path + ".route", std::move(entry.error()));
      continue;
    }
    // This must stay a reference: route_refusal and bound_route look up their caches by the
    // entry's address, and a local copy would have a different one.
    const Route& route = **entry;
    if (const std::optional<std::string>& refusal = route_refusal(route)) record_problem(path + ".route", *refusal);
    const std::string text = format_route(route);
    // Features already reported at the with-parameter that implied them, kept so that neither a
    // second parameter nor the requires check repeats them for this route.
    std::set<std::string> reported;
    if (spec.capability && capability == *spec.capability) {
      for (const RequiredFeature& f : implied) {
        if (route.features.contains(f.feature) || reported.contains(f.feature)) continue;
        record_problem(fmt::format("{}.with.{}", path, f.parameter),
                       fmt::format("{} does not support {}", *route_text, f.feature));
        reported.insert(f.feature);
      }
      if (size) {
        record_problem(path + ".with.size",
                       fmt::format("{} takes a size of auto or WIDTHxHEIGHT, not {}", *route_text, *size));
      }
      // Checked only when both the count and the limit are known. Reaching the limit is allowed:
      // with a limit of 4, 4 pictures pass and 5 are reported.
      if (pictures && route.max_input_pictures && *pictures > *route.max_input_pictures) {
        record_problem(path + ".with.references",
                       fmt::format("{} takes at most {} input pictures, not {}", *route_text,
                                   *route.max_input_pictures, *pictures));
      }
    }
    std::vector<std::string> lacking;
    for (const std::string& name : required) {
      if (!unknown.contains(name) && !reported.contains(name) && !route.features.contains(name)) lacking.push_back(name);
    }
    if (!lacking.empty()) {
      record_problem(path + ".requires", fmt::format("{} does not support {}", *route_text, joined(lacking)));
    }
    const Value request = price_request(route, binding.with);
    // Past what one call may carry the route cannot serve the request, whatever it would cost.
    if (const auto past = units_past_max(route, request)) {
      record_problem(fmt::format("{}.with.{}", path, past->member),
                     fmt::format("{} takes at most {} {} a call, not {}", *route_text,
                                 decimal_text(*route.price.max_units),
                                 route.price.unit == PriceUnit::Second ? "seconds" : "characters",
                                 decimal_text(past->units)));
    }
    // The range is for one call and is scaled by the number of calls: a low of 2 and a high of 5
    // over 3 calls gives 6 and 15. The count is widened to 64 bits before multiplying.
    const PriceRange one = route_units_price(route, request);
    const auto calls = static_cast<std::int64_t>(n);
    binding.price_parts.push_back(PriceLine{capability, text, one.low * calls, one.high * calls, n});
    binding.routes.insert_or_assign(capability, bound_route(route));
  }
}

// The serving side is asked once per entry and its answer is kept, including the answer that there
// is no refusal. Without inputs_.serving the stored value stays empty, so no route is refused.
const std::optional<std::string>& Expansion::route_refusal(const Route& entry) {
  auto [it, fresh] = route_refusals_.try_emplace(&entry);
  if (fresh && inputs_.serving) it->second = inputs_.serving->refusal(entry);
  return it->second;
}

PendingSet Expansion::model_keys(const std::vector<std::string>& ids) const {
  PendingSet keys;
  for (const std::string& id : ids) {
    auto it = instances_.find(id);
    // An id without an instance adds no key, and so cannot cause a clash.
    if (it == instances_.end()) continue;
    for (const auto& [capability, bound] : it->second.routes) keys.insert(model_key(bound.route->model));
  }
  return keys;
}

void Expansion::check_independence(const DeferredCheck& check) {
  if (check.step->independent_of.empty()) return;
  const std::string where = check.declared_path + ".independent_of";
  // Collected before the loop, because it is the same for each name compared and does not depend
  // on what expand_step does later.
  const PendingSet own = model_keys(steps_[check.record].ids);
  for (const std::string& name : check.step->independent_of) {
    const std::optional<std::size_t> level = find_step_level(check.frame, name);
    if (!level) {
      record_problem(where, "no step " + quote(name));
      continue;
    }
    // The named step has to be expanded before its instance ids can be read. A failure is recorded
    // and the next name is still checked.
    auto record = expand_step(*level, name);
    if (!record) {
      record_problem(where, std::move(record.error()));
      continue;
    }
    const PendingSet theirs = model_keys(step_instance_ids(*record));
    std::vector<std::string> shared;
    // Both sets must be sorted the same way for this to work. Own keys a and b against c and b
    // give b alone; a step without bound routes has an empty set and shares nothing.
    std::set_intersection(own.begin(), own.end(), theirs.begin(), theirs.end(), std::back_inserter(shared));
    if (!shared.empty()) {
      record_problem(where, fmt::format("shares the model {} with {}; route one of them to a different model",
                                        joined(shared), quote(name)));
    }
  }
}

}  // namespace zu::core
