#include "core/redact/redactor.hpp"

#include <algorithm>
#include <functional>

#include "core/json/utf8.hpp"
#include "core/redact/collapse.hpp"
#include "core/redact/redaction_rules.hpp"
#include "core/text/lossy_utf8.hpp"

namespace zu::core {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Replaces every occurrence of the secret, left to right, without overlaps; true when one was found.
bool replace_secret(std::string& text, std::string_view secret) {
  const std::boyer_moore_horspool_searcher searcher(secret.begin(), secret.end());
  auto at = std::search(text.cbegin(), text.cend(), searcher);
  if (at == text.cend()) return false;
  std::string out;
  out.reserve(text.size());
  auto from = text.cbegin();
  while (at != text.cend()) {
    out.append(from, at);
    out.append(kRedacted);
    from = at + static_cast<std::ptrdiff_t>(secret.size());
    at = std::search(from, text.cend(), searcher);
  }
  out.append(from, text.cend());
  text = std::move(out);
  return true;
}

// Whether a run of 80 characters of the base64 alphabets occurs, which the long-run rule needs.
bool has_long_run(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    const bool member = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '_' || c == '-';
    run = member ? run + 1 : 0;
    if (run >= 80) return true;
  }
  return false;
}

// A rule whose every match holds one of its texts is skipped when the text holds none of them. The
// rules ignore case the Unicode way, so "k" and "s" also match the Kelvin sign and the long s: a text
// with either of those runs every rule.
class RuleFilter {
 public:
  explicit RuleFilter(std::string_view text)
      : exact_(text.find("\xE2\x84\xAA") == std::string_view::npos && text.find("\xC5\xBF") == std::string_view::npos) {
    if (!exact_) return;
    lowered_.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      lowered_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }

  bool may_match(const RedactionRule& rule) const {
    if (!exact_) return true;
    if (rule.needs.empty()) return has_long_run(lowered_);
    for (std::string_view need : rule.needs)
      if (lowered_.find(need) != std::string::npos) return true;
    return false;
  }

 private:
  bool exact_;
  std::string lowered_;
};

}  // namespace

std::vector<SharedText> secret_list_longest_first(std::vector<SharedText> values) {
  std::erase_if(values, [](const SharedText& v) { return !v || v->empty(); });
  std::stable_sort(values.begin(), values.end(),
                   [](const SharedText& a, const SharedText& b) { return a->size() > b->size(); });
  return values;
}

Redactor Redactor::with_extra_secret(SharedText value) const {
  std::vector<SharedText> values = secrets_;
  values.push_back(std::move(value));
  return Redactor(std::move(values));
}

std::string redact_text(const Redactor& redactor, std::string_view text) {
  std::string out(text);
  // Secrets go first, on the bytes as given, so no conversion can hide one from the search.
  for (const SharedText& secret : redactor.secrets()) replace_secret(out, *secret);
  if (!is_utf8(out)) out = lossy_utf8(out);
  // Rules only remove text or put fixed words in, so what the first text lacks, later ones lack too.
  const RuleFilter filter(out);
  for (const RedactionRule& rule : redaction_rules())
    if (filter.may_match(rule)) RE2::GlobalReplace(&out, *rule.pattern, rule.replacement);
  return out;
}

std::string redacted_detail(const Redactor& redactor, std::string_view text) {
  return collapse_and_truncate(redact_text(redactor, text), 500);
}

}  // namespace zu::core
