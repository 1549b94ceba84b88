// The answer record's builders, and the lookups of a call's members and files.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"

namespace zu::runtime {
namespace {

// Builds answers with the free functions, then looks up outputs, request members and files, where
// an absent name gives a null pointer and not an error. An output's bytes are either held in
// memory or spooled to a file, and both are read through the same view. The spool tests use real
// descriptors, because the point is when the last owner closes them.
TEST(ProviderAnswer, BuildersKeepFirstPositionsAndMoveBytes) {
  ProviderAnswer answer = new_provider_answer(core::JsonValue(std::string("kept")), core::Usd{2500});
  EXPECT_TRUE(answer.outputs.empty());
  EXPECT_FALSE(answer.usage.has_value());
  EXPECT_EQ(answer.data.as_text(), "kept");
  EXPECT_EQ(answer.cost, core::Usd{2500});

  answer_add_file(answer, "image", "image/png", "first");
  answer_add_file(answer, "mask", "image/png", "m");
  // Adding a name again replaces the bytes and the media type but keeps the name's place: `image`
  // stays ahead of `mask` and there are still two outputs.
  answer_add_file(answer, "image", "image/webp", "second");
  ASSERT_EQ(answer.outputs.size(), 2u);
  EXPECT_EQ(answer.outputs.begin()->first, "image");
  EXPECT_EQ(*answer.outputs.begin()->second.in_memory(), "second");
  EXPECT_EQ(answer.output("image")->media_type, "image/webp");
  EXPECT_EQ(answer.output("Image"), nullptr);

  TokenUsage usage{.input_tokens = 10, .runtime = "codex"};
  answer_set_usage(answer, usage);
  // The second usage replaces the first whole and is not merged into it. The 10 input tokens and
  // the runtime are gone afterwards, leaving just 3 output tokens.
  answer_set_usage(answer, TokenUsage{.output_tokens = 3});
  EXPECT_EQ(answer.usage, (TokenUsage{.output_tokens = 3}));
}

TEST(ProviderOutput, ASpooledFileIsReadThroughAMappingSharedByCopies) {
  // O_TMPFILE opens a file without a name, so the descriptor is the one way to reach its bytes and
  // nothing needs removing afterwards.
  core::UniqueFd fd(::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  const std::string bytes = "....ftypisom and the rest of a clip";
  ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The number is noted before the descriptor is moved away, so that fcntl can later ask whether
  // it is still open.
  const int raw = fd.get();
  ProviderAnswer answer = new_provider_answer(nullptr, std::nullopt);
  answer_add_file(answer, "video", "video/mp4", std::make_shared<const SpooledFile>(std::move(fd), bytes.size()));
  ProviderAnswer copy = answer;
  // Dropping the original leaves `copy` as the sole owner of the spooled file, so the reads below
  // depend on the shared ownership.
  answer = ProviderAnswer{};
  const ProviderOutput* video = copy.output("video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->in_memory(), nullptr);
  EXPECT_EQ(video->size(), bytes.size());
  {
    // The inner block ends both views before the descriptor is probed, so the open descriptor
    // found after it is owed to the copy.
    auto view = video->view();
    ASSERT_TRUE(view.has_value()) << view.error();
    EXPECT_EQ(view->bytes(), bytes);
    // A moved view must still show the same bytes, so the mapping has to travel with it and be
    // released once.
    BytesView moved = std::move(*view);
    EXPECT_EQ(moved.bytes(), bytes);
  }
  // The copy keeps the descriptor open; the last one closes it.
  EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  // Nothing may open a descriptor between this line and the probe, since the system could hand out
  // the same number again.
  copy = ProviderAnswer{};
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

  // An empty spool maps to no bytes; memory is borrowed as it is.
  core::UniqueFd empty(::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  // A mapping of length zero is an error for mmap, so size 0 needs its own path to an empty view.
  ProviderOutput nothing{"model/gltf-binary", std::make_shared<const SpooledFile>(std::move(empty), 0)};
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(nothing.view()->bytes(), "");
  ProviderOutput memory{"image/png", std::string("png")};
  // Comparing the data pointers shows that no copy was made, so the view is good just as long as
  // the output it came from.
  EXPECT_EQ(memory.view()->bytes().data(), memory.in_memory()->data());
}

TEST(CallInput, MembersFilesAndRouteId) {
  CallInput call;
  call.route.model = "gpt-image-1";
  call.route.provider = "openai";
  call.request = core::parse_json(R"({"prompt": "p", "image": {"file": "d1"}})").value();
  call.files.emplace("d1", CallFile{"d1", "image", 4, "/store/d1"});
  EXPECT_EQ(route_id_text(call), "gpt-image-1@openai");
  EXPECT_EQ(call.member("prompt")->as_text(), "p");
  EXPECT_EQ(call.member("size"), nullptr);
  EXPECT_EQ(call.file("d1")->path, "/store/d1");
  EXPECT_EQ(call.file("d2"), nullptr);
  // A request that is a list has no members, and the lookup answers null for it just as for an
  // absent name.
  call.request = core::JsonValue(core::JsonList{});
  EXPECT_EQ(call.member("prompt"), nullptr);
}

}  // namespace
}  // namespace zu::runtime
