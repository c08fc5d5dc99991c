// Worker threads for the parts of one call that can run side by side, owned by whoever made the
// pool (a call, or a CodecContext); no thread outlives it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/parallel_parts.h"

namespace wup {

// The thread count a caller asks for: 0 is one per core, anything below is 1.
int resolvedThreads(int threads);

class ThreadPool {
 public:
  // `workers` threads besides the caller's (0: every task runs on the thread that waits).
  explicit ThreadPool(int workers);
  ~ThreadPool();  // runs the tasks still queued, then joins the threads
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int workers() const { return int(threads_.size()); }

  void post(std::function<void()> task);
  // Runs one queued task on the calling thread, if there is one; returns whether it did.
  bool runOne();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Tasks that one caller waits for together. Each runs with the caller's BufferPool bound (see
// BufferScope). wait() helps with queued tasks while others run, and rethrows the first
// failure of a task; the destructor waits too (dropping failures), so that no task outlives
// what it refers to.
class TaskGroup {
 public:
  explicit TaskGroup(ThreadPool& pool) : pool_(pool) {}
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void run(std::function<void()> task);
  void wait();

 private:
  void finishOne(std::exception_ptr failure);
  void waitAll();

  ThreadPool& pool_;
  std::mutex mutex_;
  std::condition_variable done_;
  size_t pending_ = 0;
  std::exception_ptr failure_;
};

// Parts of one piece of work run as tasks of `pool`, the thread that waits for them among its
// runners. The pool must outlive the function.
ParallelParts partsOn(ThreadPool& pool);

}  // namespace wup
