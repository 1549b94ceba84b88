/*
 * Sets up both halves of a registry test in one constructor: real files under root, and a FakeHost
 * whose modules map is keyed by module path relative to that root. node_declaration supplies the
 * type specs that the module entries hold.
 */
#pragma once
// The registry fixture copied into a temporary folder, and the descriptions a node host would give of
// its modules, closure paths pointing into the copy.

#include <string>
#include <vector>

#include "../fake_host.hpp"
#include "../temp_tree.hpp"
#include "core/spec/type_spec.hpp"

namespace zu::core::testing {

// An empty version leaves the spec unversioned, as for shade below. Every spec gets the same
// single image input and image/png output.
inline TypeSpec node_declaration(std::string name, std::optional<std::uint64_t> version,
                                 std::vector<std::string> resources = {}) {
  TypeSpec spec;
  spec.name = std::move(name);
  spec.inputs.insert_or_assign("image", "image");
  spec.outputs.insert_or_assign("image", "image/png");
  spec.version = version;
  spec.resources = std::move(resources);
  return spec;
}

class StudioProject {
 public:
  StudioProject() {
    tree.copy_fixture("registry/studio", "studio");
    // Must be set before the module entries, because their closure paths are built from root.
    root = tree / "studio";
    host.modules["nodes/tint.py"] = DescribedModule{
        "nodes/tint.py",
        {DescribedType{"tint", node_declaration("tint", 2, {"assets/lut.txt"})},
         DescribedType{"shade", node_declaration("shade", std::nullopt)}},
        {ClosureEntry{"nodes/tint.py", (root / "nodes/tint.py").string()},
         ClosureEntry{"nodes/helpers.py", (root / "nodes/helpers.py").string()}}};
    host.modules["nodes/img/resize.py"] = DescribedModule{
        "nodes/img/resize.py",
        {DescribedType{"resize", node_declaration("resize", 1)}},
        {ClosureEntry{"nodes/img/resize.py", (root / "nodes/img/resize.py").string()}}};
  }

  TempTree tree;
  std::filesystem::path root;
  FakeHost host;
};

}  // namespace zu::core::testing
