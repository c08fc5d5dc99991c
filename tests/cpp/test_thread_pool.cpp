#include "codec/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "codec/big_buffer.h"
#include "codec/decision_queue.h"

namespace wup {
namespace {

// Every task runs once, with the caller's pool bound, whatever the number of workers (none: the
// waiting thread runs them all).
TEST(TaskGroup, RunsEveryTaskWithTheCallersPool) {
  for (int workers : {0, 1, 3}) {
    ThreadPool pool(workers);
    BufferPool buffers;
    const BufferScope scope(&buffers);
    std::atomic<int> ran{0}, bound{0};
    {
      TaskGroup group(pool);
      for (int i = 0; i < 50; ++i) {
        group.run([&] {
          ++ran;
          bound += boundBufferPool() == &buffers;
        });
      }
      group.wait();
    }
    EXPECT_EQ(ran, 50) << workers;
    EXPECT_EQ(bound, 50) << workers;
  }
}

// wait() rethrows a task's failure once the others are done; the group can go on after it.
TEST(TaskGroup, FailureReachesTheWaiter) {
  ThreadPool pool(2);
  TaskGroup group(pool);
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    group.run([&, i] {
      ++ran;
      if (i == 3) throw std::runtime_error("task 3");
    });
  }
  EXPECT_THROW(group.wait(), std::runtime_error);
  EXPECT_EQ(ran, 8);
  group.run([&] { ++ran; });
  EXPECT_NO_THROW(group.wait());
  EXPECT_EQ(ran, 9);
}

// Decisions arrive in order across blocks; a failure of the passes ends the coder's wait with
// that failure instead of a hang.
TEST(DecisionQueue, HandsOverInOrderAndPassesFailuresOn) {
  DecisionQueue queue;
  const size_t n = 3 * DecisionQueue::kBlock + 5;
  std::thread producer([&] {
    DecisionRecorder out(queue);
    for (size_t i = 0; i < n; ++i) out.put(int(i % 148), int(i & 1));
    out.finish();
  });
  DecisionQueue::Block block;
  size_t count = 0, seen = 0, wrong = 0;
  while (queue.pop(block, count)) {
    for (size_t k = 0; k < count; ++k, ++seen) {
      wrong += block[k] != uint16_t((seen % 148) << 1 | (seen & 1));
    }
    queue.recycle(std::move(block));
  }
  producer.join();
  EXPECT_EQ(seen, n);
  EXPECT_EQ(wrong, 0u);

  DecisionQueue failing;
  std::thread passes([&] {
    try {
      throw std::bad_alloc();
    } catch (...) {
      failing.close(std::current_exception());
    }
  });
  EXPECT_THROW(while (failing.pop(block, count)) {}, std::bad_alloc);
  passes.join();
}

TEST(ThreadPool, ThreadCounts) {
  EXPECT_EQ(resolvedThreads(1), 1);
  EXPECT_EQ(resolvedThreads(-3), 1);
  EXPECT_EQ(resolvedThreads(6), 6);
  EXPECT_GE(resolvedThreads(0), 1);
  EXPECT_EQ(resolvedThreads(0), int(std::max(1u, std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace wup
