#pragma once
// Runs one awaitable to its end on a private single-threaded context: for tests of routers and layers.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zu::viewer::testing {

template <typename T>
T run_sync(boost::asio::awaitable<T> awaitable) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(awaitable), boost::asio::use_future);
  context.run();
  return future.get();
}

}  // namespace zu::viewer::testing
