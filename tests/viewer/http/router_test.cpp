// The router: which handler a method and path reach, what it is given, and the router's own refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "await_helper.hpp"
#include "viewer/http/router.hpp"

namespace zu::viewer {
namespace {

using testing::run_sync;

// Makes a handler that answers with what it was given, so one string proves the choice of route,
// the captured values and the method. GET /api/artifacts/a%62c gives "artifact:abc|GET": the
// label, a colon and the decoded value, then the method.
Handler echo(std::string label) {
  // The captures of a coroutine lambda live in the lambda object and not in the coroutine frame,
  // so the router that holds this handler has to outlive each request it serves.
  return [label](Request& r, const RouteParams& p) -> boost::asio::awaitable<Answer> {
    std::string text = label;
    for (const auto& [k, v] : p.values) text += ":" + v;
    // The fallback captures no values, so it shows the path instead: still percent-encoded and
    // without the query.
    if (label == "asset") text += ":" + std::string(r.path());
    text += "|" + r.method;
    co_return plain_answer(200, text);
  };
}

// The patterns overlap on purpose: /api/view also fits /api/{*path}, and the more specific one has
// to win. The fallback keeps its default methods, GET and HEAD.
Router viewer_like() {
  Router r;
  r.get("/api/view", echo("view"))
      .get("/api/artifacts/{digest}", echo("artifact"))
      .get("/api/{*path}", echo("unknown"))
      .route("POST", "/api/service/stop", echo("stop"))
      .fallback(echo("asset"));
  return r;
}

Answer call(const Router& router, std::string method, std::string target) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  return run_sync(router.serve(request));
}

// std::get throws if the answer holds something other than text, which fails the test rather than
// comparing an empty string.
std::string body(const Answer& a) { return std::get<std::string>(a.body); }

TEST(Router, MethodAndPathReachTheirHandler) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;  // nullptr: not compared
  };
  // A path is split into segments before it is decoded: a%2Fb stays one segment and is captured as
  // a/b, while abc/def falls to the catch-all. Malformed escapes such as %zz are kept as text, but
  // an escape that decodes to invalid UTF-8, such as %FF or a lone %C3, gives 400. The catch-all
  // needs at least one character, so /api/ goes to the fallback. The path picks the route before
  // the method is looked at: GET /api/service/stop is 405, although the catch-all would take GET.
  const std::vector<Case> cases = {
      {"GET", "/api/view", 200, "view|GET"},
      {"HEAD", "/api/view", 200, "view|HEAD"},
      {"GET", "/api/view?x=1&y", 200, "view|GET"},
      {"GET", "/api/artifacts/abc", 200, "artifact:abc|GET"},
      {"GET", "/api/artifacts/a%62c", 200, "artifact:abc|GET"},
      {"GET", "/api/artifacts/%C3%A9", 200, "artifact:\xC3\xA9|GET"},
      {"GET", "/api/artifacts/a%2Fb", 200, "artifact:a/b|GET"},
      {"GET", "/api/artifacts/%zz", 200, "artifact:%zz|GET"},
      {"GET", "/api/artifacts/%FF", 400, nullptr},
      {"GET", "/api/artifacts/%C3", 400, nullptr},
      {"GET", "/api/artifacts/abc/def", 200, "unknown:artifacts/abc/def|GET"},
      {"GET", "/api/run/extra", 200, "unknown:run/extra|GET"},
      {"GET", "/api/nothing", 200, "unknown:nothing|GET"},
      {"GET", "/api/view/", 200, "unknown:view/|GET"},
      {"GET", "/api/", 200, "asset:/api/|GET"},
      {"GET", "/", 200, "asset:/|GET"},
      {"GET", "//index.html", 200, "asset://index.html|GET"},
      {"GET", "/assets%2Findex.js?v=2", 200, "asset:/assets%2Findex.js|GET"},
      {"HEAD", "/index.html", 200, "asset:/index.html|HEAD"},
      {"POST", "/api/service/stop", 200, "stop|POST"},
      {"POST", "/api/view", 405, nullptr},
      {"DELETE", "/api/nothing", 405, nullptr},
      {"GET", "/api/service/stop", 405, nullptr},
      {"POST", "/index.html", 405, nullptr},
      {"get", "/api/view", 405, nullptr},
  };
  Router router = viewer_like();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Answer a = call(router, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.body) {
      EXPECT_EQ(body(a), c.body);
    }
    if (a.status >= 400) {
      EXPECT_EQ(a.header("content-type").value_or(""), "text/plain; charset=utf-8");  // never a JSON document
    }
  }
}

// A route added with get also serves HEAD, so the allow field names both. For a path without a
// route, the list comes from the fallback's methods.
TEST(Router, MethodRefusalNamesTheAllowedMethods) {
  Router router = viewer_like();
  EXPECT_EQ(call(router, "POST", "/api/view").header("allow").value_or(""), "GET, HEAD");
  EXPECT_EQ(call(router, "GET", "/api/service/stop").header("allow").value_or(""), "POST");
  EXPECT_EQ(call(router, "PUT", "/x").header("allow").value_or(""), "GET, HEAD");
}

TEST(Router, FallbackForAnyMethodAndNoFallback) {
  Router any;
  // A fallback open to any method does not loosen the routes: POST to /api/view matches a path
  // that is known and stays a 405.
  any.get("/api/view", echo("view")).fallback(echo("asset"), FallbackMethods::Any);
  EXPECT_EQ(body(call(any, "POST", "/p/x")), "asset:/p/x|POST");
  EXPECT_EQ(call(any, "POST", "/api/view").status, 405u);

  Router none;
  none.get("/a", echo("a"));
  EXPECT_EQ(call(none, "GET", "/b").status, 404u);
}

// The request passes outer, then inner, and the answer comes back the other way. The 405 is made
// inside both layers, so they see it and can add headers to it.
TEST(Router, LaterLayersLieOutsideAndWrapRefusals) {
  // The layers write here by reference, also when the shared service runs at the end, so it has to
  // outlive the router and the service.
  std::vector<std::string> trace;
  auto tracing = [&trace](std::string name) -> Layer {
    return [&trace, name](Request& r, const Service& next) -> boost::asio::awaitable<Answer> {
      trace.push_back(name + ">");
      Answer a = co_await next(r);
      trace.push_back("<" + name);
      a.add_header("x-" + name, "1");
      co_return a;
    };
  };
  Router router = viewer_like();
  router.layer(tracing("inner")).layer(tracing("outer"));
  Answer refused = call(router, "POST", "/api/view");
  EXPECT_EQ(refused.status, 405u);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "inner>", "<inner", "<outer"}));
  EXPECT_TRUE(refused.header("x-inner") && refused.header("x-outer"));

  // The router moves into the service, so router must not be used after this line.
  Service shared = Router::share(std::move(router));
  Request r;
  r.method = "GET";
  r.target = "/api/view";
  EXPECT_EQ(body(run_sync(shared(r))), "view|GET");
}

// A percent sign without two hex digits after it stays as it is and decoding goes on behind it: in
// %4g%41 the first three characters are kept and %41 becomes A. Hex digits count in either case,
// and a plus sign does not turn into a blank.
TEST(Router, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b%2f%2F"), "a b//");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%4g%41"), "%4gA");
  EXPECT_EQ(percent_decode("+"), "+");
}

}  // namespace
}  // namespace zu::viewer
