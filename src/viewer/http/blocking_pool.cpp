/*
 * Runs queued jobs on a few threads, calling each job once: with true on a pool thread, or with
 * false when refused. The job built by run() gives back its admission permit and resumes its
 * coroutine either way, so a job dropped uncalled would leak the permit and leave the coroutine
 * waiting.
 */
#include "viewer/http/blocking_pool.hpp"

#include "core/util/stop_scope.hpp"

namespace zu::viewer {

core::ErrorRecord BlockingPool::failure(std::string what) {
  return {"blocking task failed: " + std::move(what), core::ErrorClass::Io};
}

core::Result<std::unique_ptr<BlockingPool>> BlockingPool::start(Options options) {
  std::unique_ptr<BlockingPool> pool(new BlockingPool(options.admitted));
  for (std::size_t i = 0; i < options.threads; ++i) {
    // The thread holds a bare pointer to the pool, so the pool must join it before going away.
    auto thread = core::NamedThread::start(options.thread_name, 0, [p = pool.get()] { p->work(); });
    if (!thread) {
      pool->stop();
      return core::fail(core::ErrorClass::Io, "cannot start the viewer's blocking threads: " +
                                                  core::os_error_text(thread.error()));
    }
    pool->threads_.push_back(std::move(*thread));
  }
  return pool;
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Closed before the joins, so permits released by finishing jobs admit no waiting task.
  admission_.close();
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Jobs admitted after the threads left (none when a thread ever ran) are refused, never dropped.
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(jobs_);
  }
  for (auto& job : left) job(false);
}

void BlockingPool::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  job(false);
}

void BlockingPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Stopping alone does not end a thread: it leaves only once the queue is empty, so jobs
      // already queued still run.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    core::StopScope scope(abandoned_);
    job(true);
  }
}

}  // namespace zu::viewer
