#pragma once
// What the fal adapter tests share: the fal registration with the test media host, files for a
// call's request, and the reading of an error's kind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "providers/fal/register_fal.hpp"
#include "media_harness.hpp"
#include "test_calls.hpp"

namespace zu::providers::fal_test {

inline constexpr std::string_view kMediaHost = "fal-media.test";
inline const std::string kKey = "fal-key-4242";

inline void register_test_fal(ProviderRegistry& registry, const ProviderSetup& setup) {
  register_fal_with(registry, setup, kMediaHost);
}
inline constexpr ProviderRegistration kFal[] = {register_test_fal};

// A scratch folder for a call's files, removed with it.
class CallFiles {
 public:
  CallFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zu-fal-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~CallFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A file of the call under a made-up digest ("d" and the number, padded to 64 characters).
  testing::TestFile add(int number, std::string_view kind, const std::string& bytes) {
    std::string digest = "d" + std::to_string(number);
    digest.resize(64, '0');
    std::filesystem::path path = dir_ / digest;
    std::ofstream(path, std::ios::binary) << bytes;
    return testing::TestFile{digest, path, std::string(kind)};
  }

 private:
  std::filesystem::path dir_;
};

inline std::string marker(const testing::TestFile& file) { return R"({"file":")" + file.digest + R"("})"; }

inline runtime::CallInput with_files(runtime::CallInput call, std::initializer_list<testing::TestFile> files) {
  for (const testing::TestFile& f : files) call.files.emplace(f.digest, runtime::CallFile{f.digest, f.kind, 0, f.path});
  return call;
}

enum class Kind { NotSent, Refused, Failed, Uncertain };
inline Kind kind_of(const runtime::ProviderError& e) { return static_cast<Kind>(e.value.index()); }

inline const runtime::ProviderError::Failed& failed_of(const runtime::ProviderError& e) {
  return std::get<runtime::ProviderError::Failed>(e.value);
}

}  // namespace zu::providers::fal_test
