/*
 * Sends one picture for background removal with fixed settings and takes in the picture that comes
 * back. `call` checks route, request and picture while building the body, posts it through
 * `post_fal_run`, and reads the cost before looking for the image. One start time serves the whole
 * call: the post gets the full budget, taking in the result what is left of it. `check_answer`
 * judges the finished answer separately.
 */
#include "providers/fal/fal_background.hpp"

#include "providers/checks/picture_checks.hpp"
#include "providers/fal/fal_output.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/route_contract.hpp"

namespace zu::providers {

namespace {

using core::JsonValue;
using Refusal = std::unexpected<std::string>;

constexpr std::string_view kBackgroundWhat = "fal background removal";
constexpr std::string_view kBackgroundAdapter = "fal-run-birefnet";
constexpr auto kBackgroundBudget = std::chrono::seconds(300);
// Base64 turns three bytes into four characters: 64 MiB / 3 rounds down to 22,369,621, times 4 is
// 89,478,484, and 4 MiB on top gives 93,672,788 bytes.
constexpr std::uint64_t kBackgroundAnswerCap = 4 * (67'108'864ULL / 3) + 4'194'304;

// The checked request body, or the refusal's text.
std::expected<JsonValue, std::string> fal_background_body(const runtime::CallInput& call,
                                                          const FalClients& clients) {
  const auto route = check_contract_adapter(call, kBackgroundAdapter, {"background.remove"});
  // This must pass before `post_fal_run`, which takes the credential without testing it. It also
  // comes before the picture is read, so a refused call reads no file.
  if (auto ok = check_call(call, refusal_of(route), clients.run); !ok) return Refusal(ok.error());
  auto image = read_picture_input(call, call.member("image"), "image");
  if (!image) return Refusal(image.error());
  core::JsonObject body;
  body.insert_or_assign("image_url", std::move(*image));
  body.insert_or_assign("model", "General Use (Light)");
  body.insert_or_assign("operating_resolution", "1024x1024");
  body.insert_or_assign("output_mask", false);
  body.insert_or_assign("refine_foreground", true);
  body.insert_or_assign("output_format", "png");
  body.insert_or_assign("mask_only", false);
  body.insert_or_assign("sync_mode", true);
  return JsonValue(std::move(body));
}

}  // namespace

std::optional<std::string> FalBackgroundAdapter::route_refusal(const runtime::CallInput& call) const {
  return refusal_of(check_contract_adapter(call, kBackgroundAdapter, {"background.remove"}));
}

boost::asio::awaitable<runtime::ExchangeResult> FalBackgroundAdapter::call(const runtime::CallInput& call) {
  const FalClients& clients = clients_;
  // Taken before the body is built, so time spent reading the picture comes off what is left for
  // the result.
  const std::chrono::nanoseconds start = clients.clock->now();
  const TextFilters filters = text_filters(clients.run.redactor);
  auto body = fal_background_body(call, clients);
  if (!body) co_return std::unexpected(runtime::refused_error(filters.finish(body.error())));

  // `post_fal_run` takes a view of this string, so it must stay in this frame until the await is
  // done.
  const std::string path = std::string(trim_slashes(call.route.model));
  auto post = post_fal_run(clients, filters, kBackgroundWhat, path, std::move(*body), kBackgroundBudget,
                           kBackgroundAnswerCap);
  auto answer = co_await std::move(post);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  const JsonValue top(std::move(*answer));

  // Read before the image checks so that each failure below can still report what the call cost.
  const std::optional<core::Usd> cost = fal_reported_cost(top);
  auto failed = [&](const std::string& message) {
    return std::unexpected(runtime::failed_error(filters.finish(message), true, cost));
  };
  const JsonValue* data = top.find("data");
  // Both {"data":{"image":{...}}} and {"image":{...}} are accepted. Once "data" is an object, the
  // top level is not tried, even if "data" has no image.
  const JsonValue* entry = (data != nullptr && data->is_object() ? *data : top).find("image");
  if (entry == nullptr || !entry->is_object())
    co_return failed(std::string(kBackgroundWhat) + " returned no image");

  // If 40 seconds have gone since `start`, 260 of the 300 are left here; once the budget is used
  // up, the limit passed is zero.
  auto take_in = take_fal_output_picture(*entry, kFalBackgroundLimits, clients.run, clients.media_host,
                                         time_left(*clients.clock, start, kBackgroundBudget));
  auto picture = co_await std::move(take_in);
  if (!picture) co_return failed(picture.error());
  runtime::ProviderAnswer out = runtime::new_provider_answer(nullptr, cost);
  runtime::answer_add_file(out, "image", picture->media_type, std::move(picture->bytes));
  co_return out;
}

runtime::AnswerCheck FalBackgroundAdapter::check_answer(const runtime::CallInput&,
                                                        const runtime::ProviderAnswer& answer) const {
  const runtime::ProviderOutput* image = answer.output("image");
  if (image == nullptr) return std::unexpected("the answer carries no image");
  auto bytes = image->view();
  // Getting at the stored bytes can itself fail, and that error becomes the result of the check.
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return check_png_answer(image->media_type, bytes->bytes());
}

}  // namespace zu::providers
