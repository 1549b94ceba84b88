// Facts of large media files: time, and the bytes the byte source fetched from the file.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/facts/facts.hpp"
#include "core/facts/matroska.hpp"
#include "core/facts/mp4.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace zu::core;

// Writes the low n bytes of v, most significant first, filling from the back: be(1001, 4) gives 00
// 00 03 E9. Higher bytes of a value that needs more than n are dropped.
Bytes be(std::uint64_t v, int n) {
  Bytes out(static_cast<std::size_t>(n));
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}
void put(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }
void put(Bytes& out, std::string_view s) {
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
}
// An MP4 box: a 32-bit size that counts its own 8 header bytes, the type, then the body. The type
// must be exactly four characters, or the size no longer agrees with the bytes.
Bytes box(std::string_view type, const Bytes& body) {
  Bytes out = be(8 + body.size(), 4);
  put(out, type);
  put(out, body);
  return out;
}
// The four zero bytes are the version and flags that open a full box; callers pass only what
// follows them.
Bytes full(std::string_view type, const Bytes& body) {
  Bytes b = be(0, 4);
  put(b, body);
  return box(type, b);
}
// An EBML size in its eight-byte form: the first byte 0x01 marks the length and leaves 56 bits for
// the value. That byte is overwritten, so the size has to be below 2^56.
Bytes vint_size(std::uint64_t size) {
  Bytes b = be(size, 8);
  b[0] = 0x01;
  return b;
}
// EBML ids carry their own length marker, so they are written as they stand in as few bytes as
// they need: 0x4282 takes two, 0x23E383 three.
Bytes el(std::uint32_t id, const Bytes& body) {
  int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  Bytes out = be(id, n);
  put(out, vint_size(body.size()));
  put(out, body);
  return out;
}
Bytes el_uint(std::uint32_t id, std::uint64_t v) { return el(id, be(v, 8)); }

// Owns the file on disk and removes it when destroyed. Keep one object per file: a copy going out
// of scope would delete the file the other still points to.
struct SparseFile {
  std::filesystem::path path;
  std::uint64_t length = 0;
  ~SparseFile() { std::filesystem::remove(path); }
};

// Writes only the given pieces at their offsets. The gaps between them are holes that read as
// zeros, so half a gigabyte of media takes up little disk space.
void write_sparse(SparseFile& f, const std::vector<std::pair<std::uint64_t, Bytes>>& pieces,
                  std::uint64_t length) {
  char name[] = "/tmp/zu-facts-bench-XXXXXX";
  int fd = ::mkstemp(name);
  f.path = name;
  f.length = length;
  for (const auto& [at, b] : pieces)
    if (::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)) < 0) break;
  // Brings the file to its full length, past the last piece. The last Matroska frame depends on
  // this, since only its block header is written.
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) f.length = 0;
  ::close(fd);
}

// A 512 MB MP4: 30,000 frames in one mdat hole, the moov behind it.
const SparseFile& sparse_mp4() {
  // Built on the first call and kept until the program exits, because the library may call a
  // benchmark function several times while it settles the iteration count.
  static SparseFile f = [] {
    SparseFile s;
    const std::uint64_t hole = 512ull << 20;
    Bytes head = box("ftyp", Bytes(8, 'i'));
    // A size field of 1 says that a 64-bit size follows the type. That size counts the 16 header
    // bytes too, hence 16 + hole.
    put(head, be(1, 4));
    put(head, "mdat");
    put(head, be(16 + hole, 8));
    // The fixed fields of a video sample entry, zero except for width at bytes 24-25 and height at
    // 26-27, high byte first: 1920 is 07 80 and 1080 is 04 38.
    Bytes entry(78, 0);
    entry[25] = 1920 & 0xFF, entry[24] = 1920 >> 8, entry[27] = 1080 & 0xFF, entry[26] = 1080 >> 8;
    // A common sample size of 0 means that a table with one size per sample follows. Its 30,000
    // entries make 120,000 bytes, and the 510,000,000 bytes they add up to fit in the hole.
    Bytes stsz = be(0, 4);
    put(stsz, be(30000, 4));
    for (int i = 0; i < 30000; ++i) put(stsz, be(17000, 4));
    Bytes stts = be(1, 4);
    put(stts, be(30000, 4));
    put(stts, be(1001, 4));
    Bytes stsd = be(1, 4);
    put(stsd, box("avc1", entry));
    Bytes stbl = full("stsd", stsd);
    put(stbl, full("stts", stts));
    put(stbl, full("stsz", stsz));
    // After two zero times come the time scale and the duration: 30,030,000 ticks at 30,000 a
    // second are 1,001 s. This agrees with the stts entry of 30,000 samples of 1,001 ticks, about
    // 29.97 frames a second.
    Bytes mdhd = be(0, 8);
    put(mdhd, be(30000, 4));
    put(mdhd, be(30000ull * 1001, 4));
    put(mdhd, be(0, 4));
    Bytes hdlr = be(0, 4);
    put(hdlr, "vide");
    put(hdlr, Bytes(13, 0));
    Bytes mdia = full("mdhd", mdhd);
    put(mdia, full("hdlr", hdlr));
    put(mdia, box("minf", box("stbl", stbl)));
    Bytes moov = box("moov", box("trak", box("mdia", mdia)));
    // The moov starts right after the hole, so a reader reaches it by skipping the mdat by its
    // declared size; the offset here and the size in the head must change together.
    write_sparse(s, {{0, head}, {head.size() + hole, moov}}, head.size() + hole + moov.size());
    return s;
  }();
  return f;
}

// A 512 MB Matroska file: 128 clusters of 4 MB, each holding four 1 MB blocks.
const SparseFile& sparse_mkv() {
  static SparseFile f = [] {
    SparseFile s;
    std::vector<std::pair<std::uint64_t, Bytes>> pieces;
    Bytes head = el(0x1A45DFA3, el(0x4282, Bytes{'w', 'e', 'b', 'm'}));
    Bytes video = el_uint(0xB0, 1920);
    put(video, el_uint(0xBA, 1080));
    Bytes entry = el_uint(0xD7, 1);
    put(entry, el_uint(0x83, 1));
    put(entry, el(0x86, Bytes{'V', '_', 'V', 'P', '9'}));
    // The default duration of a frame in nanoseconds: 1,000,000,000 / 41,708,333 is about 23.976
    // frames a second.
    put(entry, el_uint(0x23E383, 41'708'333));
    put(entry, el(0xE0, video));
    // The Segment id with the one-byte size FF, which means unknown. The clusters can then be laid
    // out one by one without working out their total first.
    put(head, Bytes{0x18, 0x53, 0x80, 0x67, 0xFF});
    put(head, el(0x1654AE6B, el(0xAE, entry)));
    pieces.push_back({0, head});
    std::uint64_t at = head.size();
    const std::uint64_t frame = 1ull << 20;
    for (int c = 0; c < 128; ++c) {
      Bytes block = {0xA3};
      put(block, vint_size(4 + frame));
      // Track number 1 in its one-byte form, a relative time of 0 in two bytes, and the keyframe
      // flag. These are the 4 bytes added to the frame in the block's size.
      put(block, Bytes{0x81, 0, 0, 0x80});
      Bytes cluster = {0x1F, 0x43, 0xB6, 0x75};
      // A block header is 13 bytes (id 1, size 8, the four above), so a cluster declares 4 * (13 +
      // 1,048,576) = 4,194,356 bytes. It must match what the inner loop steps over, or the next
      // cluster is looked for in the wrong place.
      put(cluster, vint_size(4 * (block.size() + frame)));
      pieces.push_back({at, cluster});
      at += cluster.size();
      for (int b = 0; b < 4; ++b) {
        pieces.push_back({at, block});
        at += block.size() + frame;
      }
    }
    write_sparse(s, pieces, at);
    return s;
  }();
  return f;
}

template <typename Reader>
void run_over_file(benchmark::State& state, const SparseFile& f, Reader reader) {
  std::uint64_t fetched = 0, fetches = 0;
  for (auto _ : state) {
    // The file is opened and wrapped in a new source on each pass, so nothing fetched by one pass
    // serves the next.
    auto file = OpenFile::open_read(f.path);
    FactsSource source = FactsSource::over_file(std::move(*file), f.length);
    auto r = reader(source);
    if (!r || !*r) state.SkipWithError("no facts");
    benchmark::DoNotOptimize(r);
    // Assigned, not added up: the counters show the bytes and reads of a single pass, whatever the
    // number of iterations.
    fetched = source.bytes_fetched();
    fetches = source.fetches();
  }
  state.counters["file_MB"] = static_cast<double>(f.length) / (1 << 20);
  state.counters["bytes_read"] = static_cast<double>(fetched);
  state.counters["reads"] = static_cast<double>(fetches);
}

void BM_Mp4FactsOfLargeFile(benchmark::State& state) { run_over_file(state, sparse_mp4(), mp4_facts); }
BENCHMARK(BM_Mp4FactsOfLargeFile)->Unit(benchmark::kMicrosecond);

void BM_MatroskaFactsOfLargeFile(benchmark::State& state) {
  run_over_file(state, sparse_mkv(), matroska_facts);
}
BENCHMARK(BM_MatroskaFactsOfLargeFile)->Unit(benchmark::kMicrosecond);

// libpng's write callback: appends each chunk of output to the Bytes given as the I/O pointer,
// which must outlive the write struct.
void png_to(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Opacity of a 1024 x 1024 RGBA picture: every row decoded and tested.
void BM_PngAlphaFacts(benchmark::State& state) {
  static const Bytes png = [] {
    Bytes out;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    png_set_write_fn(p, &out, png_to, nullptr);
    png_set_IHDR(p, info, 1024, 1024, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    Bytes row(1024 * 4);
    for (int y = 0; y < 1024; ++y) {
      for (int x = 0; x < 1024; ++x) {
        row[x * 4] = static_cast<std::uint8_t>(x ^ y);
        row[x * 4 + 1] = static_cast<std::uint8_t>(x);
        row[x * 4 + 2] = static_cast<std::uint8_t>(y);
        // Full alpha everywhere is the costly case: one translucent pixel would be enough to
        // settle the question, while an opaque picture is proved only by its last row.
        row[x * 4 + 3] = 255;
      }
      png_write_row(p, row.data());
    }
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    return out;
  }();
  for (auto _ : state) {
    auto r = image_bytes_facts(std::span<const std::uint8_t>(png), "image/png");
    if (!r || !*r || !(*r)->opaque) state.SkipWithError("unexpected facts");
    benchmark::DoNotOptimize(r);
  }
  // Counts the decoded pixels, 4,194,304 bytes a pass, not the smaller compressed file.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 1024 * 4);
}
BENCHMARK(BM_PngAlphaFacts)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
