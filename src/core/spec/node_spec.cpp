/*
 * Turns a declared node type into a NodeSpec, or into a message for the first fault found.
 * build_node_spec drives the work: it checks the type name, reads the ports, checks the params,
 * then reads calls, resources and tools, and fills the spec only after all of that has passed.
 * Calls come after params because a call count may name a param, whose schema then has to bound
 * it. param_maximum works on the finished spec and reads such a bound back.
 */
#include "core/spec/node_spec.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/text/text.hpp"

namespace zu::core {

namespace {

bool full_match(const RE2& pattern, std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace

// `image.resize` passes; `image.`, `image..resize` and `Image` do not, since each word between
// dots needs a leading a-z letter.
bool is_type_name(std::string_view text) {
  static const RE2 pattern(R"([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*)");
  return full_match(pattern, text);
}

bool is_port_name(std::string_view text) {
  static const RE2 pattern(R"([a-z][a-z0-9_]*)");
  return full_match(pattern, text);
}

// Unlike a port name, a tool name may start with a digit and hold hyphens.
bool is_tool_requirement(std::string_view text) {
  static const RE2 pattern(R"([a-z0-9][a-z0-9_-]*(?:\s*[<>=!~].*)?)");
  return full_match(pattern, text);
}

// `role` only shapes the message; inputs, outputs and params share one name rule.
std::expected<void, std::string> check_port_name(std::string_view label, std::string_view role,
                                                 std::string_view name) {
  if (is_port_name(name)) return {};
  return std::unexpected(fmt::format("{}: {} name {} must be a lower_snake word", label, role, quote(name)));
}

std::expected<PortMap, std::string> read_port_map(std::string_view label, std::string_view role,
                                                  const NameMap<std::string>& declared) {
  PortMap ports;
  ports.reserve(declared.size());
  for (const auto& [name, text] : declared) {
    if (auto checked = check_port_name(label, role, name); !checked) return std::unexpected(std::move(checked).error());
    auto type = parse_port_type(text);
    // The type parser's message goes out as it is, without the label.
    if (!type) return std::unexpected(std::move(type).error());
    ports.insert_or_assign(name, std::move(*type));
  }
  return ports;
}

namespace {

// A double holds this value exactly, so taking the minimum against it keeps the later casts in
// range.
constexpr double kU32Max = std::numeric_limits<std::uint32_t>::max();

using Refusal = std::unexpected<std::string>;

std::expected<void, std::string> check_params(const std::string& name, const JsonObject& params) {
  for (const auto& [param, schema] : params) {
    if (auto checked = check_port_name(name, "param", param); !checked) return checked;
    if (!schema.is_object())
      return Refusal(fmt::format("{}: param {} is not a JSON Schema object", name, quote(param)));
    // Both keywords may be absent, but once present they must be real booleans; the text "true" is
    // refused.
    for (const std::string_view keyword : {"x-zu-template", "x-zu-optional"}) {
      const JsonValue* flag = schema.find(keyword);
      if (flag && !flag->is_bool())
        return Refusal(
            fmt::format("{}: param {} has a {} that is not true or false", name, quote(param), keyword));
    }
  }
  return {};
}

// Accepts two forms: a literal count, or the name of a param that supplies it, whose schema must
// then set both a minimum and a maximum.
std::expected<CallCount, std::string> read_call_count(const std::string& name, const JsonObject& params,
                                                      const std::string& capability, const JsonValue& value) {
  const std::string label = fmt::format("{}: calls[{}]", name, quote(capability));
  if (value.is_number()) {
    const double n = value.number_as_double();
    if (n < 1.0) return Refusal(label + " must be at least 1");
    // NaN slips past the test above but is unequal to itself, so it is refused here.
    if (n != std::trunc(n)) return Refusal(label + " must be a whole number");
    // Counts past 32 bits are held at the top: 5000000000 becomes 4294967295.
    return CallCount::of(static_cast<std::uint32_t>(std::min(n, kU32Max)));
  }
  if (value.is_text()) {
    const std::string& param = value.as_text();
    const auto it = params.find(param);
    // Each lookup depends on the one before, so an unknown param and one without a type end in the
    // same refusal. Once `integer` holds, `schema` is known to be non-null.
    const JsonValue* schema = it == params.end() ? nullptr : &it->second;
    const JsonValue* type = schema ? schema->find("type") : nullptr;
    const JsonValue* minimum = schema ? schema->find("minimum") : nullptr;
    const bool integer = type && type->is_text() && type->as_text() == "integer";
    if (!integer || !minimum || !minimum->is_number() || minimum->number_as_double() < 1.0)
      return Refusal(fmt::format("{} names {}, which is not an integer setting with a minimum of at least 1",
                                 label, quote(param)));
    const JsonValue* maximum = schema->find("maximum");
    if (!maximum || !maximum->is_number())
      return Refusal(fmt::format("{} needs {} to set a maximum", label, quote(param)));
    return CallCount::by_param(param);
  }
  return Refusal(label + " is neither a number of at least 1 nor the name of an integer setting");
}

// No "\", and no segment that is empty, "." or "..": relative, normalised, POSIX.
bool is_project_relative_path(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // `a/b` gives `a`, then `b`, and passes. A leading slash makes the first segment empty and a
    // trailing one the last, so `/a` and `a/` fail, as does an empty path.
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::expected<NodeSpec, std::string> build_node_spec(const TypeSpec& d, std::optional<std::string_view> capability) {
  const std::string& name = d.name;
  if (!is_type_name(name))
    return Refusal(fmt::format("node type name {} must be lower_snake words joined by .", quote(name)));

  auto inputs = read_port_map(name, "input", d.inputs);
  if (!inputs) return Refusal(std::move(inputs).error());
  if (auto checked = check_params(name, d.params); !checked) return Refusal(std::move(checked).error());
  auto outputs = read_port_map(name, "output", d.outputs);
  if (!outputs) return Refusal(std::move(outputs).error());

  // All clashes are gathered so that one message can list them. The views point into the keys of
  // `inputs`, which must not be moved before the message is built.
  std::vector<std::string_view> both;
  for (const auto& [port, type] : *inputs)
    if (d.params.find(port) != d.params.end()) both.push_back(port);
  if (!both.empty())
    return Refusal(fmt::format("{}: [{}] declared as both input and param", name, fmt::join(both, ", ")));

  NameMap<CallCount> calls;
  calls.reserve(d.calls.size());
  for (const auto& [called, value] : d.calls) {
    auto count = read_call_count(name, d.params, called, value);
    if (!count) return Refusal(std::move(count).error());
    calls.insert_or_assign(called, std::move(*count));
  }
  // With a capability given, the type itself counts as the one call, so it may not list others.
  if (capability && !calls.empty()) return Refusal(name + ": a capability type is its own one call");

  for (const auto& resource : d.resources) {
    if (!is_project_relative_path(resource))
      return Refusal(fmt::format(
          "{}: resource {} is not a POSIX path relative to the project root with no empty, . or .. segment",
          name, quote(resource)));
  }
  for (const auto& tool : d.tools) {
    if (!is_tool_requirement(tool))
      return Refusal(fmt::format(
          "{}: tool {} is not a name of a-z, 0-9, _ and - with an optional version bound such as >=4.2", name,
          quote(tool)));
  }

  // `d` is const, so its members are copied; only the maps built above can be moved.
  NodeSpec spec;
  spec.version = d.version;
  spec.name = name;
  spec.inputs = std::move(*inputs);
  spec.params = d.params;
  spec.outputs = std::move(*outputs);
  spec.calls = std::move(calls);
  spec.resources = d.resources;
  spec.tools = d.tools;
  spec.view = d.view;
  if (capability) spec.capability = std::string(*capability);
  spec.description = d.description;
  spec.judge = d.judge;
  spec.retry = d.retry;
  return spec;
}

std::uint32_t param_maximum(const NodeSpec& spec, std::string_view param) {
  const auto it = spec.params.find(param);
  if (it == spec.params.end()) return 0;
  const JsonValue* maximum = it->second.find("maximum");
  if (!maximum || !maximum->is_number()) return 0;
  const double m = std::trunc(maximum->number_as_double());
  // Written as a negation so that NaN also returns 0 instead of reaching the cast.
  if (!(m > 0)) return 0;
  return static_cast<std::uint32_t>(std::min(m, kU32Max));
}

}  // namespace zu::core
