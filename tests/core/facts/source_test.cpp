/*
 * Checks bounded reads over a byte buffer or an open file, and a cursor that walks one stretch of
 * such a source. read_at returns a view of the bytes or an error, and a failed read also leaves
 * its error in the source until take_error removes it. File reads go through a window whose
 * refills are counted by fetches and bytes_fetched. FactsReader gets its bytes from the source it
 * was made from and counts positions from the start of its own stretch.
 */
#include "core/facts/source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace zu::core {
namespace {

using test::Bytes;
using test::TempFile;

// The i >> 8 term makes neighbouring 256-byte blocks differ. i * 7 alone gives 0 at both 0 and 256
// once cut to a byte, while the sum gives 0 and 1, so a read that is off by 256 shows.
Bytes counting_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return b;
}

// The length is passed apart from the file's real size, so a test can claim more bytes than the
// file holds.
FactsSource file_source(const TempFile& f, std::uint64_t length) {
  auto file = OpenFile::open_read(f.path());
  EXPECT_TRUE(file.has_value());
  return FactsSource::over_file(std::move(*file), length);
}

TEST(FactsSource, ReadsPastTheLengthFailAndTheFirstErrorIsKept) {
  Bytes data = counting_bytes(10);
  FactsSource s = FactsSource::over_bytes(data);
  // An empty read exactly at the end is allowed, since 10 + 0 does not pass the length of 10. The
  // next one ends at 11 and fails.
  auto empty = s.read_at(10, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto past = s.read_at(9, 2);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text, "the file got shorter while its facts were read");
  EXPECT_EQ(past.error().code, FactsIoErrc::unexpected_end);
  // The offset plus 2 wraps round to 1, which a plain check of the sum against the length would
  // let through.
  auto overflow = s.read_at(~std::uint64_t{0}, 2);
  ASSERT_FALSE(overflow.has_value());
  auto kept = s.take_error();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text, "the file got shorter while its facts were read");
  // Taking the error clears it, so a second take finds nothing.
  EXPECT_FALSE(s.take_error().has_value());
  // The source stays usable.
  auto ok = s.read_at(0, 10);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(Bytes(ok->begin(), ok->end()), data);
}

TEST(FactsSource, WindowRefillsFollowTheReads) {
  Bytes data = counting_bytes(1 << 20);
  TempFile f(data);
  FactsSource s = file_source(f, data.size());
  ASSERT_TRUE(s.read_at(0, 4).has_value());
  // This read ends at 65536, the last byte of the first window, so it needs no new fetch. The read
  // at 65534 ends at 65538 and forces one.
  ASSERT_TRUE(s.read_at(65532, 4).has_value());
  EXPECT_EQ(s.fetches(), 1u);
  EXPECT_EQ(s.bytes_fetched(), 65536u);
  auto straddle = s.read_at(65534, 4);
  ASSERT_TRUE(straddle.has_value());
  EXPECT_EQ(s.fetches(), 2u);
  EXPECT_EQ(Bytes(straddle->begin(), straddle->end()), Bytes(data.begin() + 65534, data.begin() + 65538));
  // A large read gets a window of exactly its size.
  auto big = s.read_at(0, 100000);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(s.bytes_fetched(), 65536u * 2 + 100000u);
  EXPECT_EQ(big->size(), 100000u);
  EXPECT_EQ(std::memcmp(big->data(), data.data(), 100000), 0);
  // Near the end the window is cut to what is left.
  ASSERT_TRUE(s.read_at(data.size() - 3, 3).has_value());
  // Three bytes are left before the claimed end, so the refill adds 3 to the count and not another
  // 65536.
  EXPECT_EQ(s.bytes_fetched(), 65536u * 2 + 100000u + 3u);
}

TEST(FactsSource, AFileThatShrankFailsWithTheReadError) {
  Bytes data = counting_bytes(1000);
  TempFile f(data);
  FactsSource s = file_source(f, 5000);  // claims more than the file holds
  // Bytes 10 to 13 do exist, yet the read fails: the window is filled up to the claimed length,
  // 4990 bytes from here, and the file ends after 1000.
  auto r = s.read_at(10, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, FactsIoErrc::unexpected_end);
  auto again = s.read_at(3000, 4);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, r.error().text);
  ASSERT_TRUE(s.take_error().has_value());
  EXPECT_FALSE(s.take_error().has_value());
}

TEST(FactsSource, ASystemReadErrorIsStoredWithItsText) {
  TempFile f(counting_bytes(100));
  int fd = ::open(f.path().c_str(), O_WRONLY);  // reads from it fail with EBADF
  ASSERT_GE(fd, 0);
  // The claimed length matches the file, so the failure comes from the system call and not from
  // the length check.
  FactsSource s = FactsSource::over_file(OpenFile(fd), 100);
  auto r = s.read_at(0, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, std::errc::bad_file_descriptor);
  auto kept = s.take_error();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text, r.error().text);
  EXPECT_FALSE(kept->text.empty());
}

TEST(FactsReader, ReadsAStretchAndSeeks) {
  Bytes data = counting_bytes(10);
  FactsSource s = FactsSource::over_bytes(data);
  FactsReader whole = s.reader(0, 10);
  auto view = whole.fill_buf();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->size(), 10u);
  whole.consume(10);
  EXPECT_TRUE(whole.fill_buf()->empty());
  // The empty fill_buf at the end of the stretch costs no further fetch.
  EXPECT_EQ(s.fetches(), 1u);

  // The second argument is an end offset, not a count: 3 to 8 gives the 5 bytes read below.
  FactsReader part = s.reader(3, 8);
  std::uint8_t buf[16];
  auto n = part.read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(buf[0], data[3]);
  EXPECT_EQ(part.position(), 5u);
  part.seek_from_start(1);
  ASSERT_TRUE(part.seek_relative(2).has_value());
  EXPECT_EQ(part.position(), 3u);
  ASSERT_TRUE(part.read(std::span(buf, 1)).has_value());
  // Position 3 in a stretch that starts at 3 is byte 6 of the source.
  EXPECT_EQ(buf[0], data[6]);
  part.seek_from_start(0);
  auto back = part.seek_relative(-1);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().text, "a seek before the start");
  EXPECT_EQ(back.error().code, FactsIoErrc::invalid_input);
  // A refused seek leaves the position where it was.
  EXPECT_EQ(part.position(), 0u);
  // Seeking past the end is allowed. Reads there give 0 bytes, and consume does not move the
  // position any further.
  part.seek_from_start(100);
  EXPECT_EQ(*part.read(buf), 0u);
  part.consume(5);
  EXPECT_EQ(part.position(), 100u);
}

TEST(FactsReader, ReadsAtMostAWindowAtATime) {
  Bytes data = counting_bytes(200000);
  FactsSource s = FactsSource::over_bytes(data);
  FactsReader r = s.reader(0, data.size());
  Bytes out;
  std::vector<std::uint8_t> buf(150000);
  for (;;) {
    auto n = r.read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    // The buffer has room for 150000 bytes, but a single read stops at the window size, so callers
    // have to loop until they get 0.
    EXPECT_LE(*n, 65536u);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  EXPECT_EQ(out, data);
}

}  // namespace
}  // namespace zu::core
