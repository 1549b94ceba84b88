#include "providers/stand_in/stand_in_output.hpp"

#include "core/redact/collapse.hpp"
#include "core/redact/redactor.hpp"
#include "core/text/text.hpp"
#include "providers/checks/answer_checks.hpp"
#include "providers/wire/capabilities.hpp"
#include "providers/wire/media_type.hpp"

namespace zu::providers {

namespace {

using runtime::ProviderAnswer;
using runtime::StandInFile;
using Refusal = std::unexpected<std::string>;

constexpr std::size_t kShownLimit = 96;
constexpr std::string_view kGltf = "model/gltf-binary";
constexpr std::string_view kFbx = "model/fbx";

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9]+(?:/[a-z0-9.+-]+)?$
bool well_formed_kind(std::string_view kind) {
  const std::size_t slash = kind.find('/');
  // Without a slash the count is npos, so `type` is the whole text: "fbx" passes, while "model/",
  // "/fbx" and "a/b/c" are refused.
  const std::string_view type = kind.substr(0, slash);
  if (type.empty()) return false;
  for (char c : type)
    if (!lower_or_digit(c)) return false;
  if (slash == std::string_view::npos) return true;
  const std::string_view sub = kind.substr(slash + 1);
  if (sub.empty()) return false;
  for (char c : sub)
    if (!lower_or_digit(c) && c != '.' && c != '+' && c != '-') return false;
  return true;
}

// What the bytes of a mesh are, or nothing.
std::optional<std::string_view> mesh_kind(std::string_view bytes) {
  if (bytes.starts_with("glTF")) return kGltf;
  if (bytes.starts_with("Kaydara FBX Binary")) return kFbx;
  return std::nullopt;
}

// A missing member (null pointer) fails; a member present with the value null passes.
bool is_text_or_null(const core::JsonValue* v) { return v != nullptr && (v->is_null() || v->is_text()); }
bool is_bool_or_null(const core::JsonValue* v) { return v != nullptr && (v->is_null() || v->is_bool()); }

// The sizes are compared as well as the names looked up, so an extra member is refused: three
// members with three names found leaves room for no other.
bool rig_facts_shape(const core::JsonValue& data) {
  if (!data.is_object() || data.as_object().size() != 1) return false;
  const core::JsonValue* facts = data.find("facts");
  if (facts == nullptr || !facts->is_object() || facts->as_object().size() != 3) return false;
  const core::JsonValue* override_flag = facts->find("advisory_override");
  return is_bool_or_null(facts->find("riggable")) && is_text_or_null(facts->find("checked_rig_type")) &&
         override_flag != nullptr && override_flag->is_bool();
}

// Good for one answer: run moves answer_ out at the end, and the registry and call are held by
// reference, so both must outlive the object.
class Conversion {
 public:
  Conversion(const runtime::AdapterRegistry& registry, const runtime::CallInput& call)
      : registry_(registry), call_(call), answer_(runtime::new_provider_answer(core::JsonValue(), std::nullopt)) {}

  std::expected<ProviderAnswer, std::string> run(std::vector<StandInFile> files, core::JsonValue data) {
    // Null for a capability outside the table, which sends the answer down the looser path.
    const CapabilityKind* kind = capability_descriptor(call_.capability);
    auto converted = kind ? known(*kind, std::move(files), std::move(data)) : unknown(std::move(files), std::move(data));
    if (!converted) return refuse(converted.error());
    const runtime::RegistryEntry* entry = registry_.get(call_.capability, call_.route.provider);
    auto checked = entry ? runtime::entry_check_answer(*entry, call_, answer_)
                         : check_answer_outputs(call_, answer_, registry_.redactor());
    if (!checked) return refuse(checked.error());
    return std::move(answer_);
  }

 private:
  std::expected<void, std::string> known(const CapabilityKind& kind, std::vector<StandInFile> files,
                                         core::JsonValue data) {
    // Two passes over the names, both before any bytes move: this one refuses a declared output
    // without a file, the next a file without a declared output.
    for (const CapabilityOutput& out : kind.outputs) {
      bool given = false;
      for (const StandInFile& file : files) given = given || file.name == out.port;
      if (!given) return Refusal("the answer holds no " + std::string(out.port));
    }
    for (const StandInFile& file : files) {
      bool declared = false;
      for (const CapabilityOutput& out : kind.outputs) declared = declared || file.name == out.port;
      if (!declared) return Refusal(call_.capability + " returns no file named " + name(file));
    }
    // Kept for take_data, which reports it as the mesh's fact.
    std::optional<std::string> model_kind;
    for (StandInFile& file : files) {
      std::string_view declared;
      for (const CapabilityOutput& out : kind.outputs)
        if (file.name == out.port) declared = out.media_type;
      // A declared type with a slash is a full media type and settles the kind by itself; one
      // without leaves the choice to the file's bytes. This must come before answer_add_file,
      // which is given the bytes by move.
      auto settled = declared.find('/') != std::string_view::npos ? media_kind(file, declared) : model_file_kind(file);
      if (!settled) return Refusal(std::move(settled).error());
      if (call_.capability == "mesh.generate" && file.name == "model") model_kind = *settled;
      runtime::answer_add_file(answer_, file.name, *settled, std::move(file.bytes));
    }
    return take_data(std::move(data), model_kind);
  }

  std::expected<void, std::string> unknown(std::vector<StandInFile> files, core::JsonValue data) {
    for (StandInFile& file : files) {
      if (!file.kind) return Refusal(name(file) + " has no kind, and " + call_.capability + " names none for it");
      if (!well_formed_kind(*file.kind)) return Refusal(name(file) + " is " + shown_kind(*file.kind) + ", not a kind");
      runtime::answer_add_file(answer_, file.name, *file.kind, std::move(file.bytes));
    }
    answer_.data = std::move(data);
    return {};
  }

  // A declared media type: a file without a kind takes it; one with a kind must name it exactly.
  std::expected<std::string, std::string> media_kind(const StandInFile& file, std::string_view declared) {
    if (file.kind && *file.kind != declared)
      return Refusal(name(file) + " is " + shown_kind(*file.kind) + ", not " + std::string(declared));
    return std::string(declared);
  }

  // A mesh is binary glTF or FBX; a kind given must be one of them and agree with the bytes.
  std::expected<std::string, std::string> model_file_kind(const StandInFile& file) {
    if (file.kind && *file.kind != kGltf && *file.kind != kFbx)
      return Refusal(name(file) + " is " + shown_kind(*file.kind) + ", not model/gltf-binary or model/fbx");
    // The bytes decide: a file called model/fbx that begins with "glTF" is refused, and one given
    // no kind becomes model/gltf-binary.
    const std::optional<std::string_view> shown = mesh_kind(file.bytes);
    if (!shown) return Refusal(name(file) + " is neither binary glTF nor binary FBX");
    // *file.kind can be shown raw here, as the check above left only the two known constants.
    if (file.kind && *file.kind != *shown) return Refusal(name(file) + " is " + *file.kind + ", not " + std::string(*shown));
    return std::string(*shown);
  }

  std::expected<void, std::string> take_data(core::JsonValue data, const std::optional<std::string>& model_kind) {
    const std::string& capability = call_.capability;
    if (capability == "mesh.rig") {
      if (!rig_facts_shape(data))
        return Refusal(R"(mesh.rig returns its data as {"facts": {"riggable", "checked_rig_type", "advisory_override"}})");
      answer_.data = std::move(data);
      return {};
    }
    if (capability == "agent.turn") {
      answer_.data = std::move(data);
      return {};
    }
    if (capability == "structured.generate") {
      // The value under "json" is not examined here, only that it is the sole member.
      if (!data.is_object() || data.as_object().size() != 1 || data.find("json") == nullptr)
        return Refusal(R"(structured.generate returns its data as {"json": <value>})");
      answer_.data = std::move(data);
      return {};
    }
    if (capability == "mesh.generate" || capability == "video.generate") {
      if (!data.is_null()) return Refusal(capability + "'s data is taken from its file: answer null");
      core::JsonObject facts;
      if (capability == "mesh.generate") {
        facts.insert({"model_kind", core::JsonValue(model_kind.value_or(""))});
      } else {
        // The clip is read from answer_, because known() has already moved the bytes out of the
        // StandInFile.
        auto bytes = answer_.output("video")->view();
        if (!bytes) return Refusal(std::move(bytes).error());
        auto video = check_video_output(bytes->bytes());
        if (!video) return Refusal("the answer's video is not a clip ZU can read: " + video.error());
        facts = video_facts_object(*video).as_object();
      }
      // An FBX mesh ends up as {"facts": {"model_kind": "model/fbx"}}.
      core::JsonObject wrapped;
      wrapped.insert({"facts", core::JsonValue(std::move(facts))});
      answer_.data = core::JsonValue(std::move(wrapped));
      return {};
    }
    // For the remaining capabilities answer_.data keeps the null it was built with; data sent
    // anyway is refused rather than dropped.
    if (!data.is_null()) return Refusal(capability + " returns no data");
    return {};
  }

  // A file name as a message shows it: redacted first, so no cut can leave part of a secret behind.
  std::string name(const StandInFile& file) const { return shown_text(core::redact_text(registry_.redactor(), file.name)); }

  // A kind the stand-in chose: as it is only when well formed and short, else quoted and cut.
  std::string shown_kind(std::string_view kind) const {
    // Redaction comes before the shape test, so the test judges the text that will be shown.
    const std::string redacted = core::redact_text(registry_.redactor(), kind);
    if (well_formed_kind(redacted) && redacted.size() <= kShownLimit) return redacted;
    // A 500-character kind is first cut to 97, which bounds what is quoted yet leaves one
    // character past the limit of 96, so the last step still has something to cut.
    return core::collapse_and_truncate(core::quote(core::first_characters(redacted, kShownLimit + 1)), kShownLimit);
  }

  // Covers the parts not redacted on their own, such as the capability and the texts of the
  // checks.
  Refusal refuse(const std::string& message) const { return Refusal(core::redact_text(registry_.redactor(), message)); }

  const runtime::AdapterRegistry& registry_;
  const runtime::CallInput& call_;
  ProviderAnswer answer_;
};

}  // namespace

std::expected<void, std::string> check_stand_in_request(std::string_view capability, const core::JsonValue& request) {
  if (capability_descriptor(capability) == nullptr) return {};
  return check_capability_request(capability, request);
}

std::expected<ProviderAnswer, std::string> stand_in_output(const runtime::AdapterRegistry& registry,
                                                           const runtime::CallInput& call,
                                                           std::vector<StandInFile> files, core::JsonValue data) {
  return Conversion(registry, call).run(std::move(files), std::move(data));
}

}  // namespace zu::providers
