/*
 * Runs tasks from one shared first-in, first-out queue, on worker threads and on threads that wait
 * for results. A task group counts a task before queueing it and uncounts it when it ends, keeping
 * the first exception for wait() to rethrow. partsOn() builds a blocking parallel loop from the
 * two.
 */
#include "codec/thread_pool.h"

#include <utility>

#include "codec/big_buffer.h"

namespace wup {

int resolvedThreads(int threads) {
  if (threads == 0) {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : int(cores);
  }
  return threads < 1 ? 1 : threads;
}

ThreadPool::ThreadPool(int workers) {
  threads_.reserve(size_t(workers > 0 ? workers : 0));
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  // Workers leave only once the queue is empty, so this serves a pool of 0 workers, whose tasks no
  // thread has taken.
  while (runOne()) {
  }
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

bool ThreadPool::runOne() {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  task();
  return true;
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

TaskGroup::~TaskGroup() { waitAll(); }

void TaskGroup::run(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before posting: a worker could otherwise finish the task first and wrap the unsigned
    // count below 0.
    ++pending_;
  }
  BufferPool* const buffers = boundBufferPool();
  pool_.post([this, buffers, task = std::move(task)]() mutable {
    std::exception_ptr failure;
    try {
      const BufferScope scope(buffers);
      const std::function<void()> t = std::move(task);  // gone before the group hears of it
      t();
    } catch (...) {
      failure = std::current_exception();
    }
    finishOne(failure);
  });
}

void TaskGroup::finishOne(std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure && !failure_) failure_ = failure;
  // Notified under the lock, since a waiter that sees 0 may destroy the group, and done_ with it.
  if (--pending_ == 0) done_.notify_all();
}

void TaskGroup::waitAll() {
  // Queued tasks are run here too: with no workers that is where they run, and otherwise the
  // waiting thread lends a hand.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_ == 0) return;
    }
    // The task run may belong to another group. An empty queue means other threads have taken what
    // this group still awaits, so sleep below.
    if (!pool_.runOne()) break;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

void TaskGroup::wait() {
  waitAll();
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

ParallelParts partsOn(ThreadPool& pool) {
  return [&pool](int32_t n, const std::function<void(int32_t)>& part) {
    TaskGroup group(pool);
    // Holding part by reference works because the group waits for its tasks, even when run()
    // throws, before this call ends.
    for (int32_t i = 0; i < n; ++i) group.run([&part, i] { part(i); });
    group.wait();
  };
}

}  // namespace wup
