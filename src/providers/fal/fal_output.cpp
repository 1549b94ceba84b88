/*
 * Takes in one output picture, decoded from a data URL or downloaded from the media host, and
 * gives its bytes with the type sniffed from them. A TakeIn checks the entry, gets the bytes by
 * one of the two paths, then puts both through the same type and dimension checks. Its helpers
 * return plain failure text, which the run step redacts on the way out. The redactor is state
 * these steps share, and it has to learn a URL before a message could quote it.
 */
#include "providers/fal/fal_output.hpp"

#include <algorithm>

#include "core/facts/facts.hpp"
#include "core/text/ascii.hpp"
#include "core/text/unicode_space.hpp"
#include "providers/fal/fal_client.hpp"
#include "providers/transport/transport.hpp"
#include "providers/wire/data_url.hpp"
#include "providers/wire/media_type.hpp"

namespace zu::providers {

namespace {

using Failure = std::unexpected<std::string>;

// "+"? digits, fitting 64 bits, after trimming.
std::optional<std::uint64_t> content_length(std::string_view text) {
  text = core::trim_ascii_space(text);
  // Only one sign is dropped: "+5" reads as 5, while "++5" fails in the loop and "+" alone at the
  // empty check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked, since either can overflow: 18446744073709551615 is the largest value
    // read, and with a final 6 instead the addition overflows and gives none.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, std::uint64_t(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

// The normalized declared type when it is an allowed picture type; "fal image media type must be
// <label>" for anything else (not a text included).
std::expected<std::string, std::string> check_fal_media_type(std::string_view declared,
                                                             const FalOutputLimits& limits) {
  auto refuse = [&] { return Failure("fal image media type must be " + std::string(limits.label)); };
  auto normalized = normalize_media_type(declared, "image");
  if (!normalized) return refuse();
  // The comparison is exact, so the types in the limits must be written in the normalized form.
  if (std::find(limits.types.begin(), limits.types.end(), std::string_view(*normalized)) ==
      limits.types.end())
    return refuse();
  return std::move(*normalized);
}

std::expected<std::string, std::string> check_fal_media_type(const core::JsonValue& declared,
                                                             const FalOutputLimits& limits) {
  // Checked first because as_text below needs a text; a number or a list gets the same message as
  // a type outside the limits.
  if (!declared.is_text()) return Failure("fal image media type must be " + std::string(limits.label));
  return check_fal_media_type(std::string_view(declared.as_text()), limits);
}

// "width" or "height" of the entry: none when absent or null, else an unsigned 1 to 4294967295, else
// "fal output image <key> must be a positive integer".
std::expected<std::optional<std::uint32_t>, std::string> read_fal_dimension(const core::JsonValue& entry,
                                                                            std::string_view key) {
  const core::JsonValue* value = entry.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  // The upper bound keeps the cast from changing the value: 4294967296 would otherwise become 0.
  if (value->is_u64() && value->as_u64() >= 1 && value->as_u64() <= 4'294'967'295ULL)
    return static_cast<std::uint32_t>(value->as_u64());
  return Failure("fal output image " + std::string(key) + " must be a positive integer");
}

// Both declared dimensions against the decoded picture; nothing asked when neither is declared.
std::expected<void, std::string> check_fal_image_dimensions(const core::JsonValue& entry,
                                                            std::string_view bytes,
                                                            std::string_view media_type) {
  auto width = read_fal_dimension(entry, "width");
  if (!width) return Failure(width.error());
  auto height = read_fal_dimension(entry, "height");
  if (!height) return Failure(height.error());
  // With neither dimension declared the picture is not decoded here, so the check costs nothing.
  if (!*width && !*height) return {};
  if (!*width || !*height) return Failure("fal output image dimensions must include both width and height");
  auto facts = core::image_bytes_facts(bytes, media_type);
  // Two layers are tested, an error and a result without facts; both mean that there is no size to
  // compare with.
  if (!facts || !*facts) return Failure("fal output image is not decodable");
  // Both sides must match exactly: a declared 1024 by 1024 against decoded bytes of 1024 by 1536
  // is refused.
  if ((*facts)->width != **width || (*facts)->height != **height)
    return Failure("fal output image dimensions do not match decoded bytes");
  return {};
}

// The steps that fetch the bytes give them with the type the picture was declared as, if any.
struct Fetched {
  std::string bytes;
  // Always set for a data URL, which must carry an allowed type. For a download it comes from the
  // entry, else from the Content-Type header, and is empty when neither gives one.
  std::optional<std::string> declared;
};

// Serves one picture. The entry, limits and client are kept by reference and must outlive the run,
// while the media host and redactor are own copies; the redactor gains secrets as the run goes on.
class TakeIn {
 public:
  TakeIn(const core::JsonValue& entry, const FalOutputLimits& limits, const ProviderClient& client,
         std::string_view media_host)
      : entry_(entry),
        limits_(limits),
        client_(client),
        media_host_(media_host),
        redactor_(client.redactor) {}

  boost::asio::awaitable<std::expected<FalPicture, std::string>> run(std::chrono::nanoseconds time_left) {
    const core::JsonValue* url = entry_.find("url");
    if (url == nullptr || !url->is_text() || core::trim_unicode_space(url->as_text()).empty())
      co_return fail("fal output image url must be non-empty");
    // Added before the URL is parsed or fetched, because later failure texts may contain it and
    // the address itself may grant access.
    redactor_ = redactor_.with_extra_secret(core::share_text(url->as_text()));
    std::optional<std::string> declared;
    // Checked ahead of the fetch, so a type that is not allowed fails without a request.
    if (const core::JsonValue* type = entry_.find("content_type"); type != nullptr && !type->is_null()) {
      auto checked = check_fal_media_type(*type, limits_);
      if (!checked) co_return fail(checked.error());
      declared = std::move(*checked);
    }
    std::expected<Fetched, std::string> fetched;
    // Whatever does not parse as a data URL goes to the download, whose address check then decides
    // whether it may be fetched.
    if (auto inline_url = parse_data_url(url->as_text())) {
      fetched = decode(*inline_url, declared);
    } else {
      auto download = fetch(url->as_text(), declared, time_left);
      fetched = co_await std::move(download);
    }
    if (!fetched) co_return fail(fetched.error());
    // The bytes settle the type. A declared type can only agree with it or fail the picture, never
    // replace it.
    std::optional<std::string_view> sniffed = sniff_picture_type(fetched->bytes);
    if (!sniffed) co_return fail("fal output image is not a PNG, JPEG, WebP or GIF picture");
    if (fetched->declared && *fetched->declared != *sniffed)
      co_return fail("fal output image is " + std::string(*sniffed) + ", not the " + *fetched->declared +
                     " it was declared as");
    // Comes last because it needs the sniffed type to decode with; limits with the flag off skip
    // it.
    if (limits_.check_dimensions)
      if (auto ok = check_fal_image_dimensions(entry_, fetched->bytes, *sniffed); !ok)
        co_return fail(ok.error());
    co_return FalPicture{std::move(fetched->bytes), std::string(*sniffed)};
  }

 private:
  std::expected<Fetched, std::string> decode(const DataUrl& inline_url,
                                             const std::optional<std::string>& declared) const {
    auto type = check_fal_media_type(inline_url.media_type, limits_);
    if (!type) return Failure(type.error());
    // The type inside the URL and the entry's content_type must be equal, not merely both allowed.
    if (declared && *declared != *type)
      return Failure("fal data URI media type does not match response metadata");
    // Three bytes per four characters, at most two of them padding: a payload that cannot fit is
    // refused before anything is decoded.
    if (limits_.byte_limit + 2 < (inline_url.payload.size() / 4) * 3)
      return Failure(check_fal_image_limit(limits_));
    std::optional<std::string> bytes = decode_base64_strict(inline_url.payload);
    if (!bytes) return Failure("fal output image data is not strict base64");
    // The estimate above lets up to two bytes too many through. At 64 MiB, 22369622 groups of four
    // characters pass it, yet without padding they decode to 67108866 bytes, two over the limit.
    if (bytes->size() > limits_.byte_limit) return Failure(check_fal_image_limit(limits_));
    return Fetched{std::move(*bytes), std::move(*type)};
  }

  // The URL and declared type are references into the entry and the frame of run, which stays
  // alive because it awaits this.
  boost::asio::awaitable<std::expected<Fetched, std::string>> fetch(
      const std::string& url, const std::optional<std::string>& declared,
      std::chrono::nanoseconds time_left) {
    // Must come before the request is built: the address is taken from the answer, and this is
    // what confines it to the media host.
    std::optional<ParsedUrl> parsed = check_fal_media_url(url, media_host_);
    if (!parsed)
      co_return Failure("fal hosted output must use HTTPS on " + media_host_ +
                        " without userinfo or a custom port");
    // A message may show the address in its normalized spelling, which the secret added from the
    // given text would not match.
    redactor_ = redactor_.with_extra_secret(core::share_text(parsed->normalized()));
    if (time_left <= std::chrono::nanoseconds::zero())
      co_return Failure("fal output image download was not sent: the deadline has passed");

    HttpRequest request;
    // The address is sent as it was given; the parsed form serves only the check and the
    // redaction.
    request.url = url;
    request.purpose = RequestPurpose::Download;
    request_add_header(request, "accept", "image/*");
    request.timeout = time_left;
    // The transport stops at the limit, and its TooLarge error is turned into the same text as the
    // other size checks.
    request.max_response_bytes = limits_.byte_limit;
    auto send = poll_transport_send(*client_.transport, std::move(request));
    std::optional<SendOutcome> sent = co_await std::move(send);
    // Two layers again: no outcome at all means the send was dropped, while an outcome holding an
    // error is a transport failure.
    if (!sent) co_return Failure(runtime::dropped_error().message());
    if (!*sent) {
      if (sent->error().kind == TransportErrorKind::TooLarge)
        co_return Failure(check_fal_image_limit(limits_));
      co_return Failure("fal output image download failed: " + sent->error().message);
    }
    HttpResponse& response = **sent;
    // A redirect status that arrives here is a failure too, so no second address is followed from
    // this code.
    if (response.status < 200 || response.status > 299)
      co_return Failure(fal_status_text("fal output image download", response));
    // The header may be absent, but one that is present must be readable and within the limit.
    if (auto length = response_header(response, "content-length")) {
      std::optional<std::uint64_t> n = content_length(*length);
      if (!n) co_return Failure("fal output content-length must be a non-negative integer");
      if (*n > limits_.byte_limit) co_return Failure(check_fal_image_limit(limits_));
    }
    std::optional<std::string> answered;
    // An absent header is accepted. A present one must name an allowed type and equal the entry's,
    // if that was declared.
    if (auto type = response_header(response, "content-type")) {
      auto checked = check_fal_media_type(*type, limits_);
      if (!checked) co_return Failure(checked.error());
      if (declared && *declared != *checked)
        co_return Failure("fal output download media type does not match response metadata");
      answered = std::move(*checked);
    }
    if (response.body.empty()) co_return Failure("fal output image download was empty");
    // Holds for answers without a Content-Length too, whatever the transport let through.
    if (response.body.size() > limits_.byte_limit) co_return Failure(check_fal_image_limit(limits_));
    // When both types exist they are already known to be equal, so the choice matters only if one
    // is missing.
    co_return Fetched{std::move(response.body), declared ? declared : answered};
  }

  // Every failure of run has to pass through here, because the texts from the helpers are not yet
  // redacted. It uses the redactor as it stands, including a normalized URL added by fetch.
  std::unexpected<std::string> fail(std::string_view text) const {
    return Failure(core::redacted_detail(redactor_, text));
  }

  const core::JsonValue& entry_;
  const FalOutputLimits& limits_;
  const ProviderClient& client_;
  std::string media_host_;
  core::Redactor redactor_;
};

}  // namespace

boost::asio::awaitable<std::expected<FalPicture, std::string>> take_fal_output_picture(
    const core::JsonValue& entry, const FalOutputLimits& limits, const ProviderClient& client,
    std::string_view media_host, std::chrono::nanoseconds time_left) {
  // Lives in this coroutine's frame, since run keeps using it across its suspensions.
  TakeIn take_in(entry, limits, client, media_host);
  auto run = take_in.run(time_left);
  std::expected<FalPicture, std::string> picture = co_await std::move(run);
  co_return picture;
}

std::optional<ParsedUrl> check_fal_media_url(std::string_view url, std::string_view media_host) {
  auto parsed = ParsedUrl::parse(url);
  if (!parsed) return std::nullopt;
  // Each of these would let an address differ from a plain one on the host, so any of them refuses
  // it, as does a missing host.
  if (parsed->scheme() != "https" || parsed->has_user() || parsed->has_password() ||
      parsed->explicit_port() || parsed->has_fragment() || !parsed->host())
    return std::nullopt;
  if (is_ip_literal_host(*parsed->host())) return std::nullopt;
  // Final dots and letter case do not change which host is meant, so "CDN.FAL.MEDIA." is compared
  // as "cdn.fal.media". The media host itself is not folded and must be given in lower case.
  std::string_view host = *parsed->host();
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string domain = core::ascii_lower(host);
  // The leading dot makes the match end at a label boundary: "cdn.fal.media" fits, "notfal.media"
  // does not.
  const std::string suffix = "." + std::string(media_host);
  // Names with an empty label, such as ".fal.media" or "a..fal.media", end in the suffix but are
  // refused.
  const bool qualifies = domain == media_host || (domain.ends_with(suffix) && !domain.starts_with('.') &&
                                                  domain.find("..") == std::string::npos);
  if (!qualifies) return std::nullopt;
  return std::move(*parsed);
}

std::string check_fal_image_limit(const FalOutputLimits& limits) {
  constexpr std::uint64_t kMiB = 1'048'576;
  // 67108864 gives "64 MiB" and 1500000 is told in bytes. The first test keeps a limit of 0, which
  // also divides evenly, from reading as "0 MiB".
  if (limits.byte_limit >= kMiB && limits.byte_limit % kMiB == 0)
    return "fal output image exceeds the " + std::to_string(limits.byte_limit / kMiB) + " MiB safety limit";
  return "fal output image exceeds the " + std::to_string(limits.byte_limit) + " byte safety limit";
}

}  // namespace zu::providers
