// What a caller owns to code many images in a row: worker threads, and the working memory
// kept from one call to the next. A call made without one makes its own, which keeps nothing
// after it returns.
#pragma once

#include "codec/big_buffer.h"
#include "codec/thread_pool.h"

namespace wup {

class CodecContext {
 public:
  // `threads` threads work on each call (0: one per core), the caller's among them.
  explicit CodecContext(int threads = 1)
      : threads_(resolvedThreads(threads)), workers_(threads_ - 1) {}
  CodecContext(const CodecContext&) = delete;
  CodecContext& operator=(const CodecContext&) = delete;

  int threads() const { return threads_; }
  BufferPool& buffers() { return buffers_; }
  ThreadPool& workers() { return workers_; }

 private:
  int threads_;
  BufferPool buffers_;
  ThreadPool workers_;  // declared last: joined before the memory goes
};

}  // namespace wup
