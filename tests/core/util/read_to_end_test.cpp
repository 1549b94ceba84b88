// Reading an open file whole: from its offset, from a pipe with no size, and a failing descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <algorithm>
#include <cstdint>

#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"

namespace zu::core {
namespace {

TEST(ReadToEnd, FileFromItsOffsetPipeAndBadDescriptor) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("zu-read-" + std::to_string(::getpid()));
  std::string bytes(200000, 'a');
  bytes[123456] = 'b';
  std::ofstream(path, std::ios::binary) << bytes;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_EQ(::lseek(file.get(), 100, SEEK_SET), 100);
  EXPECT_EQ(read_to_end(file.get()).value(), bytes.substr(100));
  std::filesystem::remove(path);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd in(ends[0]);
  std::thread writer([out = UniqueFd(ends[1]), &bytes]() mutable {
    for (std::size_t at = 0; at < bytes.size();) {
      ssize_t n = ::write(out.get(), bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  });
  auto piped = read_to_end(in.get());
  writer.join();
  EXPECT_EQ(piped.value(), bytes);

  EXPECT_EQ(read_to_end(-1).error(), std::errc::bad_file_descriptor);
}

TEST(ReadToEnd, ALimitStopsOneBytePastIt) {
  // /dev/zero never ends: only the limit does.
  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero);
  EXPECT_EQ(read_to_end(zero.get(), 100000).value(), std::string(100001, '\0'));
  EXPECT_EQ(read_to_end(zero.get(), 0).value(), std::string(1, '\0'));
}

// A size taken from the file's status sizes the buffer only: a file that grew or shrank since, or a
// size of none, reads the same bytes as a read that asks for the status itself.
TEST(ReadToEnd, AGivenSizeReadsWhatAReadOfItsOwnReads) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("zu-sized-" + std::to_string(::getpid()));
  struct Case {
    std::size_t length;
    std::uint64_t size;
    std::size_t limit;
  };
  const Case cases[] = {
      {0, 0, 100},          {5, 5, 100},     {5, 0, 100},    {5, 2, 100},   {5, 900, 100},
      {100, 100, 100},      {101, 101, 100}, {300, 10, 100}, {70000, 70000, 1 << 20}, {200000, 1, 1 << 20},
      {200000, 200000, 100000},
  };
  for (const Case& c : cases) {
    std::string bytes(c.length, 'x');
    for (std::size_t i = 0; i < bytes.size(); i += 7) bytes[i] = static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    UniqueFd own(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd sized(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(own && sized);
    const auto expected = read_to_end(own.get(), c.limit);
    const auto got = read_to_end_sized(sized.get(), c.size, c.limit);
    ASSERT_TRUE(expected && got) << c.length;
    EXPECT_EQ(*got, *expected) << c.length << " " << c.size << " " << c.limit;
    EXPECT_EQ(got->size(), std::min(c.length, c.limit + 1));
  }
  std::filesystem::remove(path);
  EXPECT_EQ(read_to_end_sized(-1, 10, 100).error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace zu::core
