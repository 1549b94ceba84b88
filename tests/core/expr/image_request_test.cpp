/*
 * Checks, mostly through tables, three helpers that work on a capability name and the members
 * passed along with it. One counts the pictures a request carries, one lists the features it
 * demands together with the parameter that causes each, and one words a list of names for a
 * message. The input values come from the shared expression test helpers, so null, missing,
 * pending and empty values can each be told apart.
 */
#include "core/expr/image_request.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace zu::core {
namespace {

using test::list;
using test::obj;

// Keys are the running numbers "0", "1" and so on, and each value is the same dummy, since only
// the number of entries matters to these tests.
Collection entries(std::size_t n) {
  Collection c;
  for (std::size_t k = 0; k < n; ++k) c.entries.push_back({std::to_string(k), Value(1)});
  return c;
}

TEST(ExprImageRequest, CountsInputPictures) {
  struct Case {
    std::optional<std::string_view> capability;
    ValueObject with;
    // An empty optional means that the count cannot be told, which differs from a known count of
    // 0.
    std::optional<std::size_t> count;
  };
  // An edit counts its own picture on top of the references, so a list of three gives 4, while a
  // generation counts references alone. Null and missing references count as none; a text, a
  // pending value or a plain object makes the count unknown.
  const std::vector<Case> cases = {
      {"image.edit", {}, 1},
      {"image.edit", obj({{"references", list({1, 2, 3})}}), 4},
      {"image.generate", {}, 0},
      {"image.generate", obj({{"references", Value(entries(0))}}), 0},
      {"image.generate", obj({{"references", Value(entries(2))}}), 2},
      {"image.generate", obj({{"references", nullptr}}), 0},
      {"image.edit", obj({{"references", Value::missing()}}), 1},
      {"image.edit", obj({{"references", "a.png"}}), std::nullopt},
      {"image.edit", obj({{"references", test::pend("x")}}), std::nullopt},
      {"image.edit", obj({{"references", Value(ValueObject())}}), std::nullopt},
      {"video.generate", obj({{"references", list({1})}}), std::nullopt},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(input_picture_count(c.capability, c.with), c.count) << c.capability.value_or("none");
  }
}

TEST(ExprImageRequest, NamesRequiredFeaturesInOrder) {
  // Flattens the result into one string, so that a wrong order, an extra entry and a wrong
  // parameter all show up in a single comparison.
  auto features = [](std::optional<std::string_view> capability, const ValueObject& with) {
    std::string out;
    for (const auto& f : required_features(capability, with)) out += f.feature + "<-" + f.parameter + " ";
    return out;
  };
  // The result order is fixed by the function: the object lists background first, yet its feature
  // comes last. A mask of false still counts, because being present matters here, not being true.
  EXPECT_EQ(features("image.edit", obj({{"background", "transparent"},
                                        {"size", "1024x1536"},
                                        {"mask", false},
                                        {"references", list({1})}})),
            "image_input<-references mask<-mask exact_size<-size alpha<-background ");
  EXPECT_EQ(features("image.generate", obj({{"background", "opaque"}})), "opaque_background<-background ");
  EXPECT_EQ(features("image.generate", obj({{"mask", ""}})), "mask<-mask ");
  EXPECT_EQ(features("image.generate", obj({{"mask", nullptr}, {"references", list({})}})), "");
  EXPECT_EQ(features("image.generate", obj({{"mask", Value::missing()}, {"references", Value(entries(0))}})),
            "");
  EXPECT_EQ(features("image.generate", obj({{"references", Value(entries(1))}})), "image_input<-references ");
  EXPECT_EQ(features("image.generate", obj({{"background", "Transparent"}})), "");
  EXPECT_EQ(features("image.generate", obj({{"background", "auto"}})), "");
  EXPECT_EQ(features("audio.speech", obj({{"mask", true}, {"size", "1x1"}})), "");
  EXPECT_EQ(features(std::nullopt, obj({{"mask", true}})), "");

  for (std::string_view size : {"1024x1536", "1x1", "10x10"}) {
    EXPECT_EQ(features("image.generate", obj({{"size", size}})), "exact_size<-size ") << size;
  }
  // A size counts only as two decimal numbers without leading zeros, joined by a lowercase x.
  // Anything else yields no feature instead of an error.
  for (std::string_view size : {"auto", "1024X1536", "0x10", "1024x", "1024x0768", "1024 x 1536", "01x1",
                                "x10", "10x10x", "-1x1", ""}) {
    EXPECT_EQ(features("image.generate", obj({{"size", size}})), "") << size;
  }
  EXPECT_EQ(features("image.generate", obj({{"size", 1024}})), "");
}

TEST(ExprImageRequest, OrListPicksTheArticleAndJoins) {
  EXPECT_EQ(or_list({"image.edit"}), "an image.edit");
  EXPECT_EQ(or_list({"mask"}), "a mask");
  EXPECT_EQ(or_list({"alpha", "mask", "size"}), "an alpha, mask or size");
  EXPECT_EQ(or_list({"mask", "alpha"}), "a mask or alpha");
  // The choice of article is case-sensitive: "alpha" takes "an", but "Alpha" takes "a".
  EXPECT_EQ(or_list({"Alpha"}), "a Alpha");
  EXPECT_EQ(or_list({}), "a ");
  EXPECT_EQ(or_list({""}), "a ");
}

}  // namespace
}  // namespace zu::core
