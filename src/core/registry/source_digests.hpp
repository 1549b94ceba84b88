#pragma once
// What a project node type's identity rests on: the digest of every source file its module's closure
// holds and of every resource it declares, and the node source object built from them.

#include <map>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/project/node_host_ops.hpp"

namespace zu::core {

// Label or resource path to digest, each in byte order of the keys; a repeated key keeps its last digest.
struct SourceDigests {
  std::map<std::string, std::string, std::less<>> files;
  std::map<std::string, std::string, std::less<>> resources;
  friend bool operator==(const SourceDigests&, const SourceDigests&) = default;
};

// {files, resources}: how a plan shows a type's source.
JsonValue node_source_json(const SourceDigests& digests);
// The digest of {kind: "zu-node-source-v1", files, resources}.
std::string node_source_digest(const SourceDigests& digests);

}  // namespace zu::core
