#include "core/project/takes_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/documents/document_validation.hpp"
#include "core/record/codec.hpp"
#include "core/yaml/loader.hpp"
#include "core/yaml/writer.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// A take number as a YAML document may hold it, an integer or an integral float, from 1 to kMaxTakes.
struct TakeNumberCodec {
  using value_type = std::uint32_t;
  static bool holds(const JsonValue& v) {
    const double n = v.is_number() ? v.number_as_double() : 0;
    return n >= 1 && n <= kMaxTakes && std::floor(n) == n;
  }
  CheckResult check(const JsonValue& v) const {
    if (holds(v)) return std::nullopt;
    return ReadError{"not a take number ZU can hold"};
  }
  std::uint32_t take(JsonValue& v) const { return static_cast<std::uint32_t>(v.number_as_double()); }
  JsonValue put(std::uint32_t take) const { return JsonValue(take); }
};

// One step's entry, the picked take's result first.
constexpr auto kTakeChoice = record<TakeChoice>("struct TakeChoice", RecordForm::ObjectOnly, UnknownMembers::Skip,
                                                optional_member<&TakeChoice::result>("result", TextCodec{}),
                                                member<&TakeChoice::take>("take", TakeNumberCodec{}));

}  // namespace

fs::path takes_file_path(const fs::path& folder, std::string_view workflow_id) {
  std::string name(workflow_id);
  name += ".takes.yaml";
  return folder / name;
}

Result<TakesMap> read_takes(const fs::path& path, std::string_view label) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return TakesMap{};
    return std::unexpected(io_error_with_path(label, std::error_code(errno, std::generic_category())));
  }
  // The file itself: through a link the takes would be read from, and written to, a file of someone's
  // choosing.
  if (S_ISLNK(st.st_mode)) return fail(ErrorClass::Io, fmt::format("{}: not a file", label));
  ZU_TRY(document, read_yaml_file(path, label));
  if (!document.is_object())
    return fail(ErrorClass::Document, fmt::format("{}: a takes file maps step paths to takes", label));

  // Said before the schema, whose words for a too-large take would not say why.
  for (const auto& [step, entry] : document.as_object()) {
    const JsonValue* take = entry.find("take");
    if (take && take->is_number() && take->number_as_double() > kMaxTakes)
      return fail(ErrorClass::Document,
                  fmt::format("{}: {}.take: {} is above {}, the most takes a step may have", label, step,
                              format_number(take->number_as_double()), kMaxTakes));
  }
  ZU_TRY_VOID(validate_document(DocumentKind::Takes, document, label));

  TakesMap takes;
  takes.reserve(document.as_object().size());
  for (auto it = document.as_object().begin(); it != document.as_object().end(); ++it) {
    // The schema has judged the entry; what it lets through and ZU cannot hold is the take.
    auto choice = read_with(kTakeChoice, std::move(it.value()));
    if (!choice)
      return fail(ErrorClass::Document, fmt::format("{}: {}.take: {}", label, it->first, choice.error().message));
    takes.insert_or_assign(it->first, std::move(*choice));
  }
  return takes;
}

Result<std::string> write_takes(std::string_view label, const TakesMap& takes) {
  std::string text = fmt::format("# {}: written by `zezuv-ud reroll` and `zezuv-ud pick`; commit it\n", label);
  if (takes.empty()) return text;
  std::vector<const std::pair<std::string, TakeChoice>*> entries;
  entries.reserve(takes.size());
  for (const auto& entry : takes) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  JsonObject document;
  document.reserve(entries.size());
  for (const auto* entry : entries) document.insert_or_assign(entry->first, kTakeChoice.put(entry->second));
  auto yaml = write_yaml(JsonValue(std::move(document)));
  if (!yaml) return fail(ErrorClass::Document, fmt::format("{}: {}", label, yaml.error().message));
  return text + *yaml;
}

}  // namespace zu::core
