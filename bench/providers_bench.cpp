// Provider answer checks and redaction: the PNG check's one full decode against libpng's own
// simplified reader, and redaction time per byte from 500 B to 1 MiB.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/redact/redactor.hpp"
#include "providers/checks/picture_checks.hpp"

namespace {

using namespace zu;

// A picture with smooth areas and some noise, so it compresses like a generated image does.
std::string make_png(std::uint32_t width, std::uint32_t height, bool alpha) {
  // Pixels are packed with no padding between rows, which is what the row stride of 0 passed to
  // libpng below stands for.
  const unsigned channels = alpha ? 4 : 3;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * channels);
  // A fixed start gives the same picture on every run, so times can be compared between runs.
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Unsigned arithmetic wraps at 32 bits, which this generator relies on. Its low bits repeat
      // soon, so only the top four are used, as a value from 0 to 15.
      noise = noise * 1103515245u + 12345u;
      std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * channels];
      // A ramp from 0 to 254 across the width plus the noise. The cast wraps past 255: at x = 1020
      // of 1024 the ramp is 254, and noise of 15 gives 269, stored as 13.
      p[0] = static_cast<std::uint8_t>(x * 255 / width + (noise >> 28));
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      // Even the picture with an alpha channel is fully opaque, in line with the "opaque" that
      // BM_CheckPictureOutput asks for.
      if (alpha) p[3] = 255;
    }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer given, libpng only reports the size needed. The second call takes that size as
  // the room it has and sets it to the bytes written, to which the string is then cut.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// Makes each picture once and keeps it until the program ends, so both PNG benchmarks decode the
// same bytes and neither times the encoding. The key holds only whether the width is over 2000,
// which tells 1024 from 3840; a further size would need a finer key.
const std::string& picture(std::uint32_t width, std::uint32_t height, bool alpha) {
  static std::string cache[2][2];
  std::string& slot = cache[width > 2000][alpha];
  if (slot.empty()) slot = make_png(width, height, alpha);
  return slot;
}

void BM_CheckPictureOutput(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const bool alpha = state.range(2) != 0;
  const std::string& png = picture(width, height, alpha);
  const auto size = std::optional(providers::ImageSize::of(width, height));
  for (auto _ : state) {
    auto facts = providers::check_picture_output("image/png", png, size, "opaque");
    if (!facts) state.SkipWithError(facts.error().c_str());
    benchmark::DoNotOptimize(facts);
  }
  // Counts pixels, so the rates of the two picture sizes can be compared. The iterations are
  // widened first, which keeps the product in 64 bits.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * width * height);
}

// libpng decoding the same picture into a whole buffer of its own format.
void BM_PngImageFinishRead(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const bool alpha = state.range(2) != 0;
  const std::string& png = picture(width, height, alpha);
  // Allocated once outside the loop, so the reader is not charged for its output buffer.
  std::vector<std::uint8_t> buffer(std::size_t{width} * height * (alpha ? 4 : 3));
  for (auto _ : state) {
    // A fresh struct each time, because finishing a read releases the state that the begin call
    // set up.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) state.SkipWithError("begin");
    // Must come after the begin call, which fills in the format from the file's header, and before
    // the finish call, which decodes into it. It also fixes the bytes per pixel that the buffer
    // was sized for.
    image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) state.SkipWithError("finish");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * width * height);
}

// Gives both benchmarks the same four cases, so their rows can be set side by side. The order of
// the arguments is the one they read through range(0), range(1) and range(2).
void picture_sizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{1024, 1024}, std::pair{3840, 2160}})
    for (int alpha : {0, 1}) b->Args({w, h, alpha});
  b->ArgNames({"w", "h", "alpha"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CheckPictureOutput)->Apply(picture_sizes);
BENCHMARK(BM_PngImageFinishRead)->Apply(picture_sizes);

// A provider error body as it comes back: JSON with headers echoed, URLs, prose, now and then a key.
std::string provider_text(std::size_t bytes, const std::vector<std::string>& keys) {
  // The order matters: the fourth piece ends inside an open quote, a key is added there, and the
  // fifth piece closes the quote.
  static const char* const kPieces[] = {
      R"({"error": {"message": "The request was rejected because the model is overloaded", "type": "server_error"}, )",
      R"("request": {"url": "https://api.example.com/v1/images/generations?trace=on", "headers": {"content-type": "application/json"}}, )",
      "retry later; see https://status.example.com/incidents for details.\n\tline two of the trace ",
      R"("authorization": "Bearer )",
      R"(", "size": "1024x1024", "n": 1, "quality": "high", "prompt": "a small red boat on a calm lake at dawn"}, )",
  };
  std::string out;
  std::size_t k = 0;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += kPieces[i % 5];
    // The keys are taken in turn, one for every five pieces, so the list must not be empty.
    if (i % 5 == 3) out += keys[k++ % keys.size()];
  }
  // Cuts to the exact size, even in the middle of a key or a word, so that the bytes reported
  // match the bytes redacted.
  out.resize(bytes);
  return out;
}

void BM_RedactText(benchmark::State& state) {
  std::vector<std::string> keys = {"sk-proj-Abc123Def456Ghi789Jkl012Mno345Pqr678", "sk-or-v1-0123456789abcdef0123456789abcdef",
                                   "fal_5f1c2e3d-4b5a-6978-8a9b-0c1d2e3f4a5b:9a8b7c6d5e4f", "tsk_abcdefghijklmnopqrstuv",
                                   "el_9f8e7d6c5b4a39281706f5e4d3c2b1a0", "nq-live-AbCdEfGhIjKlMnOpQrStUv"};
  std::vector<core::SharedText> secrets;
  for (const auto& k : keys) secrets.push_back(core::share_text(k));
  // Built from the same keys that provider_text puts into the body, and outside the loop, so only
  // the redaction is timed.
  const core::Redactor redactor = core::new_redactor(secrets);
  const std::string text = provider_text(static_cast<std::size_t>(state.range(0)), keys);
  for (auto _ : state) {
    std::string out = core::redact_text(redactor, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Runs 512 and then the powers of four from 1024 to 1 MiB, seven sizes in all. A steady rate
// across them means the time grows in line with the length.
BENCHMARK(BM_RedactText)->RangeMultiplier(4)->Range(512, 1 << 20);

// An error body with nothing to redact: the rules whose words it lacks are skipped.
void BM_RedactPlainText(benchmark::State& state) {
  // This key does not occur in the text below, so the time is that of looking without replacing
  // it.
  const core::Redactor redactor = core::new_redactor({core::share_text("sk-proj-Abc123Def456Ghi789Jkl012Mno345Pqr678")});
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0)))
    text += R"({"error": {"message": "The model is overloaded, retry later", "type": "server_error", "code": 503}} )";
  text.resize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = core::redact_text(redactor, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Four sizes: 512 bytes, 4 KiB, 64 KiB and 1 MiB, each of which BM_RedactText runs as well.
BENCHMARK(BM_RedactPlainText)->RangeMultiplier(16)->Range(512, 1 << 20);

}  // namespace

BENCHMARK_MAIN();
