#pragma once
// The feature vocabulary: for each capability the features a route of it may offer, and the old names
// of renamed features. Read once per process from the features.json the program carries.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zu::core {

struct Vocabulary {
  std::string kind;
  // Sorted by name; each list in document order. A name given twice keeps its later entry.
  std::map<std::string, std::vector<std::string>, std::less<>> capabilities;
  std::map<std::string, std::string, std::less<>> renamed;  // old name to current name
};

// One JSON document and nothing after it but blanks; the kind is not checked here.
std::expected<Vocabulary, std::string> read_vocabulary(std::string_view text);
// The carried vocabulary, read on first use and shared read-only. A carried vocabulary that does not
// read, or is of another kind, is an internal fault that stops the program.
const Vocabulary& feature_vocabulary();
// The features of a capability, or none when the capability is not listed (unlike an empty list).
const std::vector<std::string>* features_of(const Vocabulary& vocabulary, std::string_view capability);
// The current name of a renamed feature, or none when the name was never renamed.
std::optional<std::string_view> current_feature_name(const Vocabulary& vocabulary, std::string_view feature);

}  // namespace zu::core
