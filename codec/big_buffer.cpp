#include "codec/big_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WUP_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WUP_ADDRESS_SANITIZER 1
#endif

namespace wup {

#ifdef WUP_ADDRESS_SANITIZER

// Under the address sanitizer the arrays come from its allocator, which knows their exact ends
// (in a mapping an access past the end could land in the slack unnoticed).
// Requests beyond what that allocator serves fail as a mapping would, instead of stopping the
// process.
RawBuffer::RawBuffer(size_t bytes, Pages) {
  if (bytes == 0) return;
  if (bytes > (size_t(1) << 40)) throw std::bad_alloc();
  mapping_ = std::calloc(bytes, 1);
  if (mapping_ == nullptr) throw std::bad_alloc();
  data_ = mapping_;
  mappedBytes_ = bytes;
}

RawBuffer::~RawBuffer() { std::free(mapping_); }

#else

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

}  // namespace

RawBuffer::RawBuffer(size_t bytes, Pages pages) {
  if (bytes == 0) return;
  // Large arrays are placed at a huge-page boundary (the mapping has one page of slack for
  // that). The system clears a page whole when it first hands it out, so a huge page that the
  // array would use less than half of keeps small pages; the others save a fault per 4 KiB,
  // which costs more than the clearing. The request is advice; where it is not taken the
  // memory is the same, only in small pages.
  if (bytes > ~size_t(0) - 2 * kHugePage) throw std::bad_alloc();
  const size_t hugeBytes = (bytes + kHugePage / 2) & ~(kHugePage - 1);
  const bool huge = pages == Pages::kHugeWhenLarge && hugeBytes != 0;
  mappedBytes_ = huge ? std::max(bytes, hugeBytes) + kHugePage : bytes;
  mapping_ = mmap(nullptr, mappedBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(mapping_);
  if (huge) {
    start = (start + kHugePage - 1) & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(start), hugeBytes, MADV_HUGEPAGE);
#endif
  }
  data_ = reinterpret_cast<void*>(start);
}

RawBuffer::~RawBuffer() {
  if (mapping_ != nullptr) munmap(mapping_, mappedBytes_);
}

#endif

}  // namespace wup
