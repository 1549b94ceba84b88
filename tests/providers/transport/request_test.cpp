// Requests before they leave: the URL and credential rules, the header set in libcurl's form, the
// body's content type, the offline transport and the network switch, and the header-line reader.

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "core/util/environment.hpp"
#include "providers/transport/header_line.hpp"
#include "providers/transport/prepared_request.hpp"
#include "providers/transport/transport.hpp"

namespace zu::providers {
namespace {

HttpRequest request(std::string url, HttpHeaders headers = {}, RequestPurpose purpose = RequestPurpose::Call) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.purpose = purpose;
  return r;
}

RequestCredential bearer(std::string secret = "sk-planted-secret") {
  return {"authorization", "Bearer ", std::make_shared<const std::string>(std::move(secret))};
}

TEST(CheckRequestUrl, RefusesInOrder) {
  struct Case {
    HttpRequest req;
    std::string message;  // empty: accepted
  };
  auto with_cred = [](HttpRequest r) {
    r.credential = bearer();
    return r;
  };
  std::vector<Case> cases;
  cases.push_back({request("no url"), "the request's URL does not parse"});
  cases.push_back({request("ftp://example.com/x"), "a request goes to an http(s) URL with a host"});
  cases.push_back({request("https://:443/x"), "a request goes to an http(s) URL with a host"});
  cases.push_back({request("https://user@example.com/"), "a request's URL carries no credentials"});
  cases.push_back({request("https://:pw@example.com/"), "a request's URL carries no credentials"});
  cases.push_back({request("https://example.com/", {{"X-Signed-Token", "v"}}, RequestPurpose::Download),
                   "a download never carries a credential"});
  cases.push_back({request("https://example.com/", {{" Cookie ", "v"}}, RequestPurpose::Download),
                   "a download never carries a credential"});
  cases.push_back({with_cred(request("https://example.com/", {}, RequestPurpose::Download)),
                   "a download never carries a credential"});
  cases.push_back({request("https://example.com/", {{"accept", "*/*"}}, RequestPurpose::Download), ""});
  cases.push_back({with_cred(request("https://example.com/", {{"Authorization", "x"}})),
                   "a credential header is set only through the credential"});
  cases.push_back({with_cred(request("http://example.com/")), "a credential is sent over http only to a loopback host"});
  cases.push_back({with_cred(request("http://127.0.0.1:9/")), ""});
  cases.push_back({with_cred(request("http://localhost./")), ""});
  cases.push_back({request("http://example.com/"), ""});
  for (const Case& c : cases) {
    auto got = check_request_url(c.req);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << c.req.url << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.req.url;
    EXPECT_EQ(got.error().message, c.message) << c.req.url;
    EXPECT_EQ(got.error().kind, TransportErrorKind::Invalid);
    EXPECT_FALSE(got.error().sent);
  }
}

std::vector<std::string> lines_of(HttpRequest r) {
  auto p = prepare_request(std::move(r));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return p ? p->header_lines : std::vector<std::string>{};
}

TEST(PrepareRequest, HeaderSetCredentialLastAndLibcurlDefaultsRemoved) {
  HttpRequest r = request("https://api.example.com/v1", {{"x-note", "a"}, {"Accept-Encoding", "gzip"}, {"x-empty", ""}, {"x-note", "b"}});
  r.credential = bearer("k1");
  EXPECT_EQ(lines_of(std::move(r)),
            (std::vector<std::string>{"Expect:", "Accept:", "Content-Type:", "x-note: a", "x-empty;", "x-note: b",
                                      "accept-encoding: identity", "authorization: Bearer k1"}));
  // A header the request sets itself is not removed.
  EXPECT_EQ(lines_of(request("https://h/", {{"accept", "audio/mpeg"}, {"expect", "100-continue"}})),
            (std::vector<std::string>{"Content-Type:", "accept: audio/mpeg", "expect: 100-continue",
                                      "accept-encoding: identity"}));
}

TEST(PrepareRequest, ContentTypeFollowsTheBody) {
  auto type_lines = [](HttpRequest r) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(std::move(r)))
      if (l.starts_with("content-type") || l.starts_with("Content-Type")) out.push_back(l);
    return out;
  };
  HttpRequest json = request_with_json_body(request("https://h/"), core::JsonValue(1));
  EXPECT_EQ(type_lines(json), std::vector<std::string>{"content-type: application/json"});
  HttpRequest own = json;
  request_add_header(own, "Content-Type", "application/vnd.x+json");
  EXPECT_EQ(type_lines(own), std::vector<std::string>{"content-type: application/vnd.x+json"});
  HttpRequest form = request_with_body(request("https://h/", {{"content-type", "text/plain"}}),
                                       std::vector<FormPart>{{"f", "data", std::nullopt, std::nullopt}});
  auto form_lines = type_lines(form);
  ASSERT_EQ(form_lines.size(), 1u);
  EXPECT_TRUE(form_lines[0].starts_with("content-type: multipart/form-data; boundary=----zezuv-ud-")) << form_lines[0];
  HttpRequest bytes = request_with_body(request("https://h/", {{"content-type", "text/plain"}}), BytesBody{"image/png", "x"});
  EXPECT_EQ(type_lines(bytes), std::vector<std::string>{"content-type: image/png"});
  EXPECT_EQ(type_lines(request("https://h/", {{"content-type", "text/plain"}})),
            std::vector<std::string>{"content-type: text/plain"});
  auto prepared = prepare_request(request_with_json_body(request("https://h/"), *core::parse_json(R"({"a":[1,"é"]})")));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->body, R"({"a":[1,"é"]})");
}

TEST(PrepareRequest, RefusesBadHeadersAndBodies) {
  auto refusal = [](HttpRequest r) {
    auto p = prepare_request(std::move(r));
    EXPECT_FALSE(p.has_value());
    if (!p) {
      EXPECT_EQ(p.error().kind, TransportErrorKind::Invalid);
      EXPECT_FALSE(p.error().sent);
    }
    return p ? std::string() : p.error().message;
  };
  EXPECT_EQ(refusal(request("https://h/", {{"X-Note", "a\nb"}})), "the x-note header has a value that is not a valid header value");
  EXPECT_EQ(refusal(request("https://h/", {{std::string(65, 'a'), "a\x7f"}})),
            "a request header has a value that is not a valid header value");
  EXPECT_EQ(refusal(request("https://h/", {{"bad name", "v"}})), "a request header has a name that is not a valid header name");
  EXPECT_EQ(refusal(request("https://h/", {{"", "v"}})), "a request header has a name that is not a valid header name");
  HttpRequest cred = request("https://h/");
  cred.credential = bearer("sk-planted\r\nx: y");
  std::string message = refusal(std::move(cred));
  EXPECT_EQ(message, "the credential for the authorization header is not a valid header value");
  HttpRequest nan = request_with_json_body(request("https://h/"), core::JsonValue::float_unchecked(std::nan("")));
  EXPECT_EQ(refusal(std::move(nan)), "the request's JSON body cannot be written");
  HttpRequest bad_text = request_with_json_body(request("https://h/"), core::JsonValue(std::string("\xc3(")));
  EXPECT_EQ(refusal(std::move(bad_text)), "the request's JSON body cannot be written");
  EXPECT_EQ(lines_of(request("https://h/", {{"x-tab", "a\tb"}})).at(3), "x-tab: a\tb");
}

TEST(PrepareRequest, ProxyChoiceAndLocalHosts) {
  struct Case {
    std::string url;
    bool local, proxies;
  } cases[] = {
      {"https://api.example.com/", false, true}, {"http://api.example.com/", false, false},
      {"https://LOCALHOST./", true, false},      {"https://127.0.0.2/", true, false},
      {"https://[::1]:8/", true, false},
  };
  for (const Case& c : cases) {
    auto p = prepare_request(request(c.url));
    ASSERT_TRUE(p.has_value()) << c.url;
    EXPECT_EQ(p->local_host, c.local) << c.url;
    EXPECT_EQ(p->via_proxies, c.proxies) << c.url;
  }
  core::MapEnvironment env{{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", " example.org "}, {"https_proxy", "  "}};
  ProxySettings s = read_proxy_settings(env);
  EXPECT_EQ(s.proxy, "http://all:1");
  EXPECT_EQ(s.no_proxy, "example.org");
}

TEST(HttpRequestHelpers, JoinEndpointAndHeaders) {
  EXPECT_EQ(join_endpoint("https://api.example.com/v1", "//chat/completions"), "https://api.example.com/v1/chat/completions");
  EXPECT_EQ(join_endpoint("https://h", ""), "https://h/");
  HttpRequest r;
  request_add_header(request_add_header(r, "X-Note", "a"), "x-note", "b");
  EXPECT_EQ(r.headers, (HttpHeaders{{"x-note", "a"}, {"x-note", "b"}}));
  HttpResponse response{200, {{"content-type", "a"}, {"Content-Type", "b"}}, ""};
  EXPECT_EQ(response_header(response, "CONTENT-TYPE"), "a");
  EXPECT_EQ(response_header(response, "accept"), std::nullopt);
}

TEST(SecondsText, ShortestExactDecimal) {
  using namespace std::chrono;
  EXPECT_EQ(seconds_text(seconds(300)), "300");
  EXPECT_EQ(seconds_text(milliseconds(2500)), "2.5");
  EXPECT_EQ(seconds_text(nanoseconds(1)), "0.000000001");
  EXPECT_EQ(seconds_text(nanoseconds(0)), "0");
}

TEST(NetworkSwitch, OffInAnyCaseAndTrimmed) {
  auto with = [](std::string_view v) { return core::MapEnvironment{{"VELTO_ZU_NETWORK", v}}; };
  EXPECT_FALSE(network_enabled(with("  OFF \t")));
  EXPECT_FALSE(network_enabled(with("off")));
  EXPECT_TRUE(network_enabled(core::MapEnvironment{{"OTHER", "off"}}));
  EXPECT_TRUE(network_enabled(with("")));
  EXPECT_TRUE(network_enabled(with("0")));
  EXPECT_TRUE(network_enabled(with("of f")));
}

TEST(OfflineTransport, ChecksTheUrlThenRefuses) {
  boost::asio::io_context io;
  OfflineTransport offline;
  std::vector<std::string> messages;
  bool inline_call = true;
  for (std::string url : {"https://api.example.com/v1", "no url"}) {
    async_send(offline, request(url), boost::asio::bind_executor(io, [&](boost::system::error_code ec, SendOutcome outcome) {
      EXPECT_FALSE(inline_call);
      EXPECT_FALSE(ec);
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, TransportErrorKind::Invalid);
      EXPECT_FALSE(outcome.error().sent);
      messages.push_back(outcome.error().message);
    }));
  }
  inline_call = false;
  io.run();
  ASSERT_EQ(messages.size(), 2u);
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages[0], "the network is off (VELTO_ZU_NETWORK=off)");
  EXPECT_EQ(messages[1], "the request's URL does not parse");
}

TEST(HeaderLine, ReadsStatusFieldsAndEnd) {
  using K = HeaderLine::Kind;
  struct Case {
    std::string raw;
    K kind;
    std::uint16_t status;
    std::string name, value;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", K::Status, 200, "", ""},
      {"HTTP/1.1 404\r\n", K::Status, 404, "", ""},
      {"HTTP/1.1 20x OK\r\n", K::Status, 0, "", ""},
      {"HTTP/1.1 2000 OK\r\n", K::Status, 0, "", ""},
      {"Content-Type:  text/plain \r\n", K::Field, 0, "content-type", "text/plain"},
      {"X-Empty:\r\n", K::Field, 0, "x-empty", ""},
      {"X-Bytes: \xff\xfe\r\n", K::Ignored, 0, "", ""},
      {"bad name: v\r\n", K::Ignored, 0, "", ""},
      {"no colon\r\n", K::Ignored, 0, "", ""},
      {"  folded part\r\n", K::Continuation, 0, "", "folded part"},
      {"\r\n", K::End, 0, "", ""},
      {"\n", K::End, 0, "", ""},
  };
  for (const Case& c : cases) {
    HeaderLine l = read_header_line(c.raw);
    EXPECT_EQ(l.kind, c.kind) << c.raw;
    EXPECT_EQ(l.status, c.status) << c.raw;
    EXPECT_EQ(l.name, c.name) << c.raw;
    EXPECT_EQ(l.value, c.value) << c.raw;
  }
}

}  // namespace
}  // namespace zu::providers
