#pragma once
// A viewer router served on a real loopback port by a server on its own threads, for tests that speak
// HTTP to it; the observation is the folder-file stand-in unless a test gives another.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "../http/raw_client.hpp"
#include "file_observation.hpp"
#include "viewer/http/server.hpp"
#include "viewer/lib/viewer_router.hpp"

namespace zu::viewer::testing {

class ServedViewer {
 public:
  ServedViewer(ViewerTarget target, std::string route_base = "", int threads = 1,
               RunObservation observation = file_observation()) {
    auto pool = BlockingPool::start();
    EXPECT_TRUE(pool.has_value());
    pool_ = std::move(*pool);
    auto listener = LoopbackListener::bind(0);
    EXPECT_TRUE(listener.has_value());
    port_ = listener->port();
    authority_ = listener->authority();
    Router router = build_viewer_router(authority_, std::move(route_base), std::move(target),
                                        ViewerServices{pool_.get(), std::move(observation)}, std::nullopt);
    auto server = HttpServer::start(context_.get_executor(), std::move(*listener), Router::share(std::move(router)),
                                    *pool_);
    EXPECT_TRUE(server.has_value());
    server_ = std::move(*server);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~ServedViewer() {
    server_->shutdown();
    if (!server_->wait_for(std::chrono::seconds(5))) server_->cancel();
    server_->wait_for(std::chrono::seconds(30));
    server_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
    pool_->stop();
  }

  std::uint16_t port() const { return port_; }
  const std::string& authority() const { return authority_; }

  // One request on a fresh connection; `extra` holds more header lines, each ending in CRLF.
  RawAnswer ask(const std::string& path, const std::string& extra = "", const std::string& method = "GET") {
    RawClient client(port_);
    EXPECT_TRUE(client.connected());
    client.send(method + " " + path + " HTTP/1.1\r\nHost: " + authority_ + "\r\n" + extra + "\r\n");
    auto answer = client.read_answer(method == "HEAD");
    EXPECT_TRUE(answer.has_value()) << path;
    return answer.value_or(RawAnswer{});
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{context_.get_executor()};
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<HttpServer> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::string authority_;
};

}  // namespace zu::viewer::testing
