#include "codec/big_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace wup {

namespace {
// The pool of the call running on this thread: a pointer for the call's duration, never memory.
thread_local BufferPool* boundPool = nullptr;
}  // namespace

BufferScope::BufferScope(BufferPool* pool) : previous_(boundPool) { boundPool = pool; }
BufferScope::~BufferScope() { boundPool = previous_; }
BufferPool* boundBufferPool() { return boundPool; }

#ifdef WUP_ADDRESS_SANITIZER

// Under the address sanitizer the arrays come from its allocator, which knows their exact ends
// (in a mapping an access past the end could land in the slack unnoticed).
// Requests beyond what that allocator serves fail as a mapping would, instead of stopping the
// process.
RawBuffer::RawBuffer(size_t bytes, Pages, Start) {
  if (bytes == 0) return;
  if (bytes > (size_t(1) << 40)) throw std::bad_alloc();
  m_.mapping = std::calloc(bytes, 1);
  if (m_.mapping == nullptr) throw std::bad_alloc();
  m_.data = m_.mapping;
  m_.mappedBytes = bytes;
}

RawBuffer::~RawBuffer() { std::free(m_.mapping); }

struct BufferPool::State {};
BufferPool::BufferPool() = default;
BufferPool::~BufferPool() = default;
void BufferPool::release() {}
size_t BufferPool::keptBytes() const { return 0; }
bool BufferPool::take(size_t, bool, Mapping&) { return false; }
void BufferPool::keep(const Mapping&) {}
void BufferPool::makeRoom(size_t) {}

void makeRoomForNewMemory(size_t) {}

void adviseHugePages(void*, size_t) {}

#else

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kSmallPage = size_t(4) << 10;
// An array asking for huge pages takes one for its last part where that part is at least this
// long. Measured on a virtual machine of the benchmarks, faulting in a 2 MiB huge page costs
// about 50 us and a 4 KiB page about 2.2 us, so a huge page is cheaper from about 100 KiB of it
// used; a quarter of a megabyte keeps the memory a huge page may leave unused in proportion
// (chroma planes of half-megapixel images decode 7 to 9% faster than in small pages).
constexpr size_t kHugeFrom = size_t(256) << 10;

// Released mappings kept by a pool: at most this many, holding at most kMostKept bytes of
// memory between them (pages they were written in; the rest costs address space only). The
// first kSpareBytes of that are kept as they are; beyond it, a mapping's pages are handed to the
// system to take back when it needs memory (lazily freed), and stay in place until it does.
// A large image's call thus leaves its arrays to the next call of that size (a batch of
// photographs): taking them afresh costs a fault and a clearing per page, and on a virtual
// machine that returns free memory to its host, far more.
constexpr int kMaxSpares = 16;
constexpr size_t kSpareBytes = size_t(64) << 20;
constexpr size_t kMostKept = size_t(1) << 30;

size_t capacity(const Mapping& m) {
  return m.mappedBytes - size_t(static_cast<char*>(m.data) - static_cast<char*>(m.mapping));
}

// Memory a mapping holds: whole pages, and a huge page is taken whole when touched.
size_t resident(const Mapping& m) {
  const size_t page = m.huge ? kHugePage : kSmallPage;
  return (m.written + page - 1) / page * page;
}

class SpareMappings {
 public:
  SpareMappings() = default;
  SpareMappings(const SpareMappings&) = delete;
  SpareMappings& operator=(const SpareMappings&) = delete;
  ~SpareMappings() { releaseAll(); }

  void releaseAll() {
    while (count_ > 0) releaseOldest();
  }
  size_t held() const { return held_; }

  // Removes and returns a kept mapping that holds `bytes` without being much larger (a large
  // one stays for a large request), if there is one: of those, the one with the most of the
  // request's pages already in place (each missing page costs a fault), then the smallest.
  // A request that would be given huge pages afresh takes no mapping of small pages that it
  // would have to fault in part of: a fresh huge page costs less.
  bool take(size_t bytes, bool wantsHuge, Mapping& out) {
    int best = -1;
    const auto inPlace = [bytes](const Mapping& m) { return std::min(m.written, bytes); };
    for (int i = 0; i < count_; ++i) {
      const Mapping& m = items_[i].m;
      const size_t c = capacity(m);
      if (c < bytes || c > 2 * bytes + kHugePage) continue;
      if (wantsHuge && !m.huge && m.written < bytes) continue;
      if (best < 0 || inPlace(m) > inPlace(items_[best].m) ||
          (inPlace(m) == inPlace(items_[best].m) && c < capacity(items_[best].m))) {
        best = i;
      }
    }
    if (best < 0) return false;
    out = removeAt(best);
    return true;
  }

  // Keeps m, releasing the longest kept ones as needed; releases m instead when it alone holds
  // more than the bound, or would be lazily freed where the system cannot do that.
  void keep(const Mapping& m) {
    const size_t r = resident(m);
    if (r > kMostKept) {
      munmap(m.mapping, m.mappedBytes);
      return;
    }
    if (count_ == kMaxSpares) releaseOldest();
    while (count_ > 0 && held_ + r > kMostKept) releaseOldest();
    const bool lazy = residentHeld_ + r > kSpareBytes;
    if (lazy && !lazilyFree(m)) {
      munmap(m.mapping, m.mappedBytes);
      return;
    }
    items_[count_++] = {m, lazy};
    held_ += r;
    if (!lazy) residentHeld_ += r;
  }

  // Releases the longest kept mappings until they and `bytes` more stay within kSpareBytes, or
  // as much as `bytes` has been released: new memory takes the place of kept memory instead of
  // adding to it, so that kept memory never raises a call's peak by more than kSpareBytes.
  void makeRoom(size_t bytes) {
    size_t released = 0;
    while (count_ > 0 && held_ + bytes > kSpareBytes && released < bytes) {
      released += releaseOldest();
    }
  }

 private:
  static bool lazilyFree(const Mapping& m) {
#ifdef MADV_FREE
    return madvise(m.mapping, m.mappedBytes, MADV_FREE) == 0;
#else
    (void)m;
    return false;
#endif
  }

  Mapping removeAt(int index) {
    const Kept k = items_[index];
    held_ -= resident(k.m);
    if (!k.lazy) residentHeld_ -= resident(k.m);
    for (int i = index; i + 1 < count_; ++i) items_[i] = items_[i + 1];
    --count_;
    return k.m;
  }

  // Returns the memory released.
  size_t releaseOldest() {
    const Mapping m = removeAt(0);
    munmap(m.mapping, m.mappedBytes);
    return resident(m);
  }

  struct Kept {
    Mapping m;
    bool lazy;  // lazily freed: its pages may have gone back to the system
  };
  Kept items_[kMaxSpares] = {};  // oldest first
  int count_ = 0;
  size_t held_ = 0;          // memory of all kept mappings
  size_t residentHeld_ = 0;  // of those kept as they are
};

// The bytes of an array asking for huge pages that take them: whole huge pages, the last of
// them only where the array fills at least kHugeFrom of it; 0 for small pages.
size_t hugePart(size_t bytes, RawBuffer::Pages pages) {
  if (pages != RawBuffer::Pages::kHugeWhenLarge) return 0;
  return (bytes + (kHugePage - kHugeFrom)) & ~(kHugePage - 1);
}

Mapping newMapping(size_t bytes, RawBuffer::Pages pages) {
  // Large arrays are placed at a huge-page boundary (the mapping has one page of slack for
  // that). The system clears a page whole when it first hands it out, so a huge page that the
  // array would use little of keeps small pages (see kHugeFrom); the others save a fault per
  // 4 KiB, which costs more than the clearing. The request is advice; where it is not taken
  // the memory is the same, only in small pages.
  if (bytes > ~size_t(0) - 2 * kHugePage) throw std::bad_alloc();
  const size_t hugeBytes = hugePart(bytes, pages);
  const bool huge = hugeBytes != 0;
  const size_t mappedBytes = huge ? std::max(bytes, hugeBytes) + kHugePage : bytes;
  void* mapping =
      mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  uintptr_t start = reinterpret_cast<uintptr_t>(mapping);
  if (huge) {
    start = (start + kHugePage - 1) & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(start), hugeBytes, MADV_HUGEPAGE);
#endif
  }
  return {mapping, mappedBytes, reinterpret_cast<void*>(start), 0, huge};
}

}  // namespace

struct BufferPool::State {
  std::mutex mutex;
  SpareMappings spares;
};

BufferPool::BufferPool() : state_(std::make_unique<State>()) {}
BufferPool::~BufferPool() = default;

void BufferPool::release() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->spares.releaseAll();
}

size_t BufferPool::keptBytes() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->spares.held();
}

bool BufferPool::take(size_t bytes, bool wantsHuge, Mapping& out) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->spares.take(bytes, wantsHuge, out);
}

void BufferPool::keep(const Mapping& m) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->spares.keep(m);
}

void BufferPool::makeRoom(size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->spares.makeRoom(bytes);
}

RawBuffer::RawBuffer(size_t bytes, Pages pages, Start start) {
  if (bytes == 0) return;
  pool_ = boundPool;
  if (pool_ != nullptr && pool_->take(bytes, hugePart(bytes, pages) != 0, m_)) {
    if (start == Start::kZeroed) {
      std::memset(m_.data, 0, std::min(m_.written, bytes));
      inheritedBytes_ = m_.written > bytes ? m_.written : 0;
    } else {
      inheritedBytes_ = m_.written;
    }
  } else {
    if (pool_ != nullptr) pool_->makeRoom(bytes);
    m_ = newMapping(bytes, pages);
  }
  m_.written = std::max(bytes, inheritedBytes_);
}

void makeRoomForNewMemory(size_t bytes) {
  if (boundPool != nullptr) boundPool->makeRoom(bytes);
}

void adviseHugePages(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

RawBuffer::~RawBuffer() {
  if (m_.mapping == nullptr) return;
  if (pool_ != nullptr) {
    pool_->keep(m_);
  } else {
    munmap(m_.mapping, m_.mappedBytes);
  }
}

#endif

void* mapArrayMemory(size_t bytes) {
#ifdef WUP_ADDRESS_SANITIZER
  void* p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
#else
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
#endif
}

void unmapArrayMemory(void* p, size_t bytes) noexcept {
#ifdef WUP_ADDRESS_SANITIZER
  (void)bytes;
  std::free(p);
#else
  munmap(p, bytes);
#endif
}

void resizeEmptyForImage(Samples& v, size_t n) {
  makeRoomForNewMemory(n);
  v.reserve(n);
  adviseHugePages(v.data(), n);
  v.resize(n);
}

}  // namespace wup
