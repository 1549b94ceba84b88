#include "core/expand/type_lookup.hpp"

#include <charconv>

#include "core/project/node_type_ref.hpp"
#include "core/text/text.hpp"

namespace zu::core {

namespace {

JsonObject digest_object(const std::map<std::string, std::string, std::less<>>& digests) {
  JsonObject out;
  out.reserve(digests.size());
  for (const auto& [key, digest] : digests) out.insert_or_assign(key, digest);
  return out;
}

}  // namespace

JsonValue node_source_json(const SourceDigests& digests) {
  JsonObject out;
  out.insert_or_assign("files", digest_object(digests.files));
  out.insert_or_assign("resources", digest_object(digests.resources));
  return out;
}

std::shared_ptr<const NodeType> builtin_node_type(const BuiltinType& element) {
  auto type = std::make_shared<NodeType>();
  type->uses = element.uses;
  type->identity = element.uses + "." + std::to_string(element.spec.version.value_or(0));
  type->origin = BuiltinOrigin{element.name, element.major};
  type->spec = std::make_shared<const NodeSpec>(element.spec);
  type->body = element.body;
  return type;
}

UsesResolution CatalogLookup::resolve_uses(std::string_view uses) {
  const std::string text(uses);
  if (auto it = types_.find(text); it != types_.end()) return it->second;
  const std::optional<UsesRef> ref = parse_uses_ref(uses);
  if (!ref) return UsesRefused{"uses: " + quote(uses) + " is zu/<type>@<major>, ./<path>#<name> or ./<path>.yaml"};
  const auto* builtin = std::get_if<BuiltinRef>(&*ref);
  if (!builtin) return UsesRefused{text + ": needs the project's node registry"};
  const std::string unknown = "no built-in node type " + text + "; see zezuv-ud nodes";
  std::uint32_t major = 0;
  const char* first = builtin->major.data();
  const char* last = first + builtin->major.size();
  if (auto [end, ec] = std::from_chars(first, last, major); ec != std::errc() || end != last) {
    return UsesRefused{unknown};
  }
  const BuiltinType* element = find_builtin_type(builtin->name, major);
  if (!element) return UsesRefused{unknown};
  auto type = std::make_shared<NodeType>(*builtin_node_type(*element));
  type->uses = text;
  std::shared_ptr<const NodeType> shared = std::move(type);
  types_.emplace(text, shared);
  return shared;
}

std::expected<FileRef, std::string> CatalogLookup::project_file_ref(std::string_view) {
  return std::unexpected(std::string("project files need the project's node registry"));
}

std::optional<std::string> CatalogLookup::route_for_capability(std::string_view capability) {
  auto it = routes_.find(std::string(capability));
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zu::core
