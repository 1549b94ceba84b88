// The loopback guard: the requests it lets through, the one refusal, and the headers it sets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "await_helper.hpp"
#include "core/json/json.hpp"
#include "viewer/http/guard.hpp"

namespace zu::viewer {
namespace {

using testing::run_sync;

constexpr const char* kAuthority = "127.0.0.1:8787";

// Builds a router whose one route sets two of the guard's headers to other values itself, so a
// test can tell replacing from adding. The guard is a layer around the whole router, which puts
// the fallback's 404 and the router's own 405 inside it too.
Router guarded() {
  Router r;
  r.get("/x", [](Request&, const RouteParams&) -> boost::asio::awaitable<Answer> {
    Answer a = plain_answer(200, "ok");
    a.add_header("x-content-type-options", "sniff");
    a.add_header("referrer-policy", "unsafe-url");
    co_return a;
  });
  r.fallback([](Request&, const RouteParams&) -> boost::asio::awaitable<Answer> { co_return error_answer(404, "Gone."); });
  r.layer(loopback_guard(kAuthority));
  return r;
}

// Hands the request straight to the router without parsing any bytes, so repeated fields, odd
// letter case and high bytes reach the guard just as a test wrote them. An absent target_authority
// is the usual target that holds a path alone; a value plays the part of the authority in an
// absolute target.
Answer guard_call(const Router& router, HeaderList headers, std::string method = "GET",
                  std::string target = "/x", std::optional<std::string> target_authority = std::nullopt) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.target_authority = std::move(target_authority);
  request.headers = std::move(headers);
  return run_sync(router.serve(request));
}

void expect_security_headers(const Answer& a) {
  EXPECT_EQ(a.header("x-content-type-options").value_or(""), "nosniff");
  EXPECT_EQ(a.header("referrer-policy").value_or(""), "no-referrer");
  EXPECT_EQ(a.header("cross-origin-resource-policy").value_or(""), "same-origin");
  std::size_t count = 0;
  // Each comparison adds 0 or 1. The route has already set both names once, so a guard that
  // appended would give 4 here instead of 2.
  for (const auto& [name, value] : a.headers) count += name == "x-content-type-options" || name == "referrer-policy";
  EXPECT_EQ(count, 2u);  // replaced, not added beside the route's own
}

TEST(LoopbackGuard, WhichRequestsPass) {
  const std::string host = kAuthority;
  struct Case {
    const char* what;
    HeaderList headers;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no Host", {}, false},
      {"the bound authority", {{"Host", host}}, true},
      {"lower-case field name", {{"host", host}}, true},
      {"a host name", {{"Host", "localhost:8787"}}, false},
      {"no port", {{"Host", "127.0.0.1"}}, false},
      {"another port", {{"Host", "127.0.0.1:8788"}}, false},
      {"a trailing blank", {{"Host", host + " "}}, false},
      {"a byte above 126", {{"Host", host + "\x80"}}, false},
      {"first Host counts (good first)", {{"Host", host}, {"Host", "evil.example"}}, true},
      {"first Host counts (bad first)", {{"Host", "evil.example"}, {"Host", host}}, false},
      {"the expected origin", {{"Host", host}, {"Origin", "http://" + host}}, true},
      {"origin with a slash", {{"Host", host}, {"Origin", "http://" + host + "/"}}, false},
      {"origin over https", {{"Host", host}, {"Origin", "https://" + host}}, false},
      {"origin by host name", {{"Host", host}, {"Origin", "http://localhost:8787"}}, false},
      {"origin null", {{"Host", host}, {"Origin", "null"}}, false},
      {"empty origin", {{"Host", host}, {"Origin", ""}}, false},
      {"origin with a byte above 126 counts as absent", {{"Host", host}, {"Origin", "http://e\xFF"}}, true},
      {"same-origin", {{"Host", host}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"none", {{"Host", host}, {"Sec-Fetch-Site", "none"}}, true},
      {"empty fetch site", {{"Host", host}, {"Sec-Fetch-Site", ""}}, true},
      {"same-site", {{"Host", host}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"cross-site", {{"Host", host}, {"sec-fetch-site", "cross-site"}}, false},
      {"other letter case passes", {{"Host", host}, {"Sec-Fetch-Site", "Cross-Site"}}, true},
      {"fetch site with a byte above 126", {{"Host", host}, {"Sec-Fetch-Site", "cross-site\x90"}}, true},
      {"first fetch site counts", {{"Host", host}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  Router router = guarded();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = guard_call(router, c.headers);
    EXPECT_EQ(a.status, c.passes ? 200u : 403u);
  }
}

// The Host field is right in both calls, so the 403 can come only from the authority in the
// target.
TEST(LoopbackGuard, AbsoluteTargetMustNameTheBoundAuthority) {
  Router router = guarded();
  HeaderList h = {{"Host", kAuthority}};
  EXPECT_EQ(guard_call(router, h, "GET", "/x", std::string(kAuthority)).status, 200u);
  EXPECT_EQ(guard_call(router, h, "GET", "/x", std::string("evil.example")).status, 403u);
}

TEST(LoopbackGuard, RefusalIsOneJsonAnswerWithoutSecurityHeaders) {
  Router router = guarded();
  // Refused before the router's own method refusal could run.
  for (auto method : {"GET", "POST"}) {
    // POST to /x would be a 405 from the router, so a 403 for both methods shows that the guard
    // answers without calling the layer below it.
    Answer a = guard_call(router, {{"Host", "localhost"}}, method);
    EXPECT_EQ(a.status, 403u);
    EXPECT_EQ(a.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(std::get<std::string>(a.body), R"({"error":"This viewer accepts same-origin loopback requests only."})");
    EXPECT_FALSE(a.header("x-content-type-options"));
    EXPECT_FALSE(a.header("referrer-policy"));
    EXPECT_FALSE(a.header("cross-origin-resource-policy"));
    EXPECT_FALSE(a.header("cache-control"));
  }
}

// Runs the three ways an answer can arise below the guard: a route's 200, the fallback's 404 and
// the router's 405. Each has to leave with the same headers.
TEST(LoopbackGuard, PassedAnswersCarryTheThreeHeaders) {
  Router router = guarded();
  HeaderList h = {{"Host", kAuthority}};
  expect_security_headers(guard_call(router, h));
  Answer missing = guard_call(router, h, "GET", "/elsewhere");
  EXPECT_EQ(missing.status, 404u);
  expect_security_headers(missing);
  Answer refused = guard_call(router, h, "POST");
  EXPECT_EQ(refused.status, 405u);
  expect_security_headers(refused);
}

TEST(JsonAnswers, ErrorAndNoStore) {
  // The quotes in the message have to come out escaped, since the body is compared as JSON text
  // and not as a parsed document.
  Answer e = error_answer(422, "The run \"x\" cannot be read.");
  EXPECT_EQ(e.status, 422u);
  EXPECT_EQ(std::get<std::string>(e.body), R"({"error":"The run \"x\" cannot be read."})");
  EXPECT_FALSE(e.header("cache-control"));

  core::JsonObject o;
  // The names are inserted out of alphabetical order on purpose: a sorting object would write a,
  // b, kind and fail the comparison below.
  o.emplace("kind", "zu-x-v1");
  o.emplace("b", 1);
  o.emplace("a", core::JsonList{true, nullptr});
  Answer j = json_no_store(core::JsonValue(std::move(o)));
  EXPECT_EQ(j.status, 200u);
  EXPECT_EQ(std::get<std::string>(j.body), R"({"kind":"zu-x-v1","b":1,"a":[true,null]})");  // member order kept
  EXPECT_EQ(j.header("content-type").value_or(""), "application/json");
  EXPECT_EQ(j.header("cache-control").value_or(""), "no-store");
}

}  // namespace
}  // namespace zu::viewer
