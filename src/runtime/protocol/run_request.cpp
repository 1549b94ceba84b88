#include "runtime/protocol/run_request.hpp"

namespace zu::runtime {

using namespace core;

namespace {

JsonValue takes_value(const std::vector<std::uint32_t>& take) {
  JsonList out;
  out.reserve(take.size());
  for (std::uint32_t t : take) out.emplace_back(t);
  return JsonValue(std::move(out));
}

JsonValue instance_value(const RunInstance& instance) {
  JsonObject out;
  out.reserve(5);
  out.emplace("id", JsonValue(instance.id));
  out.emplace("path", JsonValue(instance.path));
  out.emplace("step", JsonValue(instance.step));
  out.emplace("key", instance.key ? JsonValue(*instance.key) : JsonValue());
  out.emplace("take", takes_value(instance.take));
  return JsonValue(std::move(out));
}

JsonValue body_value(const RunBody& body) {
  JsonObject out;
  if (const auto* module = std::get_if<ModuleBody>(&body)) {
    out.emplace("path", JsonValue(module->path));
    out.emplace("attribute", JsonValue(module->attribute));
  } else {
    out.emplace("builtin", JsonValue(std::get<BuiltinBody>(body).builtin));
  }
  return JsonValue(std::move(out));
}

JsonValue staged_value(const StagedInput& input) {
  if (const auto* file = std::get_if<FileRef>(&input)) return file_ref_to_value(*file);
  JsonObject out;
  JsonList items;
  if (const auto* list = std::get_if<StagedList>(&input)) {
    items.reserve(list->list.size());
    for (const FileRef& f : list->list) items.push_back(file_ref_to_value(f));
    out.emplace("list", JsonValue(std::move(items)));
  } else {
    const auto& collection = std::get<StagedCollection>(input).collection;
    items.reserve(collection.size());
    for (const auto& [key, f] : collection) items.emplace_back(JsonList{JsonValue(key), file_ref_to_value(f)});
    out.emplace("collection", JsonValue(std::move(items)));
  }
  return JsonValue(std::move(out));
}

template <typename T, typename F>
JsonValue map_value(const OrderedMap<T>& map, F&& write) {
  JsonObject out;
  out.reserve(map.size());
  for (const auto& [name, value] : map) out.emplace(name, write(value));
  return JsonValue(std::move(out));
}

}  // namespace

std::expected<JsonValue, std::string> run_params_to_value(const RunParams& p) {
  JsonValue timeout;
  if (p.timeout_s) {
    auto n = number_from_f64(*p.timeout_s);
    if (!n) return std::unexpected("timeout_s: " + n.error().message);
    timeout = std::move(*n);
  }
  JsonObject out;
  out.reserve(12);
  out.emplace("run_id", JsonValue(p.run_id));
  out.emplace("instance", instance_value(p.instance));
  out.emplace("type", JsonValue(p.type));
  out.emplace("body", body_value(p.body));
  out.emplace("params", JsonValue(p.params));
  out.emplace("param_files", map_value(p.param_files, file_ref_to_value));
  out.emplace("inputs", map_value(p.inputs, staged_value));
  out.emplace("work_dir", JsonValue(p.work_dir));
  out.emplace("resources", map_value(p.resources, [](const std::string& s) { return JsonValue(s); }));
  out.emplace("tools", map_value(p.tools, [](const std::optional<std::string>& s) {
                return s ? JsonValue(*s) : JsonValue();
              }));
  out.emplace("calls", map_value(p.calls, [](std::uint64_t n) { return JsonValue(n); }));
  out.emplace("timeout_s", std::move(timeout));
  return JsonValue(std::move(out));
}

}  // namespace zu::runtime
