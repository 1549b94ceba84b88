/*
 * Builds one gateway client and enters the adapters made from it into the registry, call adapters
 * for work answered in one exchange and job adapters for work collected later. The public function
 * supplies the system's entropy source and leaves the rest to the inner one.
 */
#include "providers/nq/register_nq.hpp"

#include <memory>

#include "providers/nq/nq_chat.hpp"
#include "providers/nq/nq_image.hpp"
#include "providers/nq/nq_mesh.hpp"
#include "providers/nq/nq_rig.hpp"
#include "providers/nq/nq_video.hpp"

namespace zu::providers {

namespace {

// register_nq with the client id drawn from `entropy`.
void register_nq_with(ProviderRegistry& registry, const ProviderSetup& setup, EntropySource& entropy) {
  // Made once, before the adapters: a second client here would draw a separate id.
  const NqClient client = nq_client_new(setup, entropy);
  std::shared_ptr<runtime::CallAdapter> image = std::make_shared<NqImageAdapter>(client);
  register_adapter(registry, "image.generate", "nq", {image});
  register_adapter(registry, "image.edit", "nq", {image});
  // The chat adapter is one class in two instances, told apart by its kind. The explicit cast to
  // the base pointer picks the call or the job form of the entry.
  register_adapter(registry, "structured.generate", "nq",
                   {std::shared_ptr<runtime::CallAdapter>(std::make_shared<NqChatAdapter>(client, NqChatKind::Structured))});
  register_adapter(registry, "agent.turn", "nq",
                   {std::shared_ptr<runtime::CallAdapter>(std::make_shared<NqChatAdapter>(client, NqChatKind::AgentTurn))});
  register_adapter(registry, "video.generate", "nq",
                   {std::shared_ptr<runtime::JobAdapter>(std::make_shared<NqVideoAdapter>(client))});
  register_adapter(registry, "mesh.generate", "nq",
                   {std::shared_ptr<runtime::JobAdapter>(std::make_shared<NqMeshAdapter>(client))});
  register_adapter(registry, "mesh.rig", "nq", {std::shared_ptr<runtime::JobAdapter>(std::make_shared<NqRigAdapter>(client))});
}

}  // namespace

void register_nq(ProviderRegistry& registry, const ProviderSetup& setup) {
  register_nq_with(registry, setup, system_entropy());
}

}  // namespace zu::providers
