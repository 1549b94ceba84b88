#pragma once
// Calls with files for tests of builders and adapters: a temporary folder, files written into it under
// digests the test names, and the call input that carries them with their media types.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <png.h>

#include "core/json/json.hpp"
#include "runtime/calls/call_input.hpp"

namespace zu::providers::test {

class CallFolder {
 public:
  CallFolder() {
    char pattern[] = "/tmp/zu-chat-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~CallFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  CallFolder(const CallFolder&) = delete;
  CallFolder& operator=(const CallFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // A file of the call under `digest`, recorded with `kind`.
  void add(std::string_view digest, std::string_view kind, std::string_view bytes) {
    std::filesystem::path path = dir_ / std::string(digest);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    files_.emplace(std::string(digest), runtime::CallFile{std::string(digest), std::string(kind), bytes.size(), path});
  }
  // A file the call names that is not on disk.
  void add_missing(std::string_view digest, std::string_view kind) {
    files_.emplace(std::string(digest), runtime::CallFile{std::string(digest), std::string(kind), 1, dir_ / "absent"});
  }

  runtime::CallInput call(std::string_view capability, std::string_view request, std::string_view model = "m",
                          std::string_view provider = "openrouter",
                          const core::JsonValue& contract = core::JsonValue()) const {
    runtime::CallInput call;
    call.key = std::string(64, 'a');
    call.capability = std::string(capability);
    call.route.capability = call.capability;
    call.route.model = std::string(model);
    call.route.provider = std::string(provider);
    call.route.contract = contract;
    call.request = core::parse_json(request).value();
    call.files = files_;
    return call;
  }

 private:
  std::filesystem::path dir_;
  runtime::CallFiles files_;
};

// An 8-bit picture written by libpng's simplified API (channels 3 or 4, rows packed).
inline std::string png_of(std::uint32_t width, std::uint32_t height, unsigned channels,
                          const std::vector<std::uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

// A picture with smooth gradients, sharp edges and, with four channels, every alpha value.
inline std::vector<std::uint8_t> test_pattern(std::uint32_t width, std::uint32_t height, unsigned channels) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * channels);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * width + x) * channels;
      p[0] = static_cast<std::uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      p[2] = ((x / 37 + y / 23) % 2) ? 230 : 20;
      if (channels == 4) p[3] = static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
    }
  return px;
}

}  // namespace zu::providers::test
