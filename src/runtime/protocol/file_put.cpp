/*
 * Reads the params of file.put in two passes. The loop takes out run_id, kind and name and moves
 * the other members into a separate object, which is then read as the source union. An unknown
 * member is thus refused by the source shapes, not by the loop.
 */
#include "runtime/protocol/file_put.hpp"

namespace zu::runtime {

using namespace core;

namespace {

constexpr auto kWorkPath = record<WorkPathSource>("struct variant FilePutSource::WorkPath", RecordForm::ObjectOnly,
                                                  UnknownMembers::Refuse,
                                                  member<&WorkPathSource::work_path>("work_path", TextCodec{}));
constexpr auto kBase64 = record<Base64Source>("struct variant FilePutSource::Base64", RecordForm::ObjectOnly,
                                              UnknownMembers::Refuse,
                                              member<&Base64Source::base64>("base64", TextCodec{}));
constexpr auto kJson = record<JsonSource>("struct variant FilePutSource::Json", RecordForm::ObjectOnly,
                                          UnknownMembers::Refuse, member<&JsonSource::json>("json", AnyCodec{}));
// Each shape has one required member and refuses others, so work_path and base64 together fit
// none, nor does an empty object.
constexpr auto kSource = untagged<FilePutSource>("FilePutSource", kWorkPath, kBase64, kJson);

}  // namespace

ReadResult<FilePutParams> file_put_params_from_value(JsonValue value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct FilePutParams"));
  FilePutParams out;
  bool has_run_id = false;
  JsonObject rest;
  constexpr TextCodec text;
  constexpr Nullable<TextCodec> optional_text{};
  JsonObject& object = value.as_object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it->first;
    JsonValue& member = it.value();
    if (name == "run_id") {
      if (CheckResult refused = text.check(member)) return std::unexpected(std::move(*refused));
      out.run_id = text.take(member);
      has_run_id = true;
    } else if (name == "kind" || name == "name") {
      // A null kind or name passes the check and reads as absent.
      if (CheckResult refused = optional_text.check(member)) return std::unexpected(std::move(*refused));
      (name == "kind" ? out.kind : out.name) = optional_text.take(member);
    } else {
      // For {"run_id": "r", "name": "a", "json": null}, rest ends as {"json": null} and becomes a
      // JsonSource.
      rest.emplace(name, std::move(member));
    }
  }
  // Tested before the source, so params lacking both report run_id.
  if (!has_run_id) return std::unexpected(missing_field("run_id"));
  auto source = read_with(kSource, JsonValue(std::move(rest)));
  if (!source) return std::unexpected(std::move(source).error());
  out.source = std::move(*source);
  return out;
}

}  // namespace zu::runtime
