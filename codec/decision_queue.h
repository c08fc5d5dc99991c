// The coefficient coder's decisions on their way from the passes of a plane, which compute them
// from the coefficients alone, to a range coder that codes them in stream order on another
// thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "codec/big_buffer.h"

namespace wup {

// Blocks of decisions, each slot << 1 | bit, handed over in order.
class DecisionQueue {
 public:
  static constexpr size_t kBlock = size_t(1) << 15;
  // 64 KiB of memory mapped for the queue alone and unmapped when the block goes: blocks pile
  // up while the coder is busy elsewhere, and from the heap the threads' arenas would keep them
  // after the call.
  class Block {
   public:
    Block() = default;
    static Block make() {
      const BufferScope unpooled(nullptr);  // the call's pool keeps the planes' few mappings
      Block b;
      b.raw_ = RawBuffer(kBlock * sizeof(uint16_t), RawBuffer::Pages::kPlain,
                         RawBuffer::Start::kUnset);
      return b;
    }
    uint16_t* data() const { return static_cast<uint16_t*>(raw_.data()); }
    uint16_t operator[](size_t i) const { return data()[i]; }

   private:
    RawBuffer raw_;
  };

  // A block of kBlock entries to fill: one handed back by the coder, or a new one.
  Block emptyBlock() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!spare_.empty()) {
        Block b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    return Block::make();
  }

  void push(Block block, size_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full_.emplace_back(std::move(block), count);
    }
    ready_.notify_one();
  }

  // No more blocks: normally, or because the passes failed.
  void close(std::exception_ptr failure = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      failure_ = failure;
    }
    ready_.notify_one();
  }

  // Waits for the next block; false once the queue is closed and empty. Rethrows the failure
  // of the passes.
  bool pop(Block& block, size_t& count) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !full_.empty(); });
    if (full_.empty()) {
      if (failure_) std::rethrow_exception(failure_);
      return false;
    }
    block = std::move(full_.front().first);
    count = full_.front().second;
    full_.pop_front();
    return true;
  }

  // The next block if one has come, without waiting: kEnd once the queue is closed and empty
  // (rethrowing the failure of the passes).
  enum class Got { kBlock, kNothingYet, kEnd };
  Got tryPop(Block& block, size_t& count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (full_.empty()) {
      if (!closed_) return Got::kNothingYet;
      if (failure_) std::rethrow_exception(failure_);
      return Got::kEnd;
    }
    block = std::move(full_.front().first);
    count = full_.front().second;
    full_.pop_front();
    return Got::kBlock;
  }

  void recycle(Block block) {
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(block));
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<Block, size_t>> full_;
  std::vector<Block> spare_;
  bool closed_ = false;
  std::exception_ptr failure_;
};

// The passes' end of a queue: put() appends one decision.
class DecisionRecorder {
 public:
  explicit DecisionRecorder(DecisionQueue& queue)
      : queue_(queue), block_(queue.emptyBlock()), data_(block_.data()) {}
  DecisionRecorder(const DecisionRecorder&) = delete;
  DecisionRecorder& operator=(const DecisionRecorder&) = delete;

  void put(int slot, int bit) {
    if (count_ == DecisionQueue::kBlock) handOver();
    data_[count_++] = uint16_t(slot << 1 | bit);
  }

  // Hands over what is left and closes the queue.
  void finish() {
    queue_.push(std::move(block_), count_);
    queue_.close();
  }

 private:
  void handOver() {
    queue_.push(std::move(block_), count_);
    block_ = queue_.emptyBlock();
    data_ = block_.data();
    count_ = 0;
  }

  DecisionQueue& queue_;
  DecisionQueue::Block block_;
  uint16_t* data_;
  size_t count_ = 0;
};

}  // namespace wup
