/*
 * Builders return finished byte vectors that nest, so a parent's size field is taken from the
 * complete bytes of its children. The integer writers sit at the bottom, box and el put a header
 * before a body, and cat joins siblings. TempFile and SparseFile put such bytes on disk for code
 * that needs a path, and the object must outlive the use of that path.
 */
#pragma once
// Byte builders for facts tests: big- and little-endian fields, MP4 boxes, EBML elements, temp files.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zu::core::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes zeros(std::size_t n) { return Bytes(n, 0); }
// Fills from the last byte backwards and drops whatever does not fit in n bytes: be(0x1234, 1)
// gives 34.
inline Bytes be(std::uint64_t v, int n) {
  Bytes out(static_cast<std::size_t>(n));
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}
inline Bytes le(std::uint64_t v, int n) {
  Bytes out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}
inline Bytes u16(std::uint64_t v) { return be(v, 2); }
inline Bytes u32(std::uint64_t v) { return be(v, 4); }
inline Bytes u64(std::uint64_t v) { return be(v, 8); }

// ---- MP4 boxes ----
inline Bytes box(std::string_view type, const Bytes& body) {
  return cat({u32(8 + body.size()), text(type), body});
}
// Version goes in the top byte and flags in the low 24 bits: version 1 with flags 7 gives 01 00 00
// 07.
inline Bytes full_box(std::string_view type, int version, std::uint32_t flags, const Bytes& body) {
  return box(type, cat({be(static_cast<std::uint64_t>(version) << 24 | flags, 4), body}));
}

// ---- EBML elements ----
inline Bytes ebml_id(std::uint32_t id) {
  int n = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  return be(id, n);
}
inline Bytes ebml_size(std::uint64_t size) {
  for (int m = 1; m <= 8; ++m) {
    std::uint64_t max = (std::uint64_t{1} << (7 * m)) - 1;
    // The comparison is strict because a size with all value bits set means an unknown length. So
    // 126 fits in one byte as FE, while 127 takes two, 40 7F.
    if (size < max) {
      Bytes b = be(size, m);
      b[0] |= static_cast<std::uint8_t>(0x80 >> (m - 1));
      return b;
    }
  }
  // Sizes from 2^56 - 1 upwards have no encoding in eight bytes and give an empty result.
  return {};
}
inline Bytes el(std::uint32_t id, const Bytes& body) {
  return cat({ebml_id(id), ebml_size(body.size()), body});
}
// FF is the one-byte form of the unknown size, so the body's length is not recorded anywhere.
inline Bytes el_unknown(std::uint32_t id, const Bytes& body) { return cat({ebml_id(id), Bytes{0xFF}, body}); }
inline Bytes el_uint(std::uint32_t id, std::uint64_t v) {
  // Finds the shortest width that holds the value. Zero still takes one byte, and testing n < 8
  // first keeps the shift below 64 bits.
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return el(id, be(v, n));
}
inline Bytes el_float(std::uint32_t id, double v) {
  std::uint64_t bits;
  // Copies the bit pattern, so that be can write the double with its high byte first.
  std::memcpy(&bits, &v, 8);
  return el(id, be(bits, 8));
}
inline Bytes el_str(std::uint32_t id, std::string_view s) { return el(id, text(s)); }

// A file holding the bytes, removed when the test object goes.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    char name[] = "/tmp/zu-facts-XXXXXX";
    int fd = ::mkstemp(name);
    // mkstemp replaces the X characters in place, so the path must be copied after the call.
    path_ = name;
    if (fd >= 0) {
      std::size_t done = 0;
      // write may take fewer bytes than asked, so the loop goes on from what is already done.
      while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A sparse file: the pieces at their offsets, holes between them, `length` bytes in all.
class SparseFile {
 public:
  SparseFile(const std::vector<std::pair<std::uint64_t, Bytes>>& pieces, std::uint64_t length)
      : file_(Bytes{}) {
    int fd = ::open(file_.path().c_str(), O_WRONLY);
    for (const auto& [at, bytes] : pieces) {
      if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
          static_cast<ssize_t>(bytes.size()))
        break;
    }
    // Sets the final length after the pieces are written: it grows the file with a hole at the
    // end, or cuts off what lies beyond the length.
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0) length = 0;
    ::close(fd);
  }
  const std::filesystem::path& path() const { return file_.path(); }

 private:
  TempFile file_;
};

inline Bytes read_fixture(const std::string& name) {
  // ZU_FIXTURES_DIR must be defined as a string by the build.
  std::ifstream in(std::string(ZU_FIXTURES_DIR) + "/facts/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zu::core::test
