// The owner gate: which requests carry the secret (its bearer token, or a path signed under it), what
// anyone gets (the page), that no cookie counts, the opener's page removed once the browser has had
// it, and the order against the loopback guard.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "await_helper.hpp"
#include "core/json/json.hpp"
#include "viewer/http/guard.hpp"
#include "viewer/http/open_page.hpp"
#include "viewer/http/owner_gate.hpp"

namespace zu::viewer {
namespace {

namespace fs = std::filesystem;
using testing::run_sync;

constexpr const char* kGatedAuthority = "127.0.0.1:8787";
const std::string kGateSecret(64, 'a');
// Differs from the right secret in its last character alone and has the same length, so a check
// that compared only a prefix or the length would let it through.
const std::string kGateOther = std::string(63, 'a') + "b";

// Stands in for the page server the gate calls. An empty result means the path has no page, which
// leaves the gate to refuse; any other path gets the body "page", which tests tell apart from
// "routed", the answer of the router's fallback.
std::optional<Answer> test_page(const Request& request) {
  if (request.path().starts_with("/api/")) return std::nullopt;
  return plain_answer(200, "page");
}

// Builds the gate inside the guard around routes with distinct bodies, so a body tells who
// answered: "run" and "bytes" come from routes, "routed" from the fallback and "page" from the
// gate's page function. With no folder given, the gate is told of no place where openers' pages
// lie.
Router owner_gated(fs::path open_pages = {}) {
  Router r;
  r.get("/api/view", [](Request&, const RouteParams&) -> boost::asio::awaitable<Answer> {
    co_return plain_answer(200, "run");
  });
  r.get("/api/artifacts/{digest}", [](Request&, const RouteParams&) -> boost::asio::awaitable<Answer> {
    co_return plain_answer(200, "bytes");
  });
  // This route refuses by itself with its own message. Its path is in the gate's list below, so
  // the request has to reach it without the secret.
  r.get("/api/service", [](Request&, const RouteParams&) -> boost::asio::awaitable<Answer> {
    co_return error_answer(401, "Service authentication is required.");
  });
  r.fallback([](Request&, const RouteParams&) -> boost::asio::awaitable<Answer> { co_return plain_answer(200, "routed"); },
             FallbackMethods::Any);
  // Layers added later lie further out, so the guard added next sees a request before the gate
  // does. Swapping the two would let the gate answer 401 where the tests expect the guard's 403.
  r.layer(owner_gate(OwnerGate{kGateSecret, {"/api/service"}, &test_page, std::move(open_pages)}));
  r.layer(loopback_guard(kGatedAuthority, kGateSecret));
  return r;
}

// Puts the right Host first, so the guard's Host rule is met and a case differs only in the fields
// it adds.
Answer gate_call(const Router& router, std::string target, HeaderList extra, std::string method = "GET") {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = {{"Host", kGatedAuthority}};
  for (auto& field : extra) request.headers.push_back(std::move(field));
  return run_sync(router.serve(request));
}

// Gives an empty string for a body that is not held as text, where std::get would throw.
std::string gate_body_of(const Answer& a) {
  if (auto* text = std::get_if<std::string>(&a.body)) return *text;
  return {};
}

TEST(OwnerGate, TheBearerOrAPathSignedUnderTheSecretPassesAndNoCookieCounts) {
  const std::string artifact = "/api/artifacts/" + std::string(64, 'd');
  // The signature is made over the path without a query. That is why the same key holds both in
  // ?key=... and in ?a=1&key=... further down.
  const std::string signed_key = path_signature(kGateSecret, artifact);
  std::string upper = signed_key;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Digits stay as they are, so only the letters a to f change.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string target;
    HeaderList headers;
    std::string method;
    unsigned status;
    std::string body;
  };
  // The rows for a signed path show its limits: it opens GET and HEAD of that one path, so the
  // same key on /api/view or with POST gives 401. The page goes to anyone by GET or HEAD, but with
  // the bearer the request passes on to the routes, so "/" then answers "routed" instead of
  // "page".
  const std::vector<Case> cases = {
      {"nothing", "/api/view", {}, "GET", 401, ""},
      {"the bearer token", "/api/view", {{"Authorization", "Bearer " + kGateSecret}}, "GET", 200, "run"},
      {"a wrong bearer", "/api/view", {{"Authorization", "Bearer " + kGateOther}}, "GET", 401, ""},
      {"another scheme", "/api/view", {{"Authorization", "Basic " + kGateSecret}}, "GET", 401, ""},
      {"the secret as a cookie", "/api/view", {{"Cookie", "zu-viewer-8787=" + kGateSecret}}, "GET", 401, ""},
      {"the secret in the address of an API path", "/api/view?token=" + kGateSecret, {}, "GET", 401, ""},
      {"the signed path", artifact + "?key=" + signed_key, {}, "GET", 200, "bytes"},
      {"the signed path, its head", artifact + "?key=" + signed_key, {}, "HEAD", 200, ""},
      {"the signed path among other query members", artifact + "?a=1&key=" + signed_key, {}, "GET", 200, "bytes"},
      {"the signature of another path", "/api/view?key=" + signed_key, {}, "GET", 401, ""},
      {"the signature in capitals", artifact + "?key=" + upper, {}, "GET", 401, ""},
      {"a signature under another secret", artifact + "?key=" + path_signature(kGateOther, artifact), {}, "GET", 401, ""},
      {"the signed path posted", artifact + "?key=" + signed_key, {}, "POST", 401, ""},
      {"the page, to anyone", "/", {}, "GET", 200, "page"},
      {"a page file, to anyone", "/assets/x.js", {}, "HEAD", 200, ""},
      {"the page posted", "/", {}, "POST", 401, ""},
      {"the page with the bearer goes to the routes", "/", {{"Authorization", "Bearer " + kGateSecret}}, "GET", 200, "routed"},
      {"a route with its own check", "/api/service", {}, "GET", 401, ""},
  };
  for (const auto& c : cases) {
    Answer a = gate_call(owner_gated(), c.target, c.headers, c.method);
    EXPECT_EQ(a.status, c.status) << c.what;
    // Bodies are compared for GET alone, because the router leaves a handler's text on the answer
    // to HEAD. The empty body in the HEAD rows is therefore not an expectation.
    if (c.method == "GET" && a.status == 200) {
      EXPECT_EQ(gate_body_of(a), c.body) << c.what;
    }
    EXPECT_FALSE(a.header("set-cookie")) << c.what;
    if (a.status == 401) {
      EXPECT_EQ(a.header("content-type").value_or(""), "application/json") << c.what;
      auto doc = core::parse_json(gate_body_of(a));
      ASSERT_TRUE(doc) << c.what;
      // The gate and the /api/service route both refuse with 401, so only the message shows which
      // of them answered.
      std::string expected(std::string(c.what) == "a route with its own check" ? "Service authentication is required."
                                                                                : kOwnerOnlyMessage);
      EXPECT_EQ(doc->find("error")->as_text(), expected) << c.what;
      // The refusal passed the loopback guard, so it carries its headers like any answer.
      EXPECT_EQ(a.header("x-content-type-options").value_or(""), "nosniff") << c.what;
    }
  }
}

// The first argument is the key and the second the message. The result is lower-case hex, 64
// characters for the 32 bytes of SHA-256, which is why the signature in capitals is refused above.
TEST(OwnerGate, TheSignatureIsHmacSha256) {
  // RFC 4231, test case 2.
  EXPECT_EQ(path_signature("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A browser sent on from a page of the owner's own file (the opener is never given the address) says
// the navigation is cross-site: only such a navigation with the secret in its address passes the guard,
// and it gets the page, which takes the secret out of the address itself.
TEST(OwnerGate, ACrossSiteNavigationWithTheSecretGetsThePage) {
  const HeaderList navigation = {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}};
  // Works on a copy, so the shared navigation fields stay the same for the rows after it.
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
  };
  // The refused rows each break one condition of the passing ones: the right secret in the
  // address, the mode navigate, no foreign Origin, and GET. They expect 403, the guard's status; a
  // 401 would mean that the request had got as far as the gate.
  const std::vector<Case> cases = {
      {"cross-site", "/p/x/runs/y/?token=" + kGateSecret, navigation, "GET", 200},
      {"same-site", "/?a=1&token=" + kGateSecret, {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}},
       "GET", 200},
      {"a wrong secret", "/?token=" + kGateOther, navigation, "GET", 403},
      {"no secret in the address", "/", navigation, "GET", 403},
      {"the bearer alone", "/", with({{"Authorization", "Bearer " + kGateSecret}}), "GET", 403},
      {"a script's fetch", "/?token=" + kGateSecret, {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}},
       "GET", 403},
      {"a foreign origin", "/?token=" + kGateSecret, with({{"Origin", "http://evil.example"}}), "GET", 403},
      {"a post", "/?token=" + kGateSecret, navigation, "POST", 403},
  };
  for (const auto& c : cases) {
    Answer a = gate_call(owner_gated(), c.target, c.headers, c.method);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (c.status == 200) {
      EXPECT_EQ(gate_body_of(a), "page") << c.what;
      // The page is answered at the address that was asked for, without a redirect.
      EXPECT_FALSE(a.header("location")) << c.what;
    }
  }
}

// Removal is a side effect of answering, so the test looks at the folder after each request. The
// status tells nothing here: the page goes to anyone, so the calls that must remove nothing give
// 200 as well.
TEST(OwnerGate, TheOpenersPageGoesOnceTheBrowserArrivesWithTheSecret) {
  // The process number keeps test processes that run at the same time out of each other's folders.
  const fs::path folder = fs::temp_directory_path() / ("zu-owner-gate-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  auto page = write_open_page(folder, "http://127.0.0.1:8787/?token=" + kGateSecret);
  ASSERT_TRUE(page) << page.error().message;
  const std::string name = page->filename().string();
  // The name is "open-", the id and ".html", so 5 + 32 + 5 = 42 characters; dropping the first 5
  // and taking 42 - 10 = 32 leaves the id.
  const std::string id = name.substr(5, name.size() - 10);
  ASSERT_EQ(id.size(), 32u);
  std::ifstream in(*page);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The writer adds the open member to the address itself. The address stands in an HTML
  // attribute, so its ampersand is written as &amp; and the browser turns it back when it follows
  // the link.
  EXPECT_NE(text.find("url=http://127.0.0.1:8787/?token=" + kGateSecret + "&amp;open=" + id + "\""), std::string::npos)
      << text;

  // Has the form of a valid page name but another id, so removing by pattern instead of by id
  // would take it too and fail the check below.
  const fs::path other = folder / ("open-" + std::string(32, 'e') + ".html");
  std::ofstream(other) << "another opener's";
  EXPECT_EQ(gate_call(owner_gated(folder), "/?token=" + kGateOther + "&open=" + id, {}).status, 200);
  EXPECT_TRUE(fs::exists(*page)) << "a wrong secret removes nothing";
  // The secret is right here, so what keeps the page in place is the form of the id alone.
  EXPECT_EQ(gate_call(owner_gated(folder), "/?token=" + kGateSecret + "&open=../" + id, {}).status, 200);
  EXPECT_TRUE(fs::exists(*page)) << "only an id names a page";
  EXPECT_EQ(gate_call(owner_gated(folder), "/?token=" + kGateSecret + "&open=" + id, {}).status, 200);
  EXPECT_FALSE(fs::exists(*page));
  EXPECT_TRUE(fs::exists(other));
  // A page this process wrote elsewhere goes the same way, whatever folder the gate knows.
  auto own = write_open_page(folder, "http://127.0.0.1:8787/?token=" + kGateSecret);
  ASSERT_TRUE(own);
  const std::string own_name = own->filename().string();
  // This gate was built without a folder, so it can find the page only through what
  // write_open_page remembered in this process. The open member comes before the token this time,
  // so their order in the query must not matter.
  EXPECT_EQ(gate_call(owner_gated(), "/?open=" + own_name.substr(5, 32) + "&token=" + kGateSecret, {}).status, 200);
  EXPECT_FALSE(fs::exists(*own));
  fs::remove_all(folder);
}

// Both requests carry the right bearer, which the gate would accept. The 403 therefore has to come
// from the guard, once for the Host and once for the Origin.
TEST(OwnerGate, TheLoopbackGuardJudgesFirst) {
  Request request;
  request.method = "GET";
  request.target = "/api/view";
  request.headers = {{"Host", "localhost:8787"}, {"Authorization", "Bearer " + kGateSecret}};
  Answer a = run_sync(owner_gated().serve(request));
  EXPECT_EQ(a.status, 403u);
  request.headers = {{"Host", kGatedAuthority}, {"Origin", "http://evil.example"}, {"Authorization", "Bearer " + kGateSecret}};
  EXPECT_EQ(run_sync(owner_gated().serve(request)).status, 403u);
}

}  // namespace
}  // namespace zu::viewer
