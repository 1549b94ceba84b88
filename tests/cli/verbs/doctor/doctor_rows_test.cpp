// The doctor report's key rows and route need rows.

#include <gtest/gtest.h>

#include "cli/verbs/doctor/doctor_rows.hpp"

namespace zu::cli {
namespace {

using providers::KeySource;

// Pins the text and order of two kinds of doctor rows. Key rows are made from pairs of provider
// index and key source; need rows are made by looking up each needed capability and model in a
// route table and asking a callback whether that route can serve. The tests supply the table and
// the callback themselves, so no real key or installed program affects the result.
TEST(DoctorRows, KeyRowsKeepTheirOrderAndNameTheSource) {
  const std::vector<std::string> none = provider_key_rows({});
  EXPECT_EQ(none, (std::vector<std::string>{
                      "key       NQ_API_KEY missing", "key       OPENAI_API_KEY missing",
                      "key       OPENROUTER_API_KEY missing", "key       FAL_KEY missing",
                      "key       TRIPO_API_KEY missing", "key       ELEVENLABS_API_KEY missing"}));
  // Indexes count from zero in the printed order: 3 is FAL_KEY, 1 is OPENAI_API_KEY, 5 is
  // ELEVENLABS_API_KEY. They are passed out of order to show that the rows don't follow the input.
  const auto rows = provider_key_rows({{3, KeySource::Dotenv}, {1, KeySource::Environment}, {5, KeySource::Environment}});
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "key       NQ_API_KEY missing", "key       OPENAI_API_KEY present (environment)",
                      "key       OPENROUTER_API_KEY missing", "key       FAL_KEY present (.env)",
                      "key       TRIPO_API_KEY missing", "key       ELEVENLABS_API_KEY present (environment)"}));
}

core::Route route(std::string capability, std::string model, std::string provider) {
  core::Route r;
  r.capability = std::move(capability);
  r.model = std::move(model);
  r.provider = std::move(provider);
  return r;
}

TEST(DoctorRows, RouteNeedsSayWhatCanServe) {
  core::RouteTable table;
  table.put(route("image.generate", "gpt-image-1", "openai"));
  table.put(route("image.generate", "flux", "fal"));
  table.put(route("text.generate", "gpt", "codex"));
  // One provider per answer, so each availability text is reached by choosing the route's
  // provider.
  const RouteAvailabilityOf availability = [](const core::Route& r) -> runtime::RouteAvailability {
    if (r.provider == "openai") return runtime::RouteServable{};
    if (r.provider == "fal") return runtime::RouteNoKey{"FAL_KEY"};
    return runtime::RouteNotInstalled{"codex"};
  };
  struct Case {
    RouteNeeds needs;
    std::vector<std::string> rows;
    bool missing;
  };
  // Within a capability the need without a model comes first. A route must match on capability as
  // well as model: gpt-image-1@openai is in the table for image.generate, yet is "not in the
  // catalog" for text.generate. One need that can't be served is enough to set missing.
  const std::vector<Case> cases = {
      {{{{"image.generate", "gpt-image-1@openai"}, 1}}, {"uses      image.generate gpt-image-1@openai servable (1 step)"}, false},
      {{{{"image.generate", "flux@fal"}, 2}, {{"image.generate", "gpt-image-1@openai"}, 3}, {{"image.generate", std::nullopt}, 1}},
       {"uses      image.generate no route (1 step)", "uses      image.generate flux@fal no key (FAL_KEY) (2 steps)",
        "uses      image.generate gpt-image-1@openai servable (3 steps)"},
       true},
      {{{{"text.generate", "gpt@codex"}, 1}}, {"uses      text.generate gpt@codex not installed (codex) (1 step)"}, true},
      {{{{"audio.speak", "v1@elevenlabs"}, 2}}, {"uses      audio.speak v1@elevenlabs not in the catalog (2 steps)"}, true},
      {{{{"text.generate", "gpt-image-1@openai"}, 1}}, {"uses      text.generate gpt-image-1@openai not in the catalog (1 step)"}, true},
      {{}, {}, false},
  };
  for (const auto& c : cases) {
    const RouteNeedRows got = route_needs(c.needs, table, availability);
    EXPECT_EQ(got.rows, c.rows);
    // The last case has no rows, so back() is guarded.
    EXPECT_EQ(got.missing, c.missing) << (c.rows.empty() ? "" : c.rows.back());
  }
}

}  // namespace
}  // namespace zu::cli
