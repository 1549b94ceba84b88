/*
 * Turns an image generation or edit call into one JSON run request, and the answer into a file of
 * the call's result. Control goes from the request body, which refuses bad input before anything
 * is sent, through the posted run to the take-in of the single picture described. One start time
 * spans these steps, so time spent on the run is taken from the download. Once a readable answer
 * is in, the cost found in it goes with success and failure alike.
 */
#include "providers/fal/fal_image.hpp"

#include "core/text/text.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/checks/picture_checks.hpp"
#include "providers/fal/fal_output.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/call_prologue.hpp"
#include "providers/wire/image_size.hpp"
#include "providers/wire/json_response.hpp"
#include "providers/wire/route_contract.hpp"

namespace zu::providers {

namespace {

using core::JsonValue;
using Refusal = std::unexpected<std::string>;

constexpr std::string_view kWhat = "fal image generation";
// The allowance of the whole call, not of each request: a run that answers after 580 seconds
// leaves 20 for taking the picture in.
constexpr auto kBudget = std::chrono::seconds(600);
// Room for a 64 MiB picture inline as base64, and the JSON around it.
constexpr std::uint64_t kAnswerCap = 4 * (67'108'864ULL / 3) + 4'194'304;

bool is_edit(const runtime::CallInput& call) { return call.capability == "image.edit"; }

// The `image_size` member of a size: none for absent or null, "auto", or {"width", "height"}.
std::expected<std::optional<JsonValue>, std::string> fal_image_size(const JsonValue* size) {
  // No value here means the body gets no image_size member at all, which is not the same as
  // sending "auto".
  if (size == nullptr || size->is_null()) return std::nullopt;
  if (size->is_text() && size->as_text() == "auto") return JsonValue("auto");
  // A member that is not text takes the error arm, so a number or an object ends in the same
  // refusal as a text that does not parse.
  auto parsed =
      size->is_text() ? parse_image_size(size) : std::expected<ImageSize, std::string>(std::unexpected(""));
  if (!parsed || !parsed->exact) return Refusal("fal image size must be auto or WIDTHxHEIGHT");
  if (auto limits = image_size_limits(parsed->width, parsed->height, "fal"); !limits)
    return Refusal(limits.error());
  core::JsonObject exact;
  exact.insert_or_assign("width", parsed->width);
  exact.insert_or_assign("height", parsed->height);
  return JsonValue(std::move(exact));
}

// Both the body builder and route_refusal go through this, so they apply one contract rule.
std::optional<std::string> fal_image_route_refusal(const runtime::CallInput& call) {
  return refusal_of(check_contract_adapter(call, "zu-fal-image-v1", {"image.generate", "image.edit"}));
}

}  // namespace

std::expected<JsonValue, std::string> fal_image_body(const runtime::CallInput& call,
                                                     const FalClients& clients) {
  if (auto ok = check_call(call, fal_image_route_refusal(call), clients.run); !ok) return Refusal(ok.error());
  auto prompt = image_prompt(call);
  if (!prompt) return Refusal(prompt.error());
  // Exactly 32000 characters still pass.
  if (core::character_count(*prompt) > 32000) return Refusal("the prompt is longer than 32000 characters");
  auto background = image_background(call);
  if (!background) return Refusal(background.error());

  const JsonValue* references = call.member("references");
  // An absent or non-list member counts as zero, which keeps the loop below from following a null
  // pointer.
  const std::size_t reference_count =
      references != nullptr && references->is_list() ? references->as_list().size() : 0;
  if (!is_edit(call) && reference_count > 0) return Refusal("fal image generation takes no references");
  // The edited picture takes a place in image_urls too: 15 references make 16 entries and pass,
  // while a 16th would make 17 and is refused.
  if (is_edit(call) && reference_count >= 16)
    return Refusal("fal image edits support at most 16 input references");

  auto size = fal_image_size(call.member("size"));
  if (!size) return Refusal(size.error());

  core::JsonObject body;
  body.insert_or_assign("prompt", std::string(*prompt));
  body.insert_or_assign("num_images", 1);
  if (*size) body.insert_or_assign("image_size", std::move(**size));
  body.insert_or_assign("quality", "max");
  body.insert_or_assign("background", std::string(*background));
  body.insert_or_assign("output_format", "png");
  if (is_edit(call)) {
    core::JsonList urls;
    // The picture to edit must be the first entry of the list; the references follow in request
    // order.
    auto image = read_picture_input(call, call.member("image"), "image");
    if (!image) return Refusal(image.error());
    urls.emplace_back(std::move(*image));
    for (std::size_t i = 0; i < reference_count; ++i) {
      // The index goes into the name so that a refusal tells which one failed: the third is
      // "references[2]".
      auto reference =
          read_picture_input(call, &references->as_list()[i], "references[" + std::to_string(i) + "]");
      if (!reference) return Refusal(reference.error());
      urls.emplace_back(std::move(*reference));
    }
    body.insert_or_assign("image_urls", std::move(urls));
    if (const JsonValue* mask = call.member("mask"); mask != nullptr && !mask->is_null()) {
      auto read = read_picture_input(call, mask, "mask");
      if (!read) return Refusal(read.error());
      body.insert_or_assign("mask_url", std::move(*read));
    }
  }
  return JsonValue(std::move(body));
}

// The call is held by reference across the suspensions, so the caller must keep it alive until the
// result arrives.
boost::asio::awaitable<runtime::ExchangeResult> FalImageAdapter::call(const runtime::CallInput& call) {
  const FalClients& clients = clients_;
  // Read before the body is built, so that time spent reading input pictures counts against the
  // budget.
  const std::chrono::nanoseconds start = clients.clock->now();
  const TextFilters filters = text_filters(clients.run.redactor);
  auto body = fal_image_body(call, clients);
  if (!body) co_return std::unexpected(runtime::refused_error(filters.finish(body.error())));

  // Slashes at either end of the model would double up or lead the path: "/a/b/" becomes
  // "a/b/text-to-image", or "a/b/edit" for an edit.
  const std::string path = std::string(trim_slashes(call.route.model)) + (is_edit(call) ? "/edit" : "/text-to-image");
  auto post = post_fal_run(clients, filters, kWhat, path, std::move(*body), kBudget, kAnswerCap);
  auto answer = co_await std::move(post);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  // Owns the tree that the pointers below and the take-in refer to, so it must live until the
  // take-in has finished.
  const JsonValue top(std::move(*answer));

  // Looked up on the whole answer rather than under "data", and before the picture is examined, so
  // that each failure below can still report it.
  const std::optional<core::Usd> cost = fal_reported_cost(top);
  auto failed = [&](const std::string& message) {
    return std::unexpected(runtime::failed_error(filters.finish(message), true, cost));
  };
  // The images may sit in a "data" object or at the top level; a "data" of another kind is passed
  // over.
  const JsonValue* data = top.find("data");
  const JsonValue& holder = data != nullptr && data->is_object() ? *data : top;
  const JsonValue* images = holder.find("images");
  // No picture, several pictures and an entry that is not an object fail alike, so element 0 is
  // known to be an object afterwards.
  if (images == nullptr || !images->is_list() || images->as_list().size() != 1 ||
      !images->as_list()[0].is_object())
    co_return failed(std::string(kWhat) + " returned no single image");

  // The time left is worked out here, after the run has answered, and becomes the limit of a
  // download.
  auto take_in = take_fal_output_picture(images->as_list()[0], kFalImageLimits, clients.run,
                                         clients.media_host, time_left(*clients.clock, start, kBudget));
  auto picture = co_await std::move(take_in);
  if (!picture) co_return failed(picture.error());
  runtime::ProviderAnswer out = runtime::new_provider_answer(nullptr, cost);
  // The type sniffed from the bytes is recorded, so there is one even when the answer declared
  // none.
  runtime::answer_add_file(out, "image", picture->media_type, std::move(picture->bytes));
  co_return out;
}

std::optional<std::string> FalImageAdapter::route_refusal(const runtime::CallInput& call) const {
  return fal_image_route_refusal(call);
}

runtime::AnswerCheck FalImageAdapter::check_answer(const runtime::CallInput& call,
                                                   const runtime::ProviderAnswer& answer) const {
  return check_image_answer(call, answer,
                            {.missing = "the answer carries no image", .size = ImageAnswerTerms::Size::Lenient});
}

}  // namespace zu::providers
