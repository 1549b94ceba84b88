#pragma once
// A read-only source of environment variables: the process environment, or a fixed map in tests.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zu::core {

class EnvironmentSource {
 public:
  virtual ~EnvironmentSource() = default;
  // The variable's value; nothing when it is unset or its value is not valid UTF-8.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The environment of this process, read at each call.
class ProcessEnvironment final : public EnvironmentSource {
 public:
  std::optional<std::string> get(std::string_view name) const override;
};

// Variables held in a map; the same UTF-8 rule as the process environment.
class MapEnvironment final : public EnvironmentSource {
 public:
  MapEnvironment() = default;
  MapEnvironment(std::initializer_list<std::pair<std::string_view, std::string_view>> variables) {
    for (auto [name, value] : variables) set(std::string(name), std::string(value));
  }
  void set(std::string name, std::string value) { variables_.insert_or_assign(std::move(name), std::move(value)); }
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace zu::core
