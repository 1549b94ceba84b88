#pragma once
// The Tripo multiview mesh adapter: `mesh.generate` on routes whose contract names
// "tripo-multiview". Submit uploads the pictures of two to four views, one after another in the order
// front, back, left, right, and creates one multiview-to-model task; collect waits up to 1200
// seconds for it and answers with its model (an FBX when there is one, else the GLB).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "providers/tripo/tripo_client.hpp"
#include "runtime/calls/provider_adapter.hpp"

namespace zu::providers {

// The names that are not "front", "back", "left" or "right", in their order. The gateway's mesh
// adapter filters its views with it too.
std::vector<std::string> multiview_view_name(const std::vector<std::string>& names);

struct MultiviewRequest {
  core::JsonValue options;  // "quad", "texture", "pbr", then "face_limit" when given
  core::JsonValue views;    // the request's `views` object
};

// The task options and views of a request, or the refusal's text.
std::expected<MultiviewRequest, std::string> check_multiview_views(const core::JsonValue& request);

struct MultiviewPicture {
  std::string view;
  std::string media_type;  // "image/png" or "image/jpeg"
  std::string bytes;
};

class TripoMeshAdapter final : public runtime::JobAdapter {
 public:
  explicit TripoMeshAdapter(TripoClient tripo) : tripo_(std::move(tripo)) {}
  boost::asio::awaitable<runtime::SubmitResult> submit(const runtime::CallInput& call) override;
  boost::asio::awaitable<runtime::CollectResult> collect(const runtime::CallInput& call,
                                                         const core::JsonValue& handle) override;
  std::optional<std::string> route_refusal(const runtime::CallInput& call) const override;

 private:
  TripoClient tripo_;
};

}  // namespace zu::providers
