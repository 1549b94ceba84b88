/*
 * Holds the table of capabilities, with the members a request may carry and the outputs it yields,
 * and checks requests against it. A check looks up the capability by name, refuses members the
 * table doesn't list, then goes through the listed ones for missing or mistyped values. It judges
 * presence and kind alone; limits such as the range of face_limit or the names of the views are
 * left to the adapters. The table is constant, so the pointers and spans handed out stay valid for
 * the whole run.
 */
#include "providers/wire/capabilities.hpp"

#include <array>
#include <cmath>

#include "providers/wire/request_files.hpp"

namespace zu::providers {

// The words complete a sentence in check_capability_request, such as "size is text" or "quad is
// true or false", so each needs to read well after "is".
std::string_view member_kind_words(MemberKind kind) {
  switch (kind) {
    case MemberKind::Text: return "text";
    case MemberKind::Number: return "a number";
    case MemberKind::WholeNumber: return "a whole number";
    case MemberKind::Bool: return "true or false";
    case MemberKind::Object: return "an object";
    case MemberKind::List: return "a list";
    case MemberKind::File: return "a file";
    case MemberKind::FileList: return "a list of files";
    case MemberKind::FilesByName: return "files by name";
    case MemberKind::JsonFileOrObject: return "a JSON file or object";
  }
  // Reached just for a value outside the enumerators listed above.
  return "";
}

bool member_kind_matches(MemberKind kind, const core::JsonValue& value) {
  switch (kind) {
    case MemberKind::Text: return value.is_text();
    case MemberKind::Number: return value.is_number();
    case MemberKind::WholeNumber: {
      if (!value.is_number()) return false;
      const double x = value.number_as_double();
      // The test is on the value and not on how it was written: 3.0 passes and 3.5 fails. isfinite
      // is needed because trunc leaves infinity unchanged, so infinity would otherwise count as
      // whole.
      return std::isfinite(x) && std::trunc(x) == x;
    }
    case MemberKind::Bool: return value.is_bool();
    case MemberKind::Object:
    // Any object passes for JsonFileOrObject, so code that uses the member still has to tell a
    // file from a plain object.
    case MemberKind::JsonFileOrObject: return value.is_object();
    case MemberKind::List: return value.is_list();
    case MemberKind::File: return is_file_marker(value);
    // An empty list passes, as does an empty object for FilesByName below. An adapter that needs
    // at least one file has to check that itself, as check_multiview_views does for its views.
    case MemberKind::FileList:
      if (!value.is_list()) return false;
      for (const core::JsonValue& item : value.as_list())
        if (!is_file_marker(item)) return false;
      return true;
    case MemberKind::FilesByName:
      if (!value.is_object()) return false;
      for (const auto& [name, item] : value.as_object())
        if (!is_file_marker(item)) return false;
      return true;
  }
  return false;
}

namespace {

using K = MemberKind;
using M = CapabilityMember;
using O = CapabilityOutput;

constexpr M kImageGenerate[] = {
    {"prompt", K::Text, true}, {"size", K::Text, false}, {"background", K::Text, false}, {"references", K::FileList, false}};
constexpr M kImageEdit[] = {{"prompt", K::Text, true},     {"size", K::Text, false}, {"background", K::Text, false},
                            {"image", K::File, true},      {"mask", K::File, false}, {"references", K::FileList, false}};
constexpr M kBackgroundRemove[] = {{"image", K::File, true}};
constexpr M kStructuredGenerate[] = {{"prompt", K::Text, true},          {"system", K::Text, false},
                                     {"matte", K::Text, false},          {"max_tokens", K::WholeNumber, false},
                                     {"schema", K::JsonFileOrObject, true}, {"context", K::FileList, false}};
constexpr M kAgentTurn[] = {{"system", K::Text, true},
                            {"messages", K::List, true},
                            {"tools", K::List, true},
                            {"tool_choice", K::Text, true},
                            {"max_tokens", K::WholeNumber, false}};
constexpr M kVideoGenerate[] = {{"prompt", K::Text, true},       {"duration", K::Number, false},
                                {"resolution", K::Text, false},  {"aspect_ratio", K::Text, false},
                                {"first_frame", K::File, false}, {"last_frame", K::File, false}};
// Just views is required. The optional members may still arrive as null, so the adapter supplies
// its own defaults for them.
constexpr M kMeshGenerate[] = {{"face_limit", K::WholeNumber, false}, {"quad", K::Bool, false},
                               {"texture", K::Bool, false},           {"pbr", K::Bool, false},
                               {"views", K::FilesByName, true}};
constexpr M kMeshRig[] = {{"rig_type", K::Text, false},
                          {"skeleton", K::Text, false},
                          {"allow_negative_check", K::Bool, false},
                          {"model", K::File, true}};
constexpr M kSpeechGenerate[] = {{"text", K::Text, true},
                                 {"voice", K::Text, true},
                                 {"stability", K::Number, false},
                                 {"language_code", K::Text, false},
                                 {"max_chars", K::WholeNumber, false}};
constexpr M kMusicGenerate[] = {{"prompt", K::Text, true}, {"duration", K::Number, false}};
constexpr M kSoundGenerate[] = {{"prompt", K::Text, true},
                                {"duration", K::Number, false},
                                {"prompt_influence", K::Number, false},
                                {"loop", K::Bool, false}};

constexpr O kImageOutput[] = {{"image", "image/png"}};
constexpr O kVideoOutput[] = {{"video", "video/mp4"}};
// The mesh adapter answers with either an FBX or a GLB, which the bare "model" leaves open. The
// rig adapter fails unless it has exactly one GLB, so its entry can name the full type.
constexpr O kMeshOutput[] = {{"model", "model"}};
constexpr O kRigOutput[] = {{"model", "model/gltf-binary"}};
constexpr O kAudioOutput[] = {{"audio", "audio/mpeg"}};

// The count has to match the rows: one row too many doesn't compile, while too high a count adds a
// blank entry that a lookup would find under an empty name.
const std::array<CapabilityKind, 11> kCapabilities = {{
    {"image.generate", kImageGenerate, kImageOutput, false},
    {"image.edit", kImageEdit, kImageOutput, false},
    {"background.remove", kBackgroundRemove, kImageOutput, false},
    {"structured.generate", kStructuredGenerate, {}, false},
    {"agent.turn", kAgentTurn, {}, false},
    {"video.generate", kVideoGenerate, kVideoOutput, true},
    {"mesh.generate", kMeshGenerate, kMeshOutput, true},
    {"mesh.rig", kMeshRig, kRigOutput, true},
    {"speech.generate", kSpeechGenerate, kAudioOutput, false},
    {"music.generate", kMusicGenerate, kAudioOutput, false},
    {"sound.generate", kSoundGenerate, kAudioOutput, false},
}};

}  // namespace

std::span<const CapabilityKind> capability_kinds() { return kCapabilities; }

// Names are compared exactly, and the pointer returned leads into the constant table, so callers
// may keep it but don't own it.
const CapabilityKind* capability_descriptor(std::string_view name) {
  for (const CapabilityKind& kind : kCapabilities)
    if (kind.name == name) return &kind;
  return nullptr;
}

std::expected<void, std::string> check_capability_request(std::string_view capability, const core::JsonValue& request) {
  const CapabilityKind* kind = capability_descriptor(capability);
  const std::string name(capability);
  if (kind == nullptr) return std::unexpected(name + " is not a capability ZU ships");
  if (!request.is_object()) return std::unexpected("a request for " + name + " is a JSON object");
  // Unknown members are refused before missing ones are looked for, and whatever their value, null
  // included. A misspelt "promt" is therefore reported as a member the capability doesn't take,
  // not as a missing prompt.
  for (const auto& [member, value] : request.as_object()) {
    bool known = false;
    for (const CapabilityMember& m : kind->members) known = known || m.name == member;
    if (!known) return std::unexpected(name + " takes no member " + member);
  }
  for (const CapabilityMember& m : kind->members) {
    const core::JsonValue* value = request.find(m.name);
    // Null counts as absent: an optional member set to null passes without a kind check, and a
    // required one is reported as needed. Adapters can thus still meet null in a request that
    // passed.
    if (value != nullptr && !value->is_null()) {
      if (!member_kind_matches(m.kind, *value))
        return std::unexpected(std::string(m.name) + " is " + std::string(member_kind_words(m.kind)));
    } else if (m.required) {
      return std::unexpected(name + " needs " + std::string(m.name));
    }
  }
  return {};
}

}  // namespace zu::providers
