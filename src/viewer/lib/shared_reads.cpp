#include "viewer/lib/shared_reads.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async/notification.hpp"

namespace zu::viewer {

namespace asio = boost::asio;

struct SharedReads::Round {
  runtime::Notification done;
  std::optional<Answer> answer;  // set, under the mutex, before `done` fires
};

namespace {

// The answer of a round for one request: the same text, shared.
Answer share(Answer& answer) {
  if (auto* text = std::get_if<std::string>(&answer.body))
    answer.body = std::make_shared<const std::string>(std::move(*text));
  return answer;
}

// Ends a round on every way out of its leader's coroutine (declared out here: g++ 12 mishandles local
// classes in coroutines).
struct RoundGuard {
  std::function<void()> end;
  ~RoundGuard() {
    if (end) end();
  }
};

}  // namespace

std::size_t SharedReads::keys() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

void SharedReads::finish(const std::string& key, const std::shared_ptr<Round>& round, Answer answer) {
  {
    std::lock_guard lock(mutex_);
    round->answer = std::move(answer);
    auto found = slots_.find(key);
    if (found != slots_.end() && found->second.current == round) {
      // The waiting round becomes the one under way; its leader starts it when `done` wakes it.
      found->second.current = std::move(found->second.next);
      if (!found->second.current) slots_.erase(found);
    } else if (found != slots_.end() && found->second.next == round) {
      found->second.next.reset();  // given up before it began; later requests wait for a new one
    }
  }
  round->done.notify_all();
}

asio::awaitable<Answer> SharedReads::read(std::string key, BlockingPool& pool, Make make, Failed failed) {
  std::shared_ptr<Round> mine;
  std::optional<runtime::NotifiedWait> before;  // the leader of a waiting round waits for the one under way
  std::optional<runtime::NotifiedWait> mine_done;
  bool leader = false;
  {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[key];
    if (!slot.current) {
      slot.current = mine = std::make_shared<Round>();
      leader = true;
    } else if (!slot.next) {
      slot.next = mine = std::make_shared<Round>();
      leader = true;
      // Made under the lock, so the end of the round under way cannot slip between.
      before.emplace(slot.current->done.notified());
    } else {
      mine = slot.next;
      mine_done.emplace(mine->done.notified());
    }
  }
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  if (!leader) {
    auto [error, _] = co_await std::move(*mine_done)(kAwait);
    if (error) co_return failed();
    std::lock_guard lock(mutex_);
    Answer answer = *mine->answer;
    co_return answer;
  }

  // A leader that is cancelled while it waits still ends its round, so that no request waits on a
  // round nobody will make.
  RoundGuard guard{[this, &key, &mine, failed] { finish(key, mine, failed()); }};

  if (before) {
    auto [error, _] = co_await std::move(*before)(kAwait);
    if (error) co_return failed();
  }
  auto outcome = co_await pool.run(std::move(make));
  Answer answer = outcome ? std::move(*outcome) : failed();
  Answer shared = share(answer);
  guard.end = nullptr;
  finish(key, mine, std::move(answer));
  co_return shared;
}

}  // namespace zu::viewer
