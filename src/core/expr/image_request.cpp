/*
 * Measures an image request from its capability name and its `with:` values. Each of the three
 * request functions first asks is_image_capability, so another capability yields no count, no
 * features and no size complaint. After that, they read single parameters through member, which
 * gives null for an absent key. or_list stands apart and only words a list of names for a message.
 */
#include "core/expr/image_request.hpp"

#include "core/text/text.hpp"

namespace zu::core {

namespace {

bool is_image_capability(std::optional<std::string_view> capability) {
  return capability && (*capability == "image.generate" || *capability == "image.edit");
}

bool is_positive_decimal(std::string_view s) {
  if (s.empty() || s.front() == '0') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits at the first `x`; a second one lands in the height part and fails the digit test, so
// "1x2x3" is refused. A leading zero on either side is refused too.
bool is_exact_size(std::string_view size) {
  const auto x = size.find('x');
  if (x == std::string_view::npos || x == 0) return false;
  return is_positive_decimal(size.substr(0, x)) && is_positive_decimal(size.substr(x + 1));
}

// The forms every picture adapter reads: longer sides are refused by all of them.
bool is_accepted_size(std::string_view size) {
  if (size == "auto") return true;
  const auto x = size.find('x');
  // is_exact_size must come first, since it rules out an `x` of npos. Here `x` doubles as the
  // digit count of the width: "1024x768" gives 4, and 8 - 4 - 1 = 3 for the height.
  return is_exact_size(size) && x <= 6 && size.size() - x - 1 <= 6;
}

const Value* member(const ValueObject& with, std::string_view name) {
  auto it = with.find(name);
  return it == with.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::size_t> input_picture_count(std::optional<std::string_view> capability,
                                               const ValueObject& with) {
  if (!is_image_capability(capability)) return std::nullopt;
  // An edit counts one picture beyond its references, so an edit with two references makes 3.
  const std::size_t base = *capability == "image.edit" ? 1 : 0;
  const Value* references = member(with, "references");
  if (!references || references->is_null() || references->is_missing()) return base;
  if (references->is_list()) return base + references->as_list().size();
  if (references->is_collection()) return base + references->as_collection().entries.size();
  return std::nullopt;
}

std::vector<RequiredFeature> required_features(std::optional<std::string_view> capability,
                                               const ValueObject& with) {
  std::vector<RequiredFeature> out;
  if (!is_image_capability(capability)) return out;
  if (const Value* r = member(with, "references")) {
    if ((r->is_list() && !r->as_list().empty()) ||
        (r->is_collection() && !r->as_collection().entries.empty())) {
      out.push_back({"image_input", "references"});
    }
  }
  if (const Value* m = member(with, "mask"); m && !m->is_null() && !m->is_missing())
    out.push_back({"mask", "mask"});
  // Tests the form only, not the six-digit limit, so "auto" asks for no feature while "1024x1024"
  // asks for exact_size.
  if (const Value* s = member(with, "size"); s && s->is_text() && is_exact_size(s->as_text())) {
    out.push_back({"exact_size", "size"});
  }
  if (const Value* b = member(with, "background"); b && b->is_text()) {
    if (b->as_text() == "opaque") out.push_back({"opaque_background", "background"});
    if (b->as_text() == "transparent") out.push_back({"alpha", "background"});
  }
  return out;
}

std::optional<std::string> unaccepted_size(std::optional<std::string_view> capability, const ValueObject& with) {
  if (!is_image_capability(capability)) return std::nullopt;
  // A size of another kind is the setting's schema's to refuse.
  const Value* size = member(with, "size");
  if (!size || !size->is_text() || is_accepted_size(size->as_text())) return std::nullopt;
  return quote(size->as_text());
}

std::string or_list(const std::vector<std::string>& names) {
  std::string out = "a";
  if (!names.empty() && !names.front().empty() &&
      std::string_view("aeiou").find(names.front().front()) != std::string_view::npos) {
    out = "an";
  }
  out += ' ';
  for (std::size_t k = 0; k < names.size(); ++k) {
    // Three names a, b, c take ", " at k = 1 and " or " at k = 2, giving "a a, b or c".
    if (k > 0) out += k + 1 == names.size() ? " or " : ", ";
    out += names[k];
  }
  return out;
}

}  // namespace zu::core
