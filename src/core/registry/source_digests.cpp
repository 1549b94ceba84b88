/*
 * Turns one set of digests into two JSON forms: a plain object to show, and one marked with a kind
 * that is hashed into a single digest.
 */
#include "core/registry/source_digests.hpp"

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

std::string node_source_digest(const SourceDigests& digests) {
  JsonObject out;
  // The kind is hashed too, so changing its text or adding a key changes the digests, and existing
  // lock entries no longer match.
  out.insert_or_assign("kind", "zu-node-source-v1");
  out.insert_or_assign("files", digest_object(digests.files));
  out.insert_or_assign("resources", digest_object(digests.resources));
  return digest_value(JsonValue(std::move(out)));
}

}  // namespace zu::core
