// What the fal adapters share: the status and transport table, the contract check, input pictures,
// model paths and the credential.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "providers/fal/fal_client.hpp"
#include "test_calls.hpp"
#include "test_filters.hpp"

namespace zu::providers {
namespace {

using runtime::ProviderError;
using namespace std::chrono_literals;

SendOutcome answered(std::uint16_t status, HttpHeaders headers = {}) { return HttpResponse{status, std::move(headers), "{}"}; }
SendOutcome transport_failed(TransportErrorKind kind, bool sent) {
  return std::unexpected(TransportError{kind, "could not connect to https://fal.run", sent});
}

TEST(CheckFalResponse, EachOutcomeAsOneKindOfError) {
  enum Kind { Refused, NotSent, Failed };
  struct Case {
    SendOutcome outcome;
    Kind kind;
    std::string message;
    bool retryable = false;
    std::optional<core::Usd> cost;
    std::optional<std::chrono::nanoseconds> delay;
  } cases[] = {
      {transport_failed(TransportErrorKind::Invalid, false), Refused, "fal image generation was not sent: could not connect to https://fal.run"},
      {transport_failed(TransportErrorKind::Broken, true), Failed, "fal image generation failed: could not connect to https://fal.run", true},
      {transport_failed(TransportErrorKind::Connect, false), NotSent, "fal image generation was not sent: could not connect to https://fal.run"},
      {answered(408, {{"x-request-id", "req-1"}, {"retry-after", "2.5"}}), NotSent,
       "fal image generation returned HTTP 408 (request req-1); retry-after 2.5 s", false, std::nullopt, 2500ms},
      {answered(408), NotSent, "fal image generation returned HTTP 408"},
      {answered(429), NotSent, "fal image generation was rate limited (HTTP 429)"},
      {answered(429, {{"x-request-id", "req-1"}, {"retry-after", "30"}}), NotSent,
       "fal image generation was rate limited (HTTP 429); retry-after 30 s", false, std::nullopt, 30s},
      {answered(301), Failed, "fal image generation was redirected (HTTP 301); check FAL_BASE_URL"},
      {answered(404, {{"x-request-id", "req-2"}}), Failed, "fal image generation returned HTTP 404 (request req-2)", false, core::Usd{0}},
      {answered(422, {{"x-request-id", "bad id!"}}), Failed, "fal image generation returned HTTP 422", false, core::Usd{0}},
      {answered(500), Failed, "fal image generation returned HTTP 500", true},
      {answered(199), Failed, "fal image generation returned HTTP 199", true},
  };
  TextFilters filters = testing::test_filters();
  for (Case& c : cases) {
    auto r = check_fal_response(filters, "fal image generation", std::move(c.outcome));
    ASSERT_FALSE(r.has_value()) << c.message;
    const ProviderError& e = r.error();
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(static_cast<int>(e.value.index()), c.kind == Refused ? 1 : c.kind == NotSent ? 0 : 2) << c.message;
    if (const auto* f = std::get_if<ProviderError::Failed>(&e.value)) {
      EXPECT_EQ(f->retryable, c.retryable) << c.message;
      EXPECT_EQ(f->cost, c.cost) << c.message;
    }
    if (const auto* n = std::get_if<ProviderError::NotSent>(&e.value)) {
      EXPECT_EQ(n->retry_after, c.delay) << c.message;
    }
  }
  auto ok = check_fal_response(filters, "fal image generation", answered(204));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 204);
}

TEST(CheckContractAdapter, CapabilityAndAdapterName) {
  struct Case {
    std::string capability;
    std::string contract;
    bool ok;
  } cases[] = {
      {"image.generate", "null", true},
      {"image.generate", R"({"adapter_behavior":"9"})", true},
      {"image.edit", R"({"adapter":null})", true},
      {"image.edit", R"({"adapter":"zu-fal-image-v1","adapter_behavior":"1"})", true},
      {"image.edit", R"({"adapter":"zu-fal-image-v2"})", false},
      {"image.edit", R"({"adapter":"ZU-FAL-IMAGE-V1"})", false},
      {"image.edit", R"({"adapter":"zu-fal-image-v1 "})", false},
      {"image.edit", R"({"adapter":1})", false},
      {"image.edit", R"({"adapter":"fal-run-birefnet"})", false},
      {"background.remove", "null", false},
  };
  for (const Case& c : cases) {
    runtime::CallInput call = testing::call_input(c.capability, "{}", "openai/gpt-image-2.5/sunburst", "fal");
    call.route.contract = core::parse_json(c.contract).value();
    auto r = check_contract_adapter(call, "zu-fal-image-v1", {"image.generate", "image.edit"});
    EXPECT_EQ(r.has_value(), c.ok) << c.capability << " " << c.contract;
    if (!r) {
      EXPECT_EQ(r.error(),
                "openai/gpt-image-2.5/sunburst@fal is not a " + c.capability + " route this adapter serves");
    }
  }
}

TEST(TrimSlashes, OnlyTheEnds) {
  EXPECT_EQ(trim_slashes("//fal-ai/flux/dev//"), "fal-ai/flux/dev");
  EXPECT_EQ(trim_slashes("///"), "");
  EXPECT_EQ(trim_slashes("fal-ai/x"), "fal-ai/x");
  EXPECT_EQ(trim_slashes(" /a/ "), " /a/ ");
}

TEST(ReadPictureInput, FilesOfTheCallAsDataUrls) {
  const auto dir = std::filesystem::temp_directory_path() / ("zu-fal-pictures-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  runtime::CallInput call = testing::call_input(
      "image.edit", "{}", "m", "fal",
      {{a, write("p.png", "PNGBYTES"), "image/png"}, {b, write("d.pdf", "%PDF"), "application/pdf"}, {c, write("e.png", ""), "image/png"}});
  auto read = [&](const std::string& digest, std::string_view what) {
    const core::JsonValue marker = core::parse_json(R"({"file":")" + digest + R"("})").value();
    auto r = read_picture_input(call, &marker, what);
    return r ? *r : r.error();
  };
  EXPECT_EQ(read(a, "image"), "data:image/png;base64,UE5HQllURVM=");
  EXPECT_EQ(read(b, "mask"), "mask is application/pdf, not a picture");
  EXPECT_EQ(read(c, "references[0]"), "references[0] has no bytes to send");
  EXPECT_EQ(read(std::string(64, 'd'), "image"), "image has no bytes to send");
  EXPECT_EQ(read_picture_input(call, nullptr, "image").error(), "image has no bytes to send");
  std::filesystem::remove_all(dir);
}

TEST(FalCredential, KeyInTheCredentialSlotUntrimmed) {
  auto client = [](std::optional<std::string> key) {
    KeyTable table;
    if (key) table.set(3, KeyTableEntry{core::share_text(*key), KeySource::Environment});
    return provider_client_for_slot(table, nullptr, 3, "https://fal.run/");
  };
  EXPECT_EQ(fal_credential(client(std::nullopt)).error(), "FAL_KEY is not set");
  EXPECT_EQ(fal_credential(client("   ")).error(), "FAL_KEY is not set");
  auto credential = fal_credential(client(" fal-key "));
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(credential->header, "authorization");
  EXPECT_EQ(credential->prefix, "Key ");
  EXPECT_EQ(*credential->secret, " fal-key ");
  EXPECT_EQ(client(std::nullopt).base_url, "https://fal.run");
}

}  // namespace
}  // namespace zu::providers
