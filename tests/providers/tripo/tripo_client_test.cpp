// What the Tripo adapters share, read without a server: the answer envelope, refusal codes and retry
// texts, the search of a task's output for model addresses and their check, credits, shown values,
// and the views of a multiview request.

#include <gtest/gtest.h>

#include "providers/tripo/tripo_client.hpp"
#include "providers/tripo/tripo_mesh.hpp"
#include "test_filters.hpp"

namespace zu::providers {
namespace {

using namespace std::chrono_literals;

// Feeds literal JSON, addresses and HTTP answers straight into the shared Tripo functions and
// compares what comes back with exact text or values. Most tests walk a table whose expected
// column holds either the result or the failure text, so both outcomes go through one string
// comparison. The tests share only these constant hosts and the small answer builder below, keep
// no state between them and can run in any order. Messages are matched word for word, so rewording
// one in the providers means changing its rows here.
const TripoHosts kHosts{"api.tripo.test", "data.tripo-cdn.test"};

HttpResponse tripo_answer(std::uint16_t status, std::string body, HttpHeaders headers = {}) {
  return HttpResponse{status, std::move(headers), std::move(body)};
}

// The status is judged before the body: 201 is refused although its envelope is a good one. After
// that, code must be a number equal to zero, so 0.0 passes and the string "0" does not, and data
// must be an object, for which {} is enough while null and [] count as no data. The 503 row shows
// that the body's text stays out of the message.
TEST(TripoEnvelope, OnlyASuccessfulEnvelopeWithData) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected;  // "ok <data>" or the failure
  } cases[] = {
      {200, R"({"code":0.0,"data":{}})", "ok {}"},
      {200, R"({"code":0,"data":{"task_id":"t"}})", R"(ok {"task_id":"t"})"},
      {200, R"({"code":0,"data":null})", "Tripo answered without data"},
      {200, R"({"code":0})", "Tripo answered without data"},
      {200, R"({"code":0,"data":[]})", "Tripo answered without data"},
      {200, R"({"code":"0","data":{}})", "Tripo answered with an unsuccessful envelope"},
      {200, R"({"code":1,"data":{}})", "Tripo answered with an unsuccessful envelope"},
      {200, R"({"data":{}})", "Tripo answered with an unsuccessful envelope"},
      {200, "[0]", "Tripo answered with an unsuccessful envelope"},
      {200, "<html>", "Tripo answered with something other than JSON"},
      {201, R"({"code":0,"data":{}})", "Tripo HTTP 201; body withheld"},
      {503, "secret detail", "Tripo HTTP 503; body withheld"},
  };
  for (const Case& c : cases) {
    auto data = read_tripo_envelope(tripo_answer(c.status, c.body));
    EXPECT_EQ(data ? "ok " + core::compact_json(*data) : data.error(), c.expected) << c.body;
  }
  // The suffix brings its own leading space so that it can be appended to a message as it is.
  // Whole numbers are quoted, negative ones too; a string, a fraction or a body that is not JSON
  // gives an empty suffix.
  EXPECT_EQ(tripo_error_code(R"({"code":2010})"), " (code 2010)");
  EXPECT_EQ(tripo_error_code(R"({"code":-5})"), " (code -5)");
  EXPECT_EQ(tripo_error_code(R"({"code":"x"})"), "");
  EXPECT_EQ(tripo_error_code(R"({"code":2010.5})"), "");
  EXPECT_EQ(tripo_error_code("not json"), "");
}

TEST(TripoHttpError, RetryAfterQuotedOnlyWhenShort) {
  TextFilters filters = testing::test_filters();
  // The 429 inside the text is a fixed argument, separate from the status of the answer, which is
  // why it still stands in the message of the 503 case below.
  auto error = [&](std::uint16_t status, std::string value) {
    return tripo_http_error(filters, "Tripo took no task (HTTP 429)", tripo_answer(status, "", {{"retry-after", std::move(value)}}));
  };
  // The header value is read with its surrounding spaces dropped. std::get throws on any other
  // alternative, so these lines also prove that the error is a NotSent.
  auto short_wait = error(429, " 30 ");
  EXPECT_EQ(short_wait.message(), "Tripo took no task (HTTP 429); retry-after 30 s");
  EXPECT_EQ(std::get<runtime::ProviderError::NotSent>(short_wait.value).retry_after, 30s);
  // 1234567 seconds is a little over 14 days: too long to be quoted in the message, yet the field
  // still carries a wait, cut to 24 hours.
  auto long_wait = error(429, "1234567");
  EXPECT_EQ(long_wait.message(), "Tripo took no task (HTTP 429)");
  EXPECT_EQ(std::get<runtime::ProviderError::NotSent>(long_wait.value).retry_after, 24h);  // read, then capped at a day
  // Under 503 the same short wait is left out of the message but still reaches retry_after, so a
  // caller must take the wait from the field and not from the text.
  auto other = error(503, "30");
  EXPECT_EQ(other.message(), "Tripo took no task (HTTP 429)");
  EXPECT_EQ(std::get<runtime::ProviderError::NotSent>(other.value).retry_after, 30s);
}

TEST(TripoTaskModel, TheAddressesAFinishedTaskNames) {
  const std::string a = "https://api.tripo.test/a.glb", b = "https://api.tripo.test/b.fbx";
  // Builds nine members, "model_0" to "model_8", each with its own address and a comma before all
  // but the first; the row adds the braces. Its expected result is no model at all, not a
  // shortened list.
  std::string nine;
  for (int i = 0; i < 9; ++i) {
    const std::string n = std::to_string(i);
    nine.append(i ? "," : "").append(R"("model_)").append(n);
    nine.append(R"(":"https://api.tripo.test/)").append(n).append("\"");
  }
  struct Case {
    std::string output;
    std::string expected;  // the addresses joined by " ", or the failure
  } cases[] = {
      {R"({"pbr_model":")" + a + R"(","rendered_image":")" + b + R"("})", a},
      {R"({"result":{"mesh":{"url":")" + a + R"("}}})", a},
      {R"({"model":[")" + a + R"("]})", "a finished Tripo task has no model to download"},
      {R"({"model":")" + a + R"(","base_model":")" + a + R"(","mesh":")" + b + R"("})", a + " " + b},
      {R"({"model-x":")" + a + R"(","models":{"bad key!":")" + b + R"("}})", "a finished Tripo task has no model to download"},
      {R"({"model":"http://api.tripo.test/a.glb","mesh":"HTTPS://api.tripo.test/b"})", "a finished Tripo task has no model to download"},
      {R"({"model":"https://"})", "https://"},
      {"{" + nine + "}", "a finished Tripo task has no model to download"},
      {R"({"model":"https://api.tripo.test/a\u0001b"})", "a Tripo model address is malformed; details withheld"},
      {R"({"model":"https://)" + std::string(20'473, 'x') + R"("})", "a Tripo model address is malformed; details withheld"},
      {R"({"model":"https://)" + std::string(20'472, 'x') + R"("})", "https://" + std::string(20'472, 'x')},
      {"{}", "a finished Tripo task has no model to download"},
  };
  for (const Case& c : cases) {
    auto found = tripo_task_model(core::parse_json(c.output).value());
    std::string got;
    if (found)
      for (const std::string& address : *found) got += (got.empty() ? "" : " ") + address;
    else
      got = found.error();
    // Only the first 80 characters of the input are printed, since two rows are over 20,000 long.
    EXPECT_EQ(got, c.expected) << c.output.substr(0, 80);
  }
}

TEST(TripoModelUrl, OnlyTripoHostsOverHttps) {
  // The two hosts follow different rules. The first also admits its subdomains, but only at a dot,
  // so cdn.api.tripo.test passes and evilapi.tripo.test does not; the second must match exactly,
  // so x.data.tripo-cdn.test is outside. Letter case and an explicit port 443 make no difference,
  // while another port, user information or plain http is refused even when the host is right.
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"https://api.tripo.test/m.glb?sig=1", "ok"},
      {"https://cdn.api.tripo.test/m.glb", "ok"},
      {"https://CDN.API.TRIPO.TEST/m.glb", "ok"},
      {"https://cdn.api.tripo.test:443/m.glb", "ok"},
      {"https://data.tripo-cdn.test/m.glb", "ok"},
      {"https://x.data.tripo-cdn.test/m.glb", "outside"},
      {"https://evilapi.tripo.test/m.glb", "outside"},
      {"http://api.tripo.test/m.glb", "outside"},
      {"https://u@api.tripo.test/m.glb", "outside"},
      {"https://u:p@api.tripo.test/m.glb", "outside"},
      {"https://api.tripo.test:8443/m.glb", "outside"},
      {"https://10.0.0.1/m.glb", "outside"},
      {"https://[::1]/m.glb", "outside"},
      {"no url at all", "malformed"},
  };
  for (const Case& c : cases) {
    auto r = check_tripo_model_url(c.url, kHosts);
    // Shortens the two known refusals to one word each for the table; an unexpected message stays
    // whole and so shows up in the failed comparison.
    std::string got = r ? "ok" : r.error() == "a Tripo model address is outside Tripo's own hosts" ? "outside" : r.error();
    if (got == "a Tripo model address is malformed; details withheld") got = "malformed";
    EXPECT_EQ(got, c.expected) << c.url;
  }
}

TEST(TripoValues, CreditsAndShownValues) {
  auto credits = [](std::string_view json) {
    core::JsonValue v = core::parse_json(json).value();
    return json_amount_text(&v);
  };
  // One credit is 10,000 units of Usd, so 0.5 gives 5,000 and "12.5" gives 125,000. Numbers and
  // numeric strings are read alike, with spaces around the digits allowed.
  EXPECT_EQ(credits("30"), core::Usd{300'000});
  EXPECT_EQ(credits(R"(" 30 ")"), core::Usd{300'000});
  EXPECT_EQ(credits("0.5"), core::Usd{5'000});
  EXPECT_EQ(credits(R"("12.5")"), core::Usd{125'000});
  // Zero is a real amount and must stay distinct from nullopt, which stands for an amount that
  // could not be read.
  EXPECT_EQ(credits("0"), core::Usd{0});
  EXPECT_EQ(credits(R"("many")"), std::nullopt);
  EXPECT_EQ(credits("-1"), std::nullopt);
  EXPECT_EQ(credits("true"), std::nullopt);
  EXPECT_EQ(credits("null"), std::nullopt);
  EXPECT_EQ(json_amount_text(nullptr), std::nullopt);

  // Joins the two renderings of one value, first the text for messages and then the JSON, because
  // they can differ: false is written out in the text but becomes null in the JSON.
  auto shown = [](std::string_view json) {
    core::JsonValue v = core::parse_json(json).value();
    return tripo_shown_value_text(&v) + " " + core::compact_json(tripo_shown_value(&v));
  };
  EXPECT_EQ(shown("null"), "null null");
  EXPECT_EQ(shown("false"), "false null");
  EXPECT_EQ(shown(R"("quadruped")"), R"("quadruped" "quadruped")");
  EXPECT_EQ(shown(R"("bad value!")"), "(withheld) null");
  EXPECT_EQ(shown("5"), "(withheld) null");
  EXPECT_EQ(tripo_shown_value_text(nullptr), "null");
  // A task id may have up to 128 characters. It is held to a narrower alphabet than a shown value:
  // the dot in abc.def is refused here and accepted there.
  EXPECT_TRUE(tripo_task_id_text(std::string(128, 'a')));
  EXPECT_FALSE(tripo_task_id_text(std::string(129, 'a')));
  EXPECT_FALSE(tripo_task_id_text("abc.def"));
  EXPECT_TRUE(tripo_shown_value_text_ok("abc.def"));
}

TEST(MultiviewViews, NamesOptionsAndLimits) {
  const std::string f = R"({"file":"f"})";
  // Options come out in a fixed order with defaults quad false, texture true and pbr false, and a
  // value that is not a boolean, such as "yes" or 1, leaves the default in place. face_limit is
  // stricter: 48 and 25000 are both allowed, 25000.0 becomes 25000, null drops the member, and a
  // fraction or string is refused. Unknown view names are reported before the number of views is
  // judged, so front with top names top rather than asking for a second view.
  struct Case {
    std::string request;
    std::string expected;  // the options, or the refusal
  } cases[] = {
      {R"({"views":{"right":)" + f + R"(,"front":)" + f + R"(},"face_limit":48})", R"({"quad":false,"texture":true,"pbr":false,"face_limit":48})"},
      {R"({"views":{"front":)" + f + R"(,"back":)" + f + R"(},"face_limit":25000.0,"texture":"yes","quad":1,"pbr":true})",
       R"({"quad":false,"texture":true,"pbr":true,"face_limit":25000})"},
      {R"({"views":{"front":)" + f + R"(,"left":)" + f + R"(},"face_limit":null})", R"({"quad":false,"texture":true,"pbr":false})"},
      {R"({"views":{"front":)" + f + R"(,"left":)" + f + R"(},"face_limit":47})", "face_limit is 48 to 25000"},
      {R"({"views":{"front":)" + f + R"(,"left":)" + f + R"(},"face_limit":25001})", "face_limit is 48 to 25000"},
      {R"({"views":{"front":)" + f + R"(,"left":)" + f + R"(},"face_limit":100.5})", "face_limit is 48 to 25000"},
      {R"({"views":{"front":)" + f + R"(,"left":)" + f + R"(},"face_limit":"100"})", "face_limit is 48 to 25000"},
      {R"({"views":{"front":)" + f + R"(,"top":)" + f + "}}", "a multiview task takes front and any of back, left, right; not top"},
      {R"({"views":{"front":)" + f + R"(,"top":)" + f + R"(,"side":)" + f + "}}",
       "a multiview task takes front and any of back, left, right; not side, top"},
      {R"({"views":{"back":)" + f + R"(,"left":)" + f + "}}", "a multiview task takes front and any of back, left, right"},
      {R"({"views":{"front":)" + f + "}}", "a multiview task takes front and at least one of back, left, right"},
      {R"({"views":{}})", "a mesh call needs its views, by name"},
      {R"({"views":[]})", "a mesh call needs its views, by name"},
      {"{}", "a mesh call needs its views, by name"},
  };
  for (const Case& c : cases) {
    auto r = check_multiview_views(core::parse_json(c.request).value());
    EXPECT_EQ(r ? core::compact_json(r->options) : r.error(), c.expected) << c.request;
  }
  // Returns the names that are not accepted views, in the order given. The comparison is
  // case-sensitive, so "Front" is among them.
  EXPECT_EQ(multiview_view_name({"front", "top", "left", "Front"}), (std::vector<std::string>{"top", "Front"}));
}

}  // namespace
}  // namespace zu::providers
