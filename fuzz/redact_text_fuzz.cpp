// Redaction: planted keys never survive, the result is UTF-8 and the same as with every rule run,
// and excerpts stay within their cut.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/utf8.hpp"
#include "core/redact/collapse.hpp"
#include "core/redact/redaction_rules.hpp"
#include "core/redact/redactor.hpp"
#include "core/text/lossy_utf8.hpp"

using namespace zu::core;

namespace {

constexpr std::string_view kKeyAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).length) ++n;
  return n;
}

// Whether the key could be made anew by the rules: a data URL's "DATA:" is written back as "data:".
bool ends_in_data(std::string_view key) {
  if (key.size() < 4) return false;
  std::string tail(key.substr(key.size() - 4));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == "data";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() < 2) return 0;
  const std::size_t key_count = static_cast<unsigned char>(in[0]) % 7;
  const std::size_t limit = static_cast<unsigned char>(in[1]);
  in.remove_prefix(2);
  // Keys of at least 9 characters, which no replacement text holds.
  std::vector<std::string> keys;
  for (std::size_t k = 0; k < key_count && !in.empty(); ++k) {
    const std::size_t length = 9 + static_cast<unsigned char>(in[0]) % 40;
    in.remove_prefix(1);
    if (in.size() < length) break;
    std::string key;
    for (char c : in.substr(0, length)) key += kKeyAlphabet[static_cast<unsigned char>(c) % kKeyAlphabet.size()];
    in.remove_prefix(length);
    if (!ends_in_data(key)) keys.push_back(std::move(key));
  }
  std::string text(in);
  std::vector<SharedText> secrets;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::size_t at = text.empty() ? 0 : (k * 7919 + text.size() / 3) % text.size();
    text.insert(at, keys[k]);
    secrets.push_back(share_text(keys[k]));
  }
  const Redactor redactor = new_redactor(secrets);
  const std::string out = redact_text(redactor, text);
  if (!is_utf8(out)) std::abort();
  for (const std::string& key : keys)
    if (out.find(key) != std::string::npos) std::abort();
  // Skipping the rules a text cannot match changes nothing: every rule run on every text agrees.
  std::string all = text;
  for (const SharedText& secret : redactor.secrets())
    for (std::size_t at = all.find(*secret); at != std::string::npos; at = all.find(*secret, at + 10))
      all.replace(at, secret->size(), "[redacted]");
  all = lossy_utf8(all);
  for (const RedactionRule& rule : redaction_rules()) RE2::GlobalReplace(&all, *rule.pattern, rule.replacement);
  if (all != out) std::abort();
  const std::string detail = redacted_detail(redactor, text);
  if (!is_utf8(detail) || characters(detail) > 500) std::abort();
  const std::string cut = collapse_and_truncate(text, limit);
  // A limit of 0 still leaves the ellipsis of a text that had something to show.
  if (!is_utf8(cut) || characters(cut) > std::max<std::size_t>(limit, 1)) std::abort();
  const std::string first = first_characters(text, limit);
  if (!is_utf8(first) || characters(first) > limit) std::abort();
  return 0;
}
