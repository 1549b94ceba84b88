#pragma once
// A Redactor: the secret values of this process (provider keys, and values one call adds, such as a
// signed URL), each replaced by "[redacted]" wherever it occurs, before the fixed redaction rules run.
// It has no text form of its own, so its values cannot be printed by accident.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zu::core {

using SharedText = std::shared_ptr<const std::string>;

inline SharedText share_text(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// The values without empty ones, longest first in bytes; values of equal length keep their order, so a
// secret is replaced before any shorter one it contains.
std::vector<SharedText> secret_list_longest_first(std::vector<SharedText> values);

class Redactor {
 public:
  // No secrets; the rules still apply.
  Redactor() = default;
  // The values prepared by secret_list_longest_first.
  explicit Redactor(std::vector<SharedText> values) : secrets_(secret_list_longest_first(std::move(values))) {}

  const std::vector<SharedText>& secrets() const noexcept { return secrets_; }
  // This redactor's values (shared, not copied) and one more.
  Redactor with_extra_secret(SharedText value) const;

 private:
  std::vector<SharedText> secrets_;
};

inline Redactor new_redactor(std::vector<SharedText> values) { return Redactor(std::move(values)); }
inline Redactor redactor_with_extra_secret(const Redactor& redactor, SharedText value) {
  return redactor.with_extra_secret(std::move(value));
}

// The text with every secret replaced (longest first, left to right, without overlaps), made valid
// UTF-8, then passed through the redaction rules in their order. Cannot fail.
std::string redact_text(const Redactor& redactor, std::string_view text);

// A provider's detail for a message: redacted, on one line, at most 500 characters.
std::string redacted_detail(const Redactor& redactor, std::string_view text);

}  // namespace zu::core
