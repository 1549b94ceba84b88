// The take-in of a fal output picture given inline, on any address text under either output rules:
// a picture within the byte limit whose sniffed type is the one declared, or a failure of at most
// 500 characters that never quotes the address's payload nor the planted key. The transport is the
// offline one, so nothing can leave.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "providers/fal/fal_output.hpp"
#include "providers/registry/provider_setup.hpp"

namespace {

const zu::providers::ProviderClient& client() {
  static const zu::providers::ProviderClient c = [] {
    zu::providers::KeyTable keys;
    keys.set(3, {zu::core::share_text("fal-fuzz-planted-key-0001"), zu::providers::KeySource::Environment});
    zu::providers::ProviderSetup setup = zu::providers::offline_provider_setup(std::move(keys));
    return zu::providers::provider_client_for_slot(setup, 3, "https://fal.run");
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the rules and whether a type is declared beside the address.
  if (text.empty()) return 0;
  const bool background = (text[0] & 1) != 0;
  const bool declare = (text[0] & 2) != 0;
  const std::string url = "data:" + std::string(text.substr(1));
  zu::core::JsonObject entry;
  entry.insert_or_assign("url", url);
  if (declare) entry.insert_or_assign("content_type", "image/png");
  const zu::core::JsonValue value(std::move(entry));
  const zu::providers::FalOutputLimits& limits =
      background ? zu::providers::kFalBackgroundLimits : zu::providers::kFalImageLimits;

  boost::asio::io_context io;
  std::optional<std::expected<zu::providers::FalPicture, std::string>> out;
  auto take = [&]() -> boost::asio::awaitable<void> {
    out = co_await zu::providers::take_fal_output_picture(value, limits, client(), "fal.media",
                                                          std::chrono::seconds(60));
  };
  boost::asio::co_spawn(io, take(), boost::asio::detached);
  io.run();
  if (!out) std::abort();
  if (*out) {
    if ((*out)->bytes.empty() || (*out)->bytes.size() > limits.byte_limit) std::abort();
    if (declare && (*out)->media_type != "image/png") std::abort();
    return 0;
  }
  const std::string& message = out->error();
  if (message.size() > 500 * 4 || message.find("fal-fuzz-planted-key-0001") != std::string::npos) std::abort();
  if (url.size() > 16 && message.find(url) != std::string::npos) std::abort();
  return 0;
}
