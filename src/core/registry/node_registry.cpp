/*
 * Resolves `uses` texts to node types or workflows and computes the source digests by which
 * project types are identified. A text is looked up in the type cache, parsed, and handed on by
 * its kind; a project node then passes through its module's description, its spec and its digests
 * before a NodeType is made. A type or workflow is cached once it has resolved, so a refused text
 * is tried again on the next call. The caches are plain maps with no mutex, so resolving calls on
 * one registry must not run at the same time.
 */
#include "core/registry/node_registry.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/project/node_type_ref.hpp"
#include "core/project/project_paths.hpp"
#include "core/text/text.hpp"

namespace zu::core {
namespace fs = std::filesystem;

namespace {

// Follows links, and an error such as a missing path counts as "not a regular file" instead of
// throwing.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The last "/"-segment after any trailing "/" is removed.
std::string_view last_segment(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // "a/b/" has become "a/b" by now and gives "b"; a text of slashes alone ends empty. The result
  // is a view into the caller's text and must not outlive it.
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// After the last "." of the last segment, when that "." does not lead the segment.
std::optional<std::string_view> extension_of(std::string_view rel) {
  const std::string_view name = last_segment(rel);
  const std::size_t dot = name.rfind('.');
  // "a/.py" has no extension and "x.tar.gz" has "gz". "x." has an empty extension, which is not
  // the same as none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

UsesRefused refused(std::string message) { return UsesRefused{std::move(message)}; }

// Not empty, no backslash, and no segment that is empty, "." or "..".
bool is_relative_label(std::string_view label) {
  if (label.empty() || label.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = label.find('/', start);
    const std::string_view part = label.substr(start, slash == std::string_view::npos ? label.npos : slash - start);
    // The empty-part test also catches a leading slash, so "/a" is refused as absolute, and a
    // trailing one, as in "a/".
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

NodeRegistry::NodeRegistry(fs::path root, std::vector<std::string> sources, LockMap lock,
                           DefaultRouteMap capability_routes)
    : root_(std::move(root)),
      sources_(std::move(sources)),
      capability_routes_(std::move(capability_routes)),
      lock_(std::move(lock)) {}

UsesResolution NodeRegistry::resolve_uses(std::string_view text, NodeHostOps& host) {
  // Holds built-in and project types. Workflows have a cache of their own, keyed by path, which is
  // consulted after parsing.
  if (auto it = type_cache_.find(text); it != type_cache_.end()) return it->second;
  const std::optional<UsesRef> ref = parse_uses_ref(text);
  if (!ref) return refused(fmt::format("uses: {} is zu/<type>@<major>, ./<path>#<name> or ./<path>.yaml", quote(text)));

  if (const auto* builtin = std::get_if<BuiltinRef>(&*ref)) {
    const std::string unknown = fmt::format("no built-in node type {}; see zezuv-ud nodes", text);
    std::uint32_t major = 0;
    const char* first = builtin->major.data();
    const char* last = first + builtin->major.size();
    // The whole text must be a number that fits 32 bits: trailing characters leave end short of
    // last, and an overflow sets ec. Both are refused just like an unknown type. Leading zeros
    // pass, so "01" is major 1.
    if (auto [end, ec] = std::from_chars(first, last, major); ec != std::errc() || end != last) return refused(unknown);
    const BuiltinType* element = find_builtin_type(builtin->name, major);
    if (!element) return refused(unknown);
    std::shared_ptr<const NodeType> type = builtin_node_type(*element);
    if (type->uses == text) return type;
    // The same type under another writing of its major (zu/image.resize@01).
    auto copy = std::make_shared<NodeType>(*type);
    // Nothing but `uses` changes. The identity stays that of the catalog type, so both writings
    // compare as the same type, and the cached original, which others share, is left untouched.
    copy->uses = std::string(text);
    std::shared_ptr<const NodeType> shared = std::move(copy);
    type_cache_.insert_or_assign(std::string(text), shared);
    return shared;
  }
  if (const auto* node = std::get_if<ProjectNodeRef>(&*ref)) return resolve_project_node(text, node->file, node->attr, host);
  if (const auto* workflow = std::get_if<WorkflowRef>(&*ref)) return resolve_workflow(text, workflow->file);
  return refused(fmt::format("{}: published node packages are not available yet", text));
}

// The file is tested before the host is asked, so a missing, outside or non-Python path costs no
// host call. A failing host call gives an ErrorRecord; a module the host reports as failed is a
// refusal of this text instead.
UsesResolution NodeRegistry::resolve_project_node(std::string_view text, const std::string& file,
                                                  const std::string& attr, NodeHostOps& host) {
  const fs::path p = root_ / fs::path(file);
  const std::string_view n = last_segment(file);
  if (!is_regular(p)) return refused(fmt::format("{}: no file {}", text, n));
  const std::optional<std::string> rel = project_relative_text(root_, p);
  if (!rel) return refused(fmt::format("{} is outside the project", n));
  const std::optional<std::string_view> extension = extension_of(*rel);
  if (!extension) return refused(fmt::format("{}: no node host for modules without a suffix yet", text));
  if (*extension != "py") return refused(fmt::format("{}: no node host for .{} modules yet", text, *extension));

  // The project-relative path is the cache key, not the text, so several types of one module share
  // a single description.
  auto module = describe_module(*rel, host);
  if (!module) return ErrorRecord{std::move(module.error().message), ErrorClass::Host};
  if (const auto* failed = std::get_if<FailedModule>(&*module)) return refused(failed->error);
  const auto& described = std::get<DescribedModule>(*module);
  const DescribedType* declared = nullptr;
  for (const auto& type : described.types)
    if (type.attribute == attr) {
      declared = &type;
      break;
    }
  if (!declared) return refused(fmt::format("{}: {} is not declared with @node", text, attr));

  // The spec is built before the digests, so a bad declaration is refused without reading any
  // source file.
  auto spec = build_node_spec(declared->spec, std::nullopt);
  if (!spec) return refused(fmt::format("{}: {}", text, spec.error()));
  auto digests = source_digests(described.closure, declared->spec.resources);
  if (!digests) return refused(fmt::format("{}: {}", text, digests.error()));

  const std::string label = *rel + "#" + attr;
  const std::string digest = node_source_digest(*digests);
  std::string identity;
  std::optional<std::string> lock_problem;
  // For version 3 of Blur in nodes/a.py the identity, and the lock key, is nodes/a.py#Blur@3. A
  // differing digest does not refuse the type but is recorded on it, and a type with no lock entry
  // passes without a problem. The key must be formed as the lock pass forms it, or no entry would
  // be found.
  if (spec->version) {
    identity = fmt::format("{}@{}", label, *spec->version);
    if (auto it = lock_.find(identity); it != lock_.end() && it->second != digest)
      lock_problem = fmt::format(
          "{}: its source changed but version {} did not; bump the version, or confirm no change in behaviour "
          "with zezuv-ud lock --same {}",
          text, *spec->version, label);
  } else {
    // Without a version the digest itself is part of the identity, so a source change makes a new
    // identity and the lock is not consulted.
    identity = label + "@source:" + digest;
  }

  // Digests, identity and spec are moved from here, so whatever is derived from them has to be
  // computed above. A type with a lock problem is cached with it, and each later use sees the same
  // problem.
  auto type = std::make_shared<const NodeType>(
      NodeType{std::move(*digests), std::string(text), std::move(identity), ProjectOrigin{*rel, attr},
               std::move(lock_problem), std::make_shared<const NodeSpec>(std::move(*spec)), BodyKind::Project});
  type_cache_.insert_or_assign(std::string(text), type);
  return type;
}

UsesResolution NodeRegistry::resolve_workflow(std::string_view text, const std::string& file) {
  const fs::path p = root_ / fs::path(file);
  if (!is_regular(p)) return refused(fmt::format("{}: no workflow file {}", text, file));
  const fs::path q = normalize_path(p);
  // Texts that normalise to the same path share one loaded workflow. The lookup can precede the
  // test for being inside the project, since a path is stored only after passing that test.
  if (auto it = workflow_cache_.find(q.native()); it != workflow_cache_.end()) return it->second;
  const std::optional<std::string> rel = project_relative_text(root_, q);
  if (!rel) return refused(fmt::format("{}: {} is outside the project", text, file));
  auto loaded = load_workflow_file(q, *rel, *rel);
  if (!loaded) return std::move(loaded).error();
  auto shared = std::make_shared<const LoadedWorkflow>(std::move(*loaded));
  workflow_cache_.insert_or_assign(q.native(), shared);
  return shared;
}

std::expected<ModuleDescription, HostFailure> NodeRegistry::describe_module(const std::string& module,
                                                                            NodeHostOps& host) {
  // Callers get a copy, so they may move parts out of it without harming the cache.
  if (auto it = describe_cache_.find(module); it != describe_cache_.end()) return it->second;
  DescribeRequest request;
  request.targets.push_back(DescribeTarget{module, std::nullopt});
  auto answer = host.describe(request);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (answer->modules.empty())
    return std::unexpected(HostFailure{"the node host answered describe without " + module, std::nullopt});
  // One target was sent, so the first module answered is taken as its description. A failed module
  // is stored as well: it is not asked for again by this registry, even if its file changes
  // meanwhile.
  ModuleDescription first = std::move(answer->modules.front());
  describe_cache_.insert_or_assign(module, first);
  return first;
}

std::expected<SourceDigests, std::string> NodeRegistry::source_digests(const std::vector<ClosureEntry>& closure,
                                                                       const std::vector<std::string>& resources) const {
  SourceDigests out;
  for (const ClosureEntry& entry : closure) {
    // Labels become keys of the digested object. An absolute one would make the same source digest
    // differently in another folder.
    if (!is_relative_label(entry.label))
      return std::unexpected(
          fmt::format("the node host named a source file {}, which is not a relative path", quote(entry.label)));
    auto digest = digest_regular_file(entry.path);
    if (!digest) return std::unexpected(fmt::format("cannot read {}: {}", entry.label, digest.error()));
    out.files.insert_or_assign(entry.label, std::move(digest->sha256));
  }
  for (const std::string& resource : resources) {
    // Two levels of result: the outer one fails when reading fails, while an empty inner one means
    // that the resource is not a project file. Either one refuses the whole set, so no digest is
    // made from part of the sources.
    auto digest = digest_optional_project_file(root_, resource);
    if (!digest) return std::unexpected("cannot read " + digest.error().message);
    if (!*digest) return std::unexpected(fmt::format("declared resource {} is not a project file", resource));
    out.resources.insert_or_assign(resource, std::move((*digest)->sha256));
  }
  return out;
}

std::expected<SourceDigests, std::string> NodeRegistry::declared_type_source_digests(const ModuleDescription& module,
                                                                                     std::string_view attribute) const {
  // Works from the description passed in and touches neither the caches nor the lock, which lets
  // the lock pass describe many modules in one request and still get its digests here.
  if (const auto* failed = std::get_if<FailedModule>(&module)) return std::unexpected(failed->error);
  const auto& described = std::get<DescribedModule>(module);
  for (const auto& type : described.types)
    if (type.attribute == attribute) return source_digests(described.closure, type.spec.resources);
  return std::unexpected(fmt::format("{}: {} is not declared with @node", described.path, attribute));
}

std::optional<std::string_view> NodeRegistry::route_for_capability(std::string_view capability) const {
  auto it = capability_routes_.find(std::string(capability));
  if (it == capability_routes_.end()) return std::nullopt;
  // The view points into the registry's own map and must not outlive the registry.
  return std::string_view(it->second);
}

std::shared_ptr<const NodeType> NodeRegistry::builtin_node_type(const BuiltinType& element) {
  if (auto it = type_cache_.find(element.uses); it != type_cache_.end()) return it->second;
  auto type = std::make_shared<const NodeType>(
      NodeType{std::nullopt, element.uses, fmt::format("{}.{}", element.uses, element.spec.version.value_or(0)),
               BuiltinOrigin{element.name, element.major}, std::nullopt, std::make_shared<const NodeSpec>(element.spec),
               element.body});
  type_cache_.insert_or_assign(element.uses, type);
  return type;
}

}  // namespace zu::core
