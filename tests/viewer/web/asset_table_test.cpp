// The embedded web application: its rows, and the answers that serve them.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "viewer/web/asset_table.hpp"

namespace zu::viewer {
namespace {

// Fills in just the method and the target, so a test can hand the request straight to get_asset
// with no socket, router or guard in between.
Request get(std::string target) {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  return r;
}

TEST(AssetTable, RowsAreTheThreeFilesSortedWithTheirDigests) {
  auto rows = asset_rows();
  // The size must be an ASSERT because the next lines index rows 0 to 2. The names are in byte
  // order: "assets/" before "index.html", and within assets 'B' before 'C'.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "assets/index-Bnr4LiB8.css");
  EXPECT_EQ(rows[1].name, "assets/index-C0FZeUbY.js");
  EXPECT_EQ(rows[2].name, "index.html");
  // Each digest is recomputed from the embedded bytes, so replacing a file without updating its
  // stored SHA-256 fails here. The rows must also share a single timestamp, used for both created
  // and modified.
  for (const auto& row : rows) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size(), digest.data());
    EXPECT_EQ(row.sha256, digest) << row.name;
    EXPECT_EQ(row.modified, rows[0].modified);
    EXPECT_EQ(row.created, row.modified);
    EXPECT_GT(row.bytes.size(), 100u);
  }
  std::string_view page = find_asset("index.html")->bytes;
  // The page refers to its script and style by the same names the rows carry, prefixed with "./".
  // Renaming an asset therefore means changing the row, the page and these literals together.
  EXPECT_NE(page.find(R"(src="./assets/index-C0FZeUbY.js")"), std::string_view::npos);
  EXPECT_NE(page.find(R"(href="./assets/index-Bnr4LiB8.css")"), std::string_view::npos);
  EXPECT_NE(page.find(R"(<div id="root"></div>)"), std::string_view::npos);
  EXPECT_NE(page.find("<title>ZU Viewer</title>"), std::string_view::npos);
  // The script is one module with no markup parsing and no evaluation of text.
  std::string_view script = find_asset("assets/index-C0FZeUbY.js")->bytes;
  EXPECT_EQ(script.find("innerHTML"), std::string_view::npos);
  EXPECT_EQ(script.find("eval("), std::string_view::npos);
  EXPECT_EQ(script.find("import "), std::string_view::npos);
  // Pins the exact length of the policy, so an edit that adds or drops a character has to be
  // acknowledged here.
  EXPECT_EQ(kPageContentSecurityPolicy.size(), 220u);
}

TEST(AssetTable, AnswersByRawPath) {
  struct Case {
    const char* target;
    const char* name;  // nullptr: 404
  };
  // The query is cut off and a doubled leading slash or a backslash still finds the row. Percent
  // escapes are not decoded, so "%2F" never becomes a separator, ".." segments are not resolved
  // even when the result would be index.html, and case matters.
  const std::vector<Case> cases = {
      {"/", "index.html"},
      {"//index.html", "index.html"},
      {"/index.html?x=1", "index.html"},
      {"/assets/index-Bnr4LiB8.css", "assets/index-Bnr4LiB8.css"},
      {"/assets/index-C0FZeUbY.js", "assets/index-C0FZeUbY.js"},
      {"/assets\\index-C0FZeUbY.js", "assets/index-C0FZeUbY.js"},
      {"/assets/", nullptr},
      {"/assets%2Findex-C0FZeUbY.js", nullptr},
      {"/../index.html", nullptr},
      {"/%2e%2e/index.html", nullptr},
      {"/assets/../index.html", nullptr},
      {"/missing.txt", nullptr},
      {"/INDEX.HTML", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r = get(c.target);
    Answer a = get_asset(r);
    // The 404 body is held as an owned std::string, while a found asset is held as a string_view.
    // std::get throws if the body holds the other alternative, so the type is checked too.
    if (!c.name) {
      EXPECT_EQ(a.status, 404u);
      EXPECT_EQ(std::get<std::string>(a.body), R"({"error":"Viewer asset not found."})");
      continue;
    }
    EXPECT_EQ(a.status, 200u);
    // Compares addresses, not text: the answer must point at the table's own bytes instead of a
    // copy.
    EXPECT_EQ(std::get<std::string_view>(a.body).data(), find_asset(c.name)->bytes.data());
    ASSERT_EQ(a.headers.size(), 3u);
    EXPECT_EQ(a.headers[0].first, "content-type");
    EXPECT_EQ(a.headers[0].second, asset_media_type(c.name));
    EXPECT_EQ(a.headers[1], (std::pair<std::string, std::string>{"content-security-policy", std::string(kPageContentSecurityPolicy)}));
    EXPECT_EQ(a.headers[2], (std::pair<std::string, std::string>{"cache-control", "no-cache"}));
  }
  EXPECT_EQ(asset_media_type("index.html"), "text/html");
  EXPECT_EQ(asset_media_type("a.css"), "text/css");
  EXPECT_EQ(asset_media_type("a.js"), "text/javascript");
  EXPECT_EQ(asset_media_type("a.txt"), "application/octet-stream");
}

}  // namespace
}  // namespace zu::viewer

// Over a real socket: the page and its files pass the guard and carry its headers beside their own.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "../http/raw_client.hpp"
#include "viewer/http/guard.hpp"
#include "viewer/http/server.hpp"

namespace zu::viewer {
namespace {

TEST(AssetTable, ServedBehindTheGuard) {
  boost::asio::io_context context;
  // Keeps run() from returning while the context has nothing queued yet; without it the thread
  // could finish before the server starts.
  auto work = boost::asio::make_work_guard(context);
  std::thread thread([&] { context.run(); });
  auto pool = BlockingPool::start();
  ASSERT_TRUE(pool.has_value());
  // Port 0 lets the system pick a free port. The port and authority are read before the listener
  // is moved into the server.
  auto listener = LoopbackListener::bind(0);
  ASSERT_TRUE(listener.has_value());
  auto port = listener->port();
  auto authority = listener->authority();
  Router router;
  // No route is registered, so requests that get through the layer land in this fallback.
  router.fallback([](Request& r, const RouteParams&) -> boost::asio::awaitable<Answer> { co_return get_asset(r); });
  router.layer(loopback_guard(authority));
  auto server = HttpServer::start(context.get_executor(), std::move(*listener), Router::share(std::move(router)), **pool);
  ASSERT_TRUE(server.has_value());

  testing::RawClient client(port);
  // Three requests go out in a single send on one connection, and the answers are read back in the
  // same order: page, style, POST.
  ASSERT_TRUE(client.send(testing::get("/", authority) + testing::get("/assets/index-Bnr4LiB8.css", authority) +
                          "POST / HTTP/1.1\r\nHost: " + authority + "\r\nContent-Length: 0\r\n\r\n"));
  auto page = client.read_answer();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, find_asset("index.html")->bytes);
  EXPECT_EQ(page->field("content-type").value_or(""), "text/html");
  EXPECT_EQ(page->field("content-security-policy").value_or(""), kPageContentSecurityPolicy);
  EXPECT_EQ(page->field("cache-control").value_or(""), "no-cache");
  // get_asset sets just three headers, and this is not one of them, so it shows that the layers
  // around the handler add their own.
  EXPECT_EQ(page->field("x-content-type-options").value_or(""), "nosniff");
  EXPECT_FALSE(page->field("etag"));
  auto style = client.read_answer();
  ASSERT_TRUE(style);
  EXPECT_EQ(style->field("content-type").value_or(""), "text/css");
  auto post = client.read_answer();
  ASSERT_TRUE(post);
  // The path is the same "/" that gave 200 to GET, so the method alone makes the difference.
  EXPECT_EQ(post->status, 405);

  (*server)->cancel();
  // The wait comes while the context thread is still running, so that cancelled work can finish
  // there.
  EXPECT_TRUE((*server)->wait_for(std::chrono::seconds(5)));
  (*pool)->stop();
  // Dropping the guard lets run() return once its work is done; joining first would block forever.
  work.reset();
  thread.join();
}

}  // namespace
}  // namespace zu::viewer
