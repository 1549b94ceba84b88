#include "core/util/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zu::core {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// The kernel's flags (smaps' VmFlags) of the mapping that holds `address`, or "" when none does.
std::string vm_flags_at(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in_mapping = false;
  while (std::getline(smaps, line)) {
    const std::size_t dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && line.find(' ') > dash &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      const std::uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
      const std::uintptr_t end = std::stoull(line.substr(dash + 1, line.find(' ') - dash - 1), nullptr, 16);
      in_mapping = address >= start && address < end;
    } else if (in_mapping && line.rfind("VmFlags:", 0) == 0) {
      return line + " ";
    }
  }
  return "";
}

TEST(HugePages, MarksOnlyTheWholePagesInsideABlockOfItsOwn) {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  if (modes.find("[never]") != std::string::npos || modes.empty())
    GTEST_SKIP() << "this kernel gives no huge pages: " << modes;
  // A mapping the test owns, so what else the allocator keeps beside it plays no part.
  constexpr std::size_t kSize = 5 * kHugePage;
  void* block = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (start + 1000 + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = ((start + kSize - 1000) & ~(kHugePage - 1)) - 1;
  ASSERT_LT(first, last);

  prefer_huge_pages(reinterpret_cast<char*>(block) + 1000, kSize - 2000);
  EXPECT_NE(vm_flags_at(first).find(" hg "), std::string::npos) << vm_flags_at(first);
  EXPECT_NE(vm_flags_at(last).find(" hg "), std::string::npos) << vm_flags_at(last);
  EXPECT_EQ(vm_flags_at(first - 1).find(" hg "), std::string::npos) << "a part page before is left alone";
  EXPECT_EQ(vm_flags_at(last + 1).find(" hg "), std::string::npos) << "a part page after is left alone";
  ::munmap(block, kSize);

  // Less than one whole page inside: nothing to mark, nothing touched.
  void* small = ::mmap(nullptr, kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(small, MAP_FAILED);
  const auto small_start = reinterpret_cast<std::uintptr_t>(small);
  prefer_huge_pages(small, kHugePage - 1);
  EXPECT_EQ(vm_flags_at(small_start).find(" hg "), std::string::npos);
  EXPECT_EQ(vm_flags_at(small_start + kHugePage - 1).find(" hg "), std::string::npos);
  ::munmap(small, kHugePage);
}

}  // namespace
}  // namespace zu::core
