/*
 * Turns the feature document into two sorted maps and answers lookups on them. `read_vocabulary`
 * reports bad input to its caller as a text, while `feature_vocabulary` applies it to the carried
 * document and aborts on failure. The lookups return pointers or views into the vocabulary passed
 * in, so their results last only as long as it stays alive and unchanged.
 */
#include "core/builtins/vocabulary.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/builtins/json_record.hpp"

namespace zu::core {

extern const std::string_view kFeaturesText;

std::expected<Vocabulary, std::string> read_vocabulary(std::string_view text) {
  // The two maps let a later entry win; the record itself refuses a repeated member.
  auto parsed = parse_json(text, JsonParseOptions{.repeated_keys_from_depth = 1});
  if (!parsed) return std::unexpected(std::move(parsed).error().message);
  ZU_TRY(root, (JsonRecord::open(*parsed, "", {"kind", "capabilities", "renamed"})));
  Vocabulary vocabulary;
  ZU_TRY(kind, root.text("kind"));
  ZU_TRY(capabilities, root.object("capabilities"));
  ZU_TRY(renamed, root.text_map("renamed"));
  vocabulary.kind = std::move(kind);
  // Capability names are open-ended, so no list of known members can be given for this level; each
  // value is checked by hand and refused with its own path, such as "capabilities.x.0: expected a
  // text".
  for (const auto& [capability, features] : *capabilities) {
    const std::string path = "capabilities." + capability;
    if (!features.is_list()) return std::unexpected(path + ": expected a list");
    std::vector<std::string> names;
    names.reserve(features.as_list().size());
    for (std::size_t i = 0; i < features.as_list().size(); ++i) {
      const JsonValue& f = features.as_list()[i];
      if (!f.is_text()) return std::unexpected(fmt::format("{}.{}: expected a text", path, i));
      names.push_back(f.as_text());
    }
    vocabulary.capabilities.insert_or_assign(capability, std::move(names));
  }
  for (auto& [old_name, current] : renamed) vocabulary.renamed.insert_or_assign(old_name, current);
  return vocabulary;
}

const Vocabulary& feature_vocabulary() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // document is read a single time.
  static const Vocabulary vocabulary = [] {
    auto read = read_vocabulary(kFeaturesText);
    if (!read) {
      std::fprintf(stderr, "features.json is the feature vocabulary, and it does not read: %s\n", read.error().c_str());
      std::abort();
    }
    // The reader accepts any text as the kind, so this comparison is what ties the program to the
    // format it understands.
    if (read->kind != "zu-features-v1") {
      std::fprintf(stderr, "features.json kind is %s, not zu-features-v1\n", read->kind.c_str());
      std::abort();
    }
    return std::move(*read);
  }();
  return vocabulary;
}

const std::vector<std::string>* features_of(const Vocabulary& vocabulary, std::string_view capability) {
  const auto it = vocabulary.capabilities.find(capability);
  return it == vocabulary.capabilities.end() ? nullptr : &it->second;
}

std::optional<std::string_view> current_feature_name(const Vocabulary& vocabulary, std::string_view feature) {
  const auto it = vocabulary.renamed.find(feature);
  // One step only: if a maps to b and b maps to c, asking for a gives b.
  if (it == vocabulary.renamed.end()) return std::nullopt;
  return it->second;
}

}  // namespace zu::core
