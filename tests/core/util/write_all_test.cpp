// Writing bytes whole: through a pipe read at its own pace, past a short write, and the failures the
// operating system gives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/util/read_to_end.hpp"
#include "core/util/unique_fd.hpp"
#include "core/util/write_all.hpp"

namespace zu::core {
namespace {

TEST(WriteAll, APipeGetsEveryByteInOrder) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd in(ends[0]);
  UniqueFd out(ends[1]);
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] { got = read_to_end(in.get()).value_or("failed"); });
  const std::error_code written = write_all(out.get(), bytes);
  out.reset();
  reader.join();
  EXPECT_FALSE(written) << written.message();
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

TEST(WriteAll, AShortWriteIsContinuedAndTheFailureAfterItReported) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zu-write-all-" + std::to_string(::getpid()));
  // A file size limit makes the first write stop short at the limit and the next fail with EFBIG; the
  // limit and the ignored signal stay in a child of their own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100000, 100000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(11);
    const std::error_code e = write_all(fd, std::string(150000, 'x'));
    ::_exit(e == std::errc::file_too_large ? 0 : e ? 12 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10, 11: no set-up; 12: another failure; 13: no failure";
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(path, ec), 100000u) << "the short write's bytes are kept";
  std::filesystem::remove(path, ec);
}

TEST(WriteAll, FailuresAreTheSystemsOwn) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_EQ(write_all(full.get(), "abc"), std::errc::no_space_on_device);
  EXPECT_EQ(write_all(-1, "abc"), std::errc::bad_file_descriptor);
  UniqueFd reading(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reading);
  EXPECT_EQ(write_all(reading.get(), "abc"), std::errc::bad_file_descriptor);
  EXPECT_FALSE(write_all(-1, "")) << "nothing to write asks nothing of the descriptor";
}

}  // namespace
}  // namespace zu::core
