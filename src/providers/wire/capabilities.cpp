#include "providers/wire/capabilities.hpp"

#include <array>

namespace zu::providers {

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
constexpr O kMeshOutput[] = {{"model", "model"}};
constexpr O kRigOutput[] = {{"model", "model/gltf-binary"}};
constexpr O kAudioOutput[] = {{"audio", "audio/mpeg"}};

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
  for (const auto& [member, value] : request.as_object()) {
    bool known = false;
    for (const CapabilityMember& m : kind->members) known = known || m.name == member;
    if (!known) return std::unexpected(name + " takes no member " + member);
  }
  for (const CapabilityMember& m : kind->members) {
    const core::JsonValue* value = request.find(m.name);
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
