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
  for (const RedactionRule& rule : redaction_rules()) RE2::GlobalReplace(&out, *rule.pattern, rule.replacement);
  return out;
}

std::string redacted_detail(const Redactor& redactor, std::string_view text) {
  return collapse_and_truncate(redact_text(redactor, text), 500);
}

}  // namespace zu::core
