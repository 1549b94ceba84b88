// The owner gate: which requests carry the secret, the trade of the printed address for a cookie, and
// the order against the loopback guard.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "await_helper.hpp"
#include "core/json/json.hpp"
#include "viewer/http/guard.hpp"
#include "viewer/http/owner_gate.hpp"

namespace zu::viewer {
namespace {

using testing::run_sync;

constexpr const char* kGatedAuthority = "127.0.0.1:8787";
const std::string kGateSecret(64, 'a');
const std::string kGateOther = std::string(63, 'a') + "b";

Router owner_gated() {
  Router r;
  r.get("/api/view", [](Request&, const RouteParams&) -> boost::asio::awaitable<Answer> {
    co_return plain_answer(200, "run");
  });
  r.get("/api/service", [](Request&, const RouteParams&) -> boost::asio::awaitable<Answer> {
    co_return error_answer(401, "Service authentication is required.");
  });
  r.fallback([](Request&, const RouteParams&) -> boost::asio::awaitable<Answer> { co_return plain_answer(200, "page"); });
  r.layer(owner_gate(kGatedAuthority, kGateSecret, {"/api/service"}));
  r.layer(loopback_guard(kGatedAuthority, kGateSecret));
  return r;
}

Answer gate_call(const Router& router, std::string target, HeaderList extra, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = {{"Host", kGatedAuthority}};
  for (auto& field : extra) request.headers.push_back(std::move(field));
  return run_sync(router.serve(request));
}

std::string gate_body_of(const Answer& a) {
  if (auto* text = std::get_if<std::string>(&a.body)) return *text;
  return {};
}

TEST(OwnerGate, OnlyTheSecretPasses) {
  const std::string cookie = "zu-viewer-8787=" + kGateSecret;
  struct Case {
    const char* what;
    std::string target;
    HeaderList headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"nothing", "/api/view", {}, 401},
      {"nothing, a page", "/", {}, 401},
      {"the cookie", "/api/view", {{"Cookie", cookie}}, 200},
      {"the cookie among others", "/api/view", {{"Cookie", "a=1; " + cookie + "; b=2"}}, 200},
      {"the cookie in a second field", "/api/view", {{"Cookie", "a=1"}, {"cookie", cookie}}, 200},
      {"the bearer token", "/api/view", {{"Authorization", "Bearer " + kGateSecret}}, 200},
      {"another port's cookie", "/api/view", {{"Cookie", "zu-viewer-8788=" + kGateSecret}}, 401},
      {"a cookie whose name ends alike", "/api/view", {{"Cookie", "xzu-viewer-8787=" + kGateSecret}}, 401},
      {"a wrong secret", "/api/view", {{"Cookie", "zu-viewer-8787=" + kGateOther}}, 401},
      {"a prefix of the secret", "/api/view", {{"Cookie", "zu-viewer-8787=" + kGateSecret.substr(0, 63)}}, 401},
      {"an empty cookie", "/api/view", {{"Cookie", "zu-viewer-8787="}}, 401},
      {"another scheme", "/api/view", {{"Authorization", "Basic " + kGateSecret}}, 401},
      {"a wrong address secret", "/?token=" + kGateOther, {}, 401},
      {"the address secret on a POST", "/?token=" + kGateSecret, {}, 401},
      {"a route with its own check", "/api/service", {}, 401},
  };
  for (const auto& c : cases) {
    std::string method = std::string(c.what).ends_with("POST") ? "POST" : "GET";
    Answer a = gate_call(owner_gated(), c.target, c.headers, method);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (a.status == 401) {
      EXPECT_EQ(a.header("content-type").value_or(""), "application/json") << c.what;
      auto doc = core::parse_json(gate_body_of(a));
      ASSERT_TRUE(doc) << c.what;
      std::string expected(std::string(c.what) == "a route with its own check" ? "Service authentication is required."
                                                                                : kOwnerOnlyMessage);
      EXPECT_EQ(doc->find("error")->as_text(), expected) << c.what;
      EXPECT_EQ(doc->as_object().size(), 1u) << c.what;
      // The refusal passed the loopback guard, so it carries its headers like any answer.
      EXPECT_EQ(a.header("x-content-type-options").value_or(""), "nosniff") << c.what;
    }
  }
}

TEST(OwnerGate, ThePrintedAddressIsTradedForACookieAndLeavesTheAddress) {
  struct Case {
    std::string target;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/?token=" + kGateSecret, "/"},
      {"/p/x/runs/y/?token=" + kGateSecret, "/p/x/runs/y/"},
      {"/?a=1&token=" + kGateSecret + "&b=2", "/?a=1&b=2"},
      {"/?token=" + kGateSecret + "&token=x", "/?token=x"},
  };
  for (const auto& c : cases) {
    for (std::string method : {"GET", "HEAD"}) {
      Answer a = gate_call(owner_gated(), c.target, {}, method);
      EXPECT_EQ(a.status, 303u) << c.target;
      EXPECT_EQ(a.header("location").value_or(""), c.location) << c.target;
      EXPECT_EQ(a.header("set-cookie").value_or(""),
                "zu-viewer-8787=" + kGateSecret + "; Path=/; HttpOnly; SameSite=Strict")
          << c.target;
      EXPECT_EQ(a.header("cache-control").value_or(""), "no-store") << c.target;
    }
  }
  // What the cookie names then opens the page it was sent back to.
  Answer after = gate_call(owner_gated(), "/", {{"Cookie", "zu-viewer-8787=" + kGateSecret}});
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(gate_body_of(after), "page");
}

// A browser sent on from a page of the owner's own file (the opener is never given the address) says
// the navigation is cross-site. Only such a navigation with the secret in its address passes the guard,
// and it gets the cookie on a page that moves on from the viewer's own origin: a redirect would keep the
// cross-site mark and a strict cookie would not be sent with it.
TEST(OwnerGate, ACrossSiteNavigationWithTheSecretIsSentOnFromThePagesOwnOrigin) {
  const std::string cookie = "zu-viewer-8787=" + kGateSecret;
  const HeaderList navigation = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}};
  auto with = [&](HeaderList more) {
    HeaderList all = navigation;
    for (auto& field : more) all.push_back(std::move(field));
    return all;
  };
  struct Case {
    const char* what;
    std::string target;
    HeaderList headers;
    std::string method;
    unsigned status;
    std::string onward;  // where the page sends the browser
  };
  const std::vector<Case> cases = {
      {"cross-site", "/p/x/runs/y/?token=" + kGateSecret, navigation, "GET", 200, "/p/x/runs/y/"},
      {"same-site", "/?a=1&token=" + kGateSecret, {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}},
       "GET", 200, "/?a=1"},
      {"a wrong secret", "/?token=" + kGateOther, navigation, "GET", 403, ""},
      {"no secret in the address", "/", navigation, "GET", 403, ""},
      {"the cookie alone", "/", with({{"Cookie", cookie}}), "GET", 403, ""},
      {"a script's fetch", "/?token=" + kGateSecret, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}},
       "GET", 403, ""},
      {"a foreign origin", "/?token=" + kGateSecret, with({{"Origin", "http://evil.example"}}), "GET", 403, ""},
      {"a post", "/?token=" + kGateSecret, navigation, "POST", 403, ""},
  };
  for (const auto& c : cases) {
    Answer a = gate_call(owner_gated(), c.target, c.headers, c.method);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status != 200) continue;
    EXPECT_EQ(a.header("set-cookie").value_or(""), cookie + "; Path=/; HttpOnly; SameSite=Strict") << c.what;
    EXPECT_EQ(a.header("cache-control").value_or(""), "no-store") << c.what;
    EXPECT_TRUE(a.header("content-type").value_or("").starts_with("text/html")) << c.what;
    const std::string body = gate_body_of(a);
    EXPECT_NE(body.find("<meta http-equiv=\"refresh\" content=\"0;url=" + c.onward + "\">"), std::string::npos)
        << c.what << body;
    EXPECT_EQ(body.find(kGateSecret), std::string::npos) << c.what << body;
  }
}

TEST(OwnerGate, TheLoopbackGuardJudgesFirst) {
  Request request;
  request.method = "GET";
  request.target = "/api/view";
  request.headers = {{"Host", "localhost:8787"}, {"Cookie", "zu-viewer-8787=" + kGateSecret}};
  Answer a = run_sync(owner_gated().serve(request));
  EXPECT_EQ(a.status, 403u);
  request.headers = {{"Host", kGatedAuthority}, {"Origin", "http://evil.example"}, {"Cookie", "zu-viewer-8787=" + kGateSecret}};
  EXPECT_EQ(run_sync(owner_gated().serve(request)).status, 403u);
}

}  // namespace
}  // namespace zu::viewer
