// Context picture preparation (decode, flatten, Lanczos fit, PNG level 1) of a 6000x4000 JPEG and a
// 4000x4000 RGBA PNG, against Pillow's same pipeline timed in-process by python3; and the music
// answer reader from 1 to 128 MiB, as a document and as a stream, against strict base64 decoding of
// its payload alone. The ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/redact/redactor.hpp"
#include "core/text/base64.hpp"
#include "core/util/spawn.hpp"
#include "providers/chat/context_picture.hpp"
#include "providers/openrouter/music_reader.hpp"
#include "providers/wire/data_url.hpp"
#include "providers/wire/text_filters.hpp"

namespace {

using namespace zu;

// Red follows x, green follows y and blue changes from pixel to pixel, so the picture is not one
// flat colour; alpha runs through its whole range, which gives the flatten step real blending to
// do. Both sides must be at least 2, because the gradients divide by w - 1 and h - 1. With w at
// 6000, x at 3000 gives a red of 127.
std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, unsigned channels) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * channels);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * channels;
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<std::uint8_t>((x * 31 + y * 17) & 0xff);
      if (channels == 4) p[3] = static_cast<std::uint8_t>((x + y) % 256);
    }
  return px;
}

std::string jpeg_of(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px = pattern(w, h, 3);
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  // Null and zero tell libjpeg to allocate the output buffer itself. The caller then owns it,
  // which is why it is freed with std::free below.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so the input fields must be set before this call, and
  // the quality after it, or the defaults would overwrite it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < h) {
    JSAMPROW row = px.data() + std::size_t{info.next_scanline} * w * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // The buffer and its size are only final after jpeg_finish_compress, so the bytes are copied
  // here and not earlier.
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

std::string png_of(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px = pattern(w, h, 4);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // A null buffer makes libpng report only the size it needs; the second call then encodes into
  // memory of that size. The row stride of 0 means the rows are packed without gaps.
  png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// Encoded on the first call and kept, so the benchmark and the Pillow run in main work on the same
// bytes.
const std::string& jpeg_6000() {
  static const std::string bytes = jpeg_of(6000, 4000);
  return bytes;
}
const std::string& png_4000() {
  static const std::string bytes = png_of(4000, 4000);
  return bytes;
}

// Keyed by the short names given at registration, jpeg and png, which main uses to find them
// again.
std::map<std::string, double> g_seconds;  // mean seconds per iteration of each of ours

void BM_ContextPicture(benchmark::State& state, const std::string& (*picture)(), const char* name) {
  // Fetched before the clock starts, so building the picture is not counted.
  const std::string& bytes = picture();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // The opaque white is the same matte that the Pillow script composites onto.
    auto png = providers::prepare_context_picture(bytes, providers::Colour{255, 255, 255, 255});
    benchmark::DoNotOptimize(png);
  }
  g_seconds[name] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
}
// Five iterations, matching the five rounds in the Pillow script, so both sides are means over the
// same number of runs.
BENCHMARK_CAPTURE(BM_ContextPicture, jpeg_6000x4000, &jpeg_6000, "jpeg")->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ContextPicture, png_4000x4000_rgba, &png_4000, "png")->Unit(benchmark::kMillisecond)->Iterations(5);

std::string music_document(std::size_t payload) {
  // The payload is counted in base64 characters: 1 MiB of text needs 786432 bytes of audio, as
  // every 3 bytes become 4 characters. The first three bytes are overwritten with ID3, the opening
  // of an MP3 tag, which leaves the length unchanged.
  std::string audio(payload / 4 * 3, '\x55');
  audio.replace(0, 3, "ID3");
  return R"({"usage":{"cost":0.01},"choices":[{"message":{"audio":{"data":")" + core::encode_base64(audio) +
         R"(","format":"mp3"}}}]})";
}

std::string music_stream(std::size_t payload) {
  std::string b64 = core::encode_base64(std::string(payload / 4 * 3, '\x55'));
  std::string out;
  out.reserve(b64.size() + b64.size() / 8);
  // The step is a multiple of 4, so each event carries whole base64 groups. A payload of 1 MiB
  // makes 64 events, and the eighth reserved above leaves 2048 bytes for the JSON around each one.
  for (std::size_t i = 0; i < b64.size(); i += 16384)
    out += "data: {\"choices\":[{\"delta\":{\"audio\":{\"data\":\"" + b64.substr(i, 16384) + "\"}}}]}\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// Built once and shared by both music benchmarks, from a default Redactor.
const providers::TextFilters& filters() {
  static const providers::TextFilters f = providers::text_filters(core::Redactor());
  return f;
}

void BM_MusicDocument(benchmark::State& state) {
  const std::string body = music_document(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(providers::read_music_answer({}, body, filters()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_MusicDocument)->RangeMultiplier(4)->Range(1, 128)->Unit(benchmark::kMillisecond);

void BM_MusicStream(benchmark::State& state) {
  const std::string body = music_stream(static_cast<std::size_t>(state.range(0)) << 20);
  // Marks the body as an event stream; the document benchmark passes no headers at all.
  const providers::HttpHeaders headers = {{"content-type", "text/event-stream"}};
  for (auto _ : state) benchmark::DoNotOptimize(providers::read_music_answer(headers, body, filters()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_MusicStream)->RangeMultiplier(4)->Range(1, 128)->Unit(benchmark::kMillisecond);

// Decodes as much base64 text as the music bodies carry for the same argument, without any JSON
// around it, so rows with equal arguments can be set side by side.
void BM_Base64StrictPayload(benchmark::State& state) {
  const std::string b64 = core::encode_base64(std::string((static_cast<std::size_t>(state.range(0)) << 20) / 4 * 3, '\x55'));
  for (auto _ : state) benchmark::DoNotOptimize(providers::decode_base64_strict(b64));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b64.size()));
}
BENCHMARK(BM_Base64StrictPayload)->RangeMultiplier(4)->Range(1, 128)->Unit(benchmark::kMillisecond);

// Pillow's pipeline on the same files, timed inside python3 so its start-up is not counted.
std::optional<double> pillow_seconds(const std::string& bytes, bool jpeg) {
  // mkdtemp fills in the X's, so this has to be a writable array. Failure to make the folder,
  // start python3, exit cleanly or read back a number all give an empty result, which main prints
  // as Pillow being unavailable.
  char folder[] = "/tmp/zu-chat-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return std::nullopt;
  const std::string input = std::string(folder) + (jpeg ? "/in.jpg" : "/in.png");
  const std::string result = std::string(folder) + "/seconds";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child opens it.
  std::ofstream(input, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The script reads the file before its clock starts and decodes from memory, as the benchmark
  // does. The long side is scaled to 1600, so 6000x4000 becomes 1600x1067 and 4000x4000 becomes
  // 1600x1600. It writes the mean, not the best, of its five rounds to the second path.
  const std::string script = R"(
import io, sys, time
from PIL import Image
data = open(sys.argv[1], 'rb').read()
best = []
for _ in range(5):
    t = time.perf_counter()
    im = Image.open(io.BytesIO(data)).convert('RGBA')
    matte = Image.new('RGBA', im.size, (255, 255, 255, 255))
    flat = Image.alpha_composite(matte, im).convert('RGB')
    w, h = flat.size
    s = 1600 / max(w, h)
    out = flat.resize((round(w * s), round(h * s)), Image.LANCZOS)
    buf = io.BytesIO()
    out.save(buf, 'PNG', compress_level=1)
    best.append(time.perf_counter() - t)
open(sys.argv[2], 'w').write(str(sum(best) / len(best)))
)";
  core::SpawnRequest request;
  request.argv = {"/usr/bin/python3", "-c", script, input, result};
  request.stdin_mode = core::StdioMode::Null;
  auto child = core::spawn_process(request);
  std::optional<double> seconds;
  if (child) {
    // The result file is opened only after the child has ended, and its number counts only if the
    // exit was a success.
    auto exit = core::wait_child(child->pid);
    std::ifstream in(result);
    double value = 0;
    if (exit && exit->success() && (in >> value)) seconds = value;
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmarks, so Pillow's process does not compete with them for the processor. A
  // picture whose benchmark was filtered out has no entry in g_seconds and is passed over.
  for (auto [name, bytes, jpeg] : {std::tuple{"jpeg", &jpeg_6000(), true}, std::tuple{"png", &png_4000(), false}}) {
    auto it = g_seconds.find(name);
    if (it == g_seconds.end()) continue;
    auto pillow = pillow_seconds(*bytes, jpeg);
    if (!pillow) {
      std::printf("context picture (%s): ours %.1f ms; Pillow unavailable\n", name, it->second * 1e3);
      continue;
    }
    // A ratio below 1 means ours took less time: 150 ms against 300 ms prints 0.50.
    std::printf("context picture (%s): ours %.1f ms, Pillow %.1f ms, ratio %.2f\n", name, it->second * 1e3, *pillow * 1e3,
                it->second / *pillow);
  }
  return 0;
}
