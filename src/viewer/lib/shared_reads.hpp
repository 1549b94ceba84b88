#pragma once
// Whole-run answers (a run document, a snapshot, a layout) made once for every request that waits for
// the same one. A request that finds no read of its key under way starts one; a request that arrives
// while one is under way waits for the next, which starts once that one ends and so reads the folder
// after the request came. Each answer is as fresh as if its request had read alone, but twenty pages
// polling a run cost about one read per round instead of twenty. The answer's text is shared, never
// copied.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "viewer/http/answer.hpp"
#include "viewer/http/blocking_pool.hpp"

namespace zu::viewer {

class SharedReads {
 public:
  using Make = std::function<Answer()>;
  using Failed = Answer (*)();

  // `make` runs on the pool when this request leads a round; `failed` answers when that task failed
  // or the round was given up.
  boost::asio::awaitable<Answer> read(std::string key, BlockingPool& pool, Make make, Failed failed);

  // Keys with a round under way or waiting (for tests).
  std::size_t keys() const;

  struct Round;

 private:
  struct Slot {
    std::shared_ptr<Round> current;  // under way
    std::shared_ptr<Round> next;     // waiting for `current`, led by its first request
  };
  void finish(const std::string& key, const std::shared_ptr<Round>& round, Answer answer);

  mutable std::mutex mutex_;
  std::map<std::string, Slot, std::less<>> slots_;
};

}  // namespace zu::viewer
