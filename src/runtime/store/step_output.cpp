/*
 * Converts a step's output between the StepOutput tree, its JSON form and evaluation values. The
 * conversions recurse, since lists and collections nest, and those that can fail stop at the first
 * problem and give no partial result. On the JSON side check comes before take: take picks its
 * branch by member name and tests nothing. The walks that gather files go through children in
 * order, and file_digests_by_port numbers files by that order, so changing it would change the
 * keys of read sets.
 */
#include "runtime/store/step_output.hpp"

#include <fmt/format.h>

namespace zu::runtime {

using core::JsonList;
using core::JsonObject;
using core::JsonValue;
using core::Value;
using core::ValueKind;

namespace {

std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

// The doubled braces are fmt's escape for single ones; the message shows {"file"} and so on.
core::ReadError shape_refusal(const JsonValue& value) {
  return {fmt::format(R"(an output is one of {{"file"}}, {{"collection"}}, {{"list"}} or {{"none": true}}, not {})",
                      short_json(value))};
}

// Serves only the refusal in encode_step_output, so the kinds accepted there (null, missing, file,
// list, collection) have no name of their own here.
std::string_view value_kind_name(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Bool: return "a boolean";
    case ValueKind::Number: return "a number";
    case ValueKind::Text: return "text";
    case ValueKind::Object: return "an object";
    case ValueKind::Failed: return "a failed result";
    case ValueKind::Pending: return "a pending value";
    case ValueKind::Step: return "a step";
    default: return "a value";
  }
}

// Copies each entry, so the result does not depend on the output staying alive. A none output
// matches no branch and adds nothing.
void collect_files(const StepOutput& output, std::vector<FileEntry>& out) {
  if (output.is_file()) {
    out.push_back(output.as_file());
  } else if (output.is_list()) {
    for (const auto& item : output.as_list()) collect_files(item, out);
  } else if (output.is_collection()) {
    for (const auto& pair : output.as_collection()) collect_files(pair.output, out);
  }
}

// Gathers pointers, not copies. Kinds without a case, such as text or a pending value, add
// nothing.
void collect_value_files(const Value& value, std::vector<const core::FileRef*>& out) {
  switch (value.kind()) {
    case ValueKind::File: out.push_back(&value.as_file()); break;
    case ValueKind::List:
      for (const auto& item : value.as_list()) collect_value_files(item, out);
      break;
    case ValueKind::Object:
      for (const auto& [_, member] : value.as_object()) collect_value_files(member, out);
      break;
    case ValueKind::Collection:
      for (const auto& entry : value.as_collection().entries) collect_value_files(entry.value, out);
      break;
    default: break;
  }
}

}  // namespace

core::CheckResult StepOutputCodec::check(const JsonValue& value) const {
  if (!value.is_object()) return core::not_an("an output", value, "an object");
  const JsonObject& object = value.as_object();
  // The single member's name says which form the output has, so an empty object or one with two
  // members is refused. This also makes reading *object.begin() below valid.
  if (object.size() != 1) return shape_refusal(value);
  const auto& [name, member] = *object.begin();
  if (name == "file") return kKeyedFileEntry.check(member);
  if (name == "list") {
    if (!member.is_list()) return core::not_an("the items of a list output", member, "a list");
    for (const JsonValue& item : member.as_list())
      if (core::CheckResult refused = check(item)) return refused;
    return std::nullopt;
  }
  if (name == "collection") {
    if (!member.is_list()) return core::not_an("the items of a collection output", member, "a list");
    for (const JsonValue& item : member.as_list())
      if (core::CheckResult refused = check_item(item)) return refused;
    return std::nullopt;
  }
  // Only the literal true counts: {"none": false} and unknown names both end in the shape refusal.
  if (name == "none" && member.is_bool() && member.as_bool()) return std::nullopt;
  return shape_refusal(value);
}

// The tests run in this order so that the list is known to have two elements before the first is
// read. Whether a key repeats is not checked, as duplicates are allowed.
core::CheckResult StepOutputCodec::check_item(const JsonValue& item) const {
  if (!item.is_list() || item.as_list().size() != 2 || !item.as_list()[0].is_text())
    return core::ReadError{fmt::format("an item of a collection output is [key, output], not {}", short_json(item))};
  return check(item.as_list()[1]);
}

// Needs a value that check accepted, and leaves it moved-from.
StepOutput StepOutputCodec::take(JsonValue& value) const {
  auto member = value.as_object().begin();
  const std::string& name = member->first;
  if (name == "file") return StepOutput::file(kKeyedFileEntry.take(member.value()));
  if (name == "list") {
    std::vector<StepOutput> items;
    items.reserve(member->second.as_list().size());
    for (JsonValue& item : member.value().as_list()) items.push_back(take(item));
    return StepOutput::list(std::move(items));
  }
  if (name == "collection") {
    std::vector<OutputPair> pairs;
    pairs.reserve(member->second.as_list().size());
    for (JsonValue& item : member.value().as_list()) pairs.push_back(take_item(item));
    return StepOutput::collection(std::move(pairs));
  }
  // After check, the one form left is {"none": true}.
  return StepOutput::none();
}

// Indexes both elements without testing, so check_item must have passed first.
OutputPair StepOutputCodec::take_item(JsonValue& item) const {
  core::JsonList& pair = item.as_list();
  return OutputPair{std::move(pair[0].as_text()), take(pair[1])};
}

// Writes exactly one member, as check demands. A collection with a none output under the key "a"
// becomes {"collection": [["a", {"none": true}]]}.
JsonValue StepOutputCodec::put(const StepOutput& output) const {
  JsonObject object;
  if (output.is_file()) {
    object.insert({"file", kKeyedFileEntry.put(output.as_file())});
  } else if (output.is_list()) {
    JsonList items;
    items.reserve(output.as_list().size());
    for (const auto& item : output.as_list()) items.push_back(put(item));
    object.insert({"list", std::move(items)});
  } else if (output.is_collection()) {
    JsonList pairs;
    pairs.reserve(output.as_collection().size());
    for (const auto& pair : output.as_collection()) pairs.push_back(JsonList{JsonValue(pair.key), put(pair.output)});
    object.insert({"collection", std::move(pairs)});
  } else {
    object.insert({"none", true});
  }
  return object;
}

JsonValue step_output_to_json(const StepOutput& output) { return StepOutputCodec{}.put(output); }

// The reader takes its value by copy here, so the caller's JSON stays whole although take moves
// parts out.
ReadResult<StepOutput> step_output_from_json(const JsonValue& value) {
  return read_store_record(StepOutputCodec{}, value);
}

// The check runs on the original; the copy is made only for an accepted item, because take_item
// moves out of what it is given.
ReadResult<OutputPair> read_collection_item(const JsonValue& item) {
  if (core::CheckResult refused = StepOutputCodec{}.check_item(item)) return std::unexpected(std::move(refused->message));
  JsonValue copy = item;
  return StepOutputCodec{}.take_item(copy);
}

// A null inside a list becomes a none item instead of being dropped, so the other items keep their
// positions. One refused item, however deep, refuses the whole value.
ReadResult<StepOutput> encode_step_output(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null:
    case ValueKind::Missing: return StepOutput::none();
    case ValueKind::List: {
      std::vector<StepOutput> items;
      items.reserve(value.as_list().size());
      for (const Value& item : value.as_list()) {
        ZU_TRY(encoded, encode_step_output(item));
        items.push_back(std::move(encoded));
      }
      return StepOutput::list(std::move(items));
    }
    case ValueKind::Collection: {
      std::vector<OutputPair> pairs;
      pairs.reserve(value.as_collection().entries.size());
      for (const auto& entry : value.as_collection().entries) {
        ZU_TRY(encoded, encode_step_output(entry.value));
        pairs.push_back(OutputPair{entry.key, std::move(encoded)});
      }
      return StepOutput::collection(std::move(pairs));
    }
    case ValueKind::File: {
      const core::FileRef& file = value.as_file();
      // The nullopt fills the key's place in the entry. An empty key is then treated as no key, so
      // both give the same entry.
      FileEntry entry{file.digest, file.kind, file.name, std::nullopt, file.size};
      if (file.key && !file.key->empty()) entry.key = *file.key;
      return StepOutput::file(std::move(entry));
    }
    // Objects are refused even when they hold files, although value_files does look inside them.
    default:
      return refuse(
          fmt::format("a step output is a file, a list or a collection, not {}", value_kind_name(value)));
  }
}

// A file that the store cannot describe fails the whole conversion, even when it sits deep inside
// a list or collection.
StoreResult<Value> step_output_value(const StepOutput& output, const Store& store) {
  if (output.is_file()) {
    ZU_TRY(file, describe_stored_file(store, output.as_file()));
    return Value(std::move(file));
  }
  if (output.is_list()) {
    core::ValueList items;
    items.reserve(output.as_list().size());
    for (const auto& item : output.as_list()) {
      ZU_TRY(converted, step_output_value(item, store));
      items.push_back(std::move(converted));
    }
    return Value(std::move(items));
  }
  if (output.is_collection()) {
    core::Collection collection;
    collection.entries.reserve(output.as_collection().size());
    for (const auto& pair : output.as_collection()) {
      ZU_TRY(converted, step_output_value(pair.output, store));
      collection.entries.push_back(core::CollectionEntry{pair.key, std::move(converted)});
    }
    return Value(std::move(collection));
  }
  // Null and missing were both encoded as none, so a missing value comes back as null.
  return Value(nullptr);
}

std::vector<FileEntry> step_output_files(const StepOutput& output) {
  std::vector<FileEntry> files;
  collect_files(output, files);
  return files;
}

// The pointers lead into the given value, which must outlive them and stay unchanged while they
// are used.
std::vector<const core::FileRef*> value_files(const Value& value) {
  std::vector<const core::FileRef*> files;
  collect_value_files(value, files);
  return files;
}

std::map<std::string, std::string> file_digests_by_port(const core::ValueObject& values) {
  std::map<std::string, std::string> digests;
  for (const auto& [name, value] : values) {
    // The count restarts for each name and runs on through nesting: "clips" holding [x, [y, z]]
    // gives "clips/0", "clips/1" and "clips/2". A value without files adds no key.
    std::size_t n = 0;
    for (const core::FileRef* file : value_files(value)) digests.emplace(fmt::format("{}/{}", name, n++), file->digest);
  }
  return digests;
}

}  // namespace zu::runtime
