// The gateway's heavy paths: the image answer (JSON parse, the one base64 field decoded and sniffed)
// on 1 MiB and 48 MiB bodies against a JSON parse plus strict base64 decode alone; and a 16-picture
// edit (4 MiB each) built and encoded for the wire against one copy of its bytes. Large buffers come
// and go each iteration: run with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1073741824 to keep page
// faults of fresh mappings out of the figures.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "core/text/base64.hpp"
#include "providers/nq/nq_client.hpp"
#include "providers/nq/nq_image.hpp"
#include "providers/registry/provider_setup.hpp"
#include "providers/transport/prepared_request.hpp"
#include "providers/wire/data_url.hpp"

namespace {

using namespace zu;

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    std::uint32_t v = rng();
    std::memcpy(out.data() + i, &v, 4);
  }
  std::memcpy(out.data(), "\x89PNG\r\n\x1a\n", 8);
  return out;
}

const std::string& answer_body(std::size_t bytes) {
  static std::string cache[2];
  std::string& slot = cache[bytes > (8u << 20)];
  if (slot.empty())
    slot = R"({"created":1,"data":[{"b64_json":")" + core::encode_base64(noise(bytes, 7)) + R"("}],"usage":{"total_tokens":1}})";
  return slot;
}

void BM_NqImageAnswer(benchmark::State& state) {
  const std::string& body = answer_body(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto answer = providers::nq_image_answer(body);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_NqImageAnswer)->Arg(1)->Arg(48)->Unit(benchmark::kMillisecond);

// The yardstick: what any reader must do at least.
void BM_ParseAndDecodeAlone(benchmark::State& state) {
  const std::string& body = answer_body(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    auto parsed = core::parse_json(body);
    const core::JsonValue* data = parsed->find("data");
    auto bytes = providers::decode_base64_strict(data->as_list()[0].find("b64_json")->as_text());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseAndDecodeAlone)->Arg(1)->Arg(48)->Unit(benchmark::kMillisecond);

constexpr std::size_t kPictures = 16;
constexpr std::size_t kPictureBytes = 4u << 20;

const std::vector<std::string>& pictures() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kPictures; ++i) out.push_back(noise(kPictureBytes, static_cast<std::uint32_t>(i + 1)));
    return out;
  }();
  return all;
}

// The parts as the adapter makes them (bytes read into them), made outside the timing; then the
// request built and its body encoded as the transport sends it.
void BM_NqEditBuiltAndEncoded(benchmark::State& state) {
  providers::KeyTable keys;
  keys.set(0, {core::share_text("nq-bench-key"), providers::KeySource::Environment});
  const providers::NqClient client = providers::nq_client_new(providers::offline_provider_setup(std::move(keys)));
  runtime::CallInput call;
  call.key = std::string(64, 'a');
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<providers::FormPart> parts;
    parts.push_back({"model", "gpt-image", std::nullopt, std::nullopt});
    parts.push_back({"prompt", "a fox", std::nullopt, std::nullopt});
    for (std::size_t i = 0; i < kPictures; ++i)
      parts.push_back({"image[]", pictures()[i], "reference-" + std::to_string(i + 1) + ".png", "image/png"});
    state.ResumeTiming();
    providers::HttpRequest request = providers::nq_edit_request(client, call, std::move(parts));
    auto prepared = providers::prepare_request(std::move(request));
    if (!prepared) state.SkipWithError(prepared.error().message.c_str());
    benchmark::DoNotOptimize(prepared);
    state.PauseTiming();
    prepared = std::unexpected(providers::TransportError{});
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPictures * kPictureBytes));
}
BENCHMARK(BM_NqEditBuiltAndEncoded)->Unit(benchmark::kMillisecond);

// The yardstick: the pictures' bytes copied once into one buffer.
void BM_OneCopyOfTheEdit(benchmark::State& state) {
  for (auto _ : state) {
    std::string body;
    body.reserve(kPictures * kPictureBytes);
    for (const std::string& p : pictures()) body.append(p);
    benchmark::DoNotOptimize(body);
    state.PauseTiming();
    std::string().swap(body);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPictures * kPictureBytes));
}
BENCHMARK(BM_OneCopyOfTheEdit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
