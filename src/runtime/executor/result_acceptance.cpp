/*
 * Decides whether a node's answer becomes the step's outputs and facts. Acceptance runs in
 * numbered stages and stops at the first problem; ports, facts and marks are checked and every
 * file is resolved before the first one is stored, so a refusal in those stages comes before any
 * store write. Each failure carries the facts that pass the engine's own limits. The shape checks
 * at the end work on raw JSON instead, for an answer that could not be read as a result, and look
 * for the first thing wrong with it.
 */
#include "runtime/executor/result_acceptance.hpp"

#include <algorithm>

#include "core/text/text.hpp"
#include "runtime/events/json_depth.hpp"
#include "runtime/executor/output_files.hpp"
#include "runtime/host/wording.hpp"
#include "runtime/protocol/file_ref.hpp"
#include "runtime/step_attempt/mark_check.hpp"

namespace zu::runtime {

namespace {

// The first depth that is refused: tests use `>=`, so 509 levels pass and 510 do not, which is why
// the messages say "deeper than 509".
constexpr std::size_t kDepthLimit = 510;

// Returns the refusal's text, or an empty string when the value passes, which is what callers test
// for.
std::string reserved_text(const core::JsonValue& value, std::string_view path) {
  auto checked = core::check_reserved_markers(value, path);
  return checked ? std::string() : checked.error().message;
}

// The result's facts come second, so they replace session facts of the same name. One that
// check_fact_name drops replaces nothing: if the session holds `pages` = 5 and the result's
// `pages` is nested too deep, 5 is kept.
core::JsonObject result_failure_facts(const core::JsonObject& session_facts, const RunResult& result) {
  core::JsonObject facts;
  for (const auto& [name, value] : session_facts) check_fact_name(facts, name, value);
  if (result.facts)
    for (const auto& [name, value] : *result.facts) check_fact_name(facts, name, value);
  return facts;
}

// Takes the session's facts and the result apart, not the merged set, so a session fact survives
// when the result's fact of the same name is what got refused.
AcceptFailure refuse(const core::JsonObject& session_facts, const RunResult& result, std::string message) {
  return {AcceptFailure::Kind::Refused, std::move(message), result_failure_facts(session_facts, result)};
}

// A port waiting for its files: one, a list, or keyed pairs.
struct PendingPort {
  std::string port;
  core::PortShape shape = core::PortShape::Single;
  // Exactly one entry for a Single port, none or more for a list or keyed port. Only a keyed
  // port's entries have a key.
  std::vector<PendingOutputFile> files;
};

}  // namespace

// Drops an unacceptable fact silently, because the step is already failing and the other facts
// should still be kept. Stage 4 of accept_result applies the same three tests but refuses the
// whole result.
void check_fact_name(core::JsonObject& facts, const std::string& name, const core::JsonValue& value) {
  if (name == "cost_usd") return;
  if (!core::check_reserved_markers(value, name)) return;
  if (json_depth(value) >= kDepthLimit) return;
  facts[name] = value;
}

// Works on raw JSON because the answer may not have been readable as a result. A null `object`,
// one that is not an object, or a `facts` of another type leaves just the session's facts.
core::JsonObject collect_failure_facts(const core::JsonObject& session_facts, const core::JsonValue* object) {
  core::JsonObject facts;
  for (const auto& [name, value] : session_facts) check_fact_name(facts, name, value);
  if (object && object->is_object()) {
    const auto& members = object->as_object();
    if (auto found = members.find("facts"); found != members.end() && found->second.is_object())
      for (const auto& [name, value] : found->second.as_object()) check_fact_name(facts, name, value);
  }
  return facts;
}

std::expected<AcceptedResult, AcceptFailure> accept_result(AcceptInputs in, RunResult result) {
  const InstanceContext& context = in.context;
  // The context must have a node type: it is dereferenced here without a test.
  const core::NodeSpec& spec = *context.node_type;
  // 1. Facts and marks: the session's, then the result's.
  core::JsonObject facts = in.session_facts;
  // Merged without filtering, a result's fact replacing the session's of the same name. Stage 4
  // judges the merged set, so a bad session fact refuses the result too unless the result replaced
  // it.
  if (result.facts)
    for (const auto& [name, value] : *result.facts) facts[name] = value;
  // Session marks come first, and the index in later messages counts over the joined list: after
  // two session marks, the result's first mark is `marks[2]`.
  std::vector<Mark> marks = in.session_marks;
  if (result.marks) marks.insert(marks.end(), result.marks->begin(), result.marks->end());

  // 2. Undeclared outputs.
  std::vector<std::string> undeclared;
  // Only the name matters here, so an undeclared port is refused even when it was returned without
  // a value.
  for (const auto& [name, output] : result.outputs)
    if (spec.outputs.count(name) == 0) undeclared.push_back(name);
  if (!undeclared.empty()) {
    // Sorting keeps the message the same whatever order the outputs are iterated in.
    std::sort(undeclared.begin(), undeclared.end());
    std::string names;
    for (const auto& name : undeclared) {
      if (!names.empty()) names += ", ";
      names += core::quote(name);
    }
    return std::unexpected(refuse(in.session_facts, result, spec.name + " returned undeclared outputs [" + names + "]"));
  }

  // 3. Declared ports against their shapes.
  std::vector<PendingPort> ports;
  for (const auto& [port, type] : spec.outputs) {
    auto found = result.outputs.find(port);
    // A port that is named but has no value counts as not returned.
    const bool returned = found != result.outputs.end() && found->second.has_value();
    const std::string base = context.path + "/" + port;
    if (!returned) {
      // Marks without a returned annotations file: the port gets a pending file with no value,
      // which stands for the document the engine writes. This is tested before `optional`, so an
      // optional port is filled as well. With no marks, the ordinary rules for a missing port
      // apply.
      if (port == "annotations" && type.shape == core::PortShape::Single && !marks.empty()) {
        ports.push_back({port, type.shape, {PendingOutputFile{base, port, std::nullopt, std::nullopt}}});
        continue;
      }
      if (type.optional) continue;
      return std::unexpected(refuse(in.session_facts, result, spec.name + " did not return its output " + port));
    }
    const PortOutput& output = *found->second;
    PendingPort pending{port, type.shape, {}};
    // The declared shape decides which form is required, with no conversion between them: a list
    // of one file is refused for a Single port.
    switch (type.shape) {
      case core::PortShape::Single: {
        const auto* one = std::get_if<OutputValue>(&output);
        if (!one) return std::unexpected(refuse(in.session_facts, result, "output " + port + " is one file"));
        pending.files.push_back({base, port, std::nullopt, *one});
        break;
      }
      case core::PortShape::List: {
        const auto* list = std::get_if<OutputList>(&output);
        if (!list) return std::unexpected(refuse(in.session_facts, result, "output " + port + " is a list"));
        // For path `a/b` and port `pages`, the second file is named `a/b/pages[1]` and labelled
        // `pages[1]`. An empty list is accepted and yields a port with no files.
        for (std::size_t i = 0; i < list->list.size(); ++i) {
          std::string index = "[" + std::to_string(i) + "]";
          pending.files.push_back({base + index, port + index, std::nullopt, list->list[i]});
        }
        break;
      }
      case core::PortShape::Keyed: {
        const auto* collection = std::get_if<OutputCollection>(&output);
        if (!collection)
          return std::unexpected(refuse(in.session_facts, result, "output " + port + " is a keyed collection"));
        NameTable<bool> seen;
        for (const auto& [key, value] : collection->collection) {
          if (!seen.insert({key, true}).second)
            return std::unexpected(
                refuse(in.session_facts, result, "output " + port + " holds the key " + core::quote(key) + " twice"));
          std::string index = "[" + key + "]";
          pending.files.push_back({base + index, port + index, key, value});
        }
        break;
      }
    }
    ports.push_back(std::move(pending));
  }

  // 4. Facts.
  for (const auto& [name, value] : facts) {
    // Since the facts are merged by now, a `cost_usd` from the session is refused as well.
    if (name == "cost_usd")
      return std::unexpected(
          refuse(in.session_facts, result, "the fact cost_usd is the engine's: a node may not report it"));
    if (std::string reserved = reserved_text(value, "fact " + name); !reserved.empty())
      return std::unexpected(refuse(in.session_facts, result, std::move(reserved)));
    if (json_depth(value) >= kDepthLimit)
      return std::unexpected(refuse(in.session_facts, result,
                                    "fact " + name + " is nested deeper than 509 levels, which the run's record cannot hold"));
  }

  // 5. Marks.
  for (std::size_t i = 0; i < marks.size(); ++i)
    if (auto refused = check_mark(marks[i]))
      return std::unexpected(refuse(in.session_facts, result, "marks[" + std::to_string(i) + "]: " + *refused));
  // The marks are turned into JSON once. The same list is checked for markers and depth below and
  // then handed to the store, so the annotations document is written from exactly what was
  // checked.
  core::JsonList written;
  written.reserve(marks.size());
  for (const Mark& mark : marks) {
    auto value = mark_to_value(mark);
    if (!value) return std::unexpected(refuse(in.session_facts, result, "a mark ZU cannot write: " + value.error()));
    written.push_back(std::move(*value));
  }
  for (std::size_t i = 0; i < written.size(); ++i) {
    const std::string label = "marks[" + std::to_string(i) + "]";
    if (std::string reserved = reserved_text(written[i], label); !reserved.empty())
      return std::unexpected(refuse(in.session_facts, result, std::move(reserved)));
    if (json_depth(written[i]) >= kDepthLimit)
      return std::unexpected(
          refuse(in.session_facts, result, label + " is nested deeper than 509 levels, which the run's record cannot hold"));
  }

  // 6. Files resolved.
  std::vector<std::vector<AcceptedOutputFile>> accepted(ports.size());
  // Every file of every port is resolved before stage 7 begins, so an unusable last file is found
  // before the first has been stored.
  for (std::size_t p = 0; p < ports.size(); ++p) {
    for (const PendingOutputFile& file : ports[p].files) {
      auto one = accept_output_file(in.work_dir, in.files, file);
      if (!one) return std::unexpected(refuse(in.session_facts, result, std::move(one).error()));
      accepted[p].push_back(std::move(*one));
    }
  }

  // 7. Files kept.
  AcceptedResult out;
  // `accepted[p]` belongs to `ports[p]` and keeps its file order, and `values` follows that order
  // in turn. The keyed case relies on this to pair each value with its key by index.
  for (std::size_t p = 0; p < ports.size(); ++p) {
    std::vector<core::Value> values;
    for (const AcceptedOutputFile& file : accepted[p]) {
      auto stored = store_output_file(file, written, in.store);
      if (!stored) {
        const StoreError& error = stored.error();
        // An error of kind Message stays a refusal; any other kind is the store's own failure and
        // becomes a Fault. Both carry the same facts.
        AcceptFailure failure = refuse(in.session_facts, result, error.message());
        if (error.kind != StoreError::Kind::Message) failure.kind = AcceptFailure::Kind::Fault;
        return std::unexpected(std::move(failure));
      }
      values.push_back(std::move(*stored));
    }
    switch (ports[p].shape) {
      case core::PortShape::Single:
        // `front()` needs a non-empty list, which holds because stage 3 gives every Single port
        // exactly one file.
        out.outputs.insert({ports[p].port, std::move(values.front())});
        break;
      case core::PortShape::List:
        out.outputs.insert({ports[p].port, core::Value(core::ValueList(std::move(values)))});
        break;
      case core::PortShape::Keyed: {
        core::Collection collection;
        // Dereferencing the key depends on stage 3 having set one for each keyed file and on
        // accept_output_file carrying it over.
        for (std::size_t i = 0; i < values.size(); ++i)
          collection.entries.push_back({*accepted[p][i].key, std::move(values[i])});
        out.outputs.insert({ports[p].port, core::Value(std::move(collection))});
        break;
      }
    }
  }
  out.facts = std::move(facts);
  return out;
}

// --- answers that are no RunResult ---

std::optional<std::string> check_output_value(const std::string& path, const core::JsonValue& value) {
  const std::string shape = "output " + path + ": a file is {\"work_path\", \"kind\"?} or {\"file\": <ref>}";
  if (!value.is_object()) return shape;
  const core::JsonObject& object = value.as_object();
  // Once `file` is present it must stand alone, so even a `kind` beside it is a shape error.
  if (auto file = object.find("file"); file != object.end()) {
    if (object.size() != 1) return shape;
    auto read = file_ref_from_value(file->second);
    if (read) return std::nullopt;
    std::string text = humanize_json_error(read.error());
    // Joins the reader's sentence to this one by cutting its first three characters: "it has no
    // kind" becomes "output pages: the file ref has no kind".
    if (text.starts_with("it ")) return "output " + path + ": the file ref " + text.substr(3);
    return "output " + path + ": the file ref is not one: " + text;
  }
  auto work = object.find("work_path");
  if (work == object.end() || !work->second.is_text()) return shape;
  // Beside `work_path` only a text `kind` may appear; any other member fails the shape.
  for (const auto& [name, member] : object) {
    if (name == "work_path") continue;
    if (name != "kind" || !member.is_text()) return shape;
  }
  return std::nullopt;
}

// Meant for an answer whose reading already failed with `error`. The checks go from the outside
// in, and when none of them finds a problem the reader's own error is returned, so the result is a
// complaint even for a well-shaped answer.
std::string check_result_shape(const core::JsonValue& answer, const core::ReadError& error) {
  if (!answer.is_object()) return "the result is not an object";
  const core::JsonObject& object = answer.as_object();
  for (const auto& [name, member] : object)
    if (name != "outputs" && name != "facts" && name != "marks")
      return "the result has a member " + name + ", which is not outputs, facts or marks";
  auto outputs = object.find("outputs");
  if (outputs == object.end() || !outputs->second.is_object()) return "the result's outputs is not an object of ports";
  for (const auto& [port, value] : outputs->second.as_object()) {
    // A null port is well formed; it is not treated as a broken file value.
    if (value.is_null()) continue;
    // The presence of `list` alone settles which form was intended, so a list with an extra member
    // is explained as a malformed list and not as a malformed file. `collection` is handled the
    // same way below.
    if (value.is_object() && value.as_object().count("list") != 0) {
      const auto& members = value.as_object();
      const auto& list = members.find("list")->second;
      if (!list.is_list() || members.size() != 1) return "output " + port + ": a list is {\"list\": [file, \u2026]}";
      for (std::size_t i = 0; i < list.as_list().size(); ++i)
        if (auto problem = check_output_value(port + "[" + std::to_string(i) + "]", list.as_list()[i])) return *problem;
      continue;
    }
    if (value.is_object() && value.as_object().count("collection") != 0) {
      const auto& members = value.as_object();
      const auto& items = members.find("collection")->second;
      if (!items.is_list() || members.size() != 1)
        return "output " + port + ": a keyed collection is {\"collection\": [[key, file], \u2026]}";
      for (const auto& item : items.as_list()) {
        if (!item.is_list() || item.as_list().size() != 2 || !item.as_list()[0].is_text())
          return "output " + port + ": a keyed collection's item is [key, file]";
        // The item's key goes into the path, so a bad file under key `en` of port `text` is
        // reported as `text[en]`.
        if (auto problem = check_output_value(port + "[" + item.as_list()[0].as_text() + "]", item.as_list()[1]))
          return *problem;
      }
      continue;
    }
    if (auto problem = check_output_value(port, value)) return *problem;
  }
  // Both `facts` and `marks` may be missing or null; only a value of another type is a problem.
  if (auto facts = object.find("facts"); facts != object.end() && !facts->second.is_null() && !facts->second.is_object())
    return "the result's facts is not an object";
  if (auto marks = object.find("marks"); marks != object.end() && !marks->second.is_null()) {
    if (!marks->second.is_list()) return "the result's marks is not a list";
    const auto& items = marks->second.as_list();
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto read = mark_from_value(items[i]);
      if (!read) return "marks[" + std::to_string(i) + "]: " + humanize_json_error(read.error());
    }
  }
  return humanize_json_error(error);
}

}  // namespace zu::runtime
