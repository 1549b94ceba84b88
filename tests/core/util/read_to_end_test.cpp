// Reading an open file whole: from its offset, from a pipe with no size, and a failing descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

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

}  // namespace
}  // namespace zu::core
