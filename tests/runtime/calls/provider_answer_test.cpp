// The answer record's builders, and the lookups of a call's members and files.

#include <gtest/gtest.h>

#include "runtime/calls/call_input.hpp"
#include "runtime/calls/provider_answer.hpp"

namespace zu::runtime {
namespace {

TEST(ProviderAnswer, BuildersKeepFirstPositionsAndMoveBytes) {
  ProviderAnswer answer = new_provider_answer(core::JsonValue(std::string("kept")), core::Usd{2500});
  EXPECT_TRUE(answer.outputs.empty());
  EXPECT_FALSE(answer.usage.has_value());
  EXPECT_EQ(answer.data.as_text(), "kept");
  EXPECT_EQ(answer.cost, core::Usd{2500});

  answer_add_file(answer, "image", "image/png", "first");
  answer_add_file(answer, "mask", "image/png", "m");
  answer_add_file(answer, "image", "image/webp", "second");
  ASSERT_EQ(answer.outputs.size(), 2u);
  EXPECT_EQ(answer.outputs.begin()->first, "image");
  EXPECT_EQ(answer.outputs.begin()->second.bytes, "second");
  EXPECT_EQ(answer.output("image")->media_type, "image/webp");
  EXPECT_EQ(answer.output("Image"), nullptr);

  TokenUsage usage{.input_tokens = 10, .runtime = "codex"};
  answer_set_usage(answer, usage);
  answer_set_usage(answer, TokenUsage{.output_tokens = 3});
  EXPECT_EQ(answer.usage, (TokenUsage{.output_tokens = 3}));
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
  call.request = core::JsonValue(core::JsonList{});
  EXPECT_EQ(call.member("prompt"), nullptr);
}

}  // namespace
}  // namespace zu::runtime
