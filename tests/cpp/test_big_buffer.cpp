#include "codec/big_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace wup {
namespace {

TEST(BigBuffer, StartsZeroedAndHoldsWhatIsWritten) {
  for (size_t n : {size_t(2), size_t(1023), size_t(1024), size_t(524287), size_t(524288),
                   size_t(1310723)}) {  // floats: below, at and above 2 MiB, and past it
    BigBuffer<float> b(n);
    ASSERT_EQ(b.size(), n);
    for (size_t i = 0; i < n; i += 997) ASSERT_EQ(b[i], 0.0f) << n;
    EXPECT_EQ(b[n - 1], 0.0f);
    b[0] = 1.5f;
    b[n - 1] = -2.5f;
    BigBuffer<float> moved(std::move(b));
    EXPECT_EQ(b.get(), nullptr);
    EXPECT_EQ(moved[0], 1.5f);
    EXPECT_EQ(moved[n - 1], -2.5f);
  }
}

void expectZeroed(const BigBuffer<uint32_t>& b, const char* what) {
  size_t nonzero = 0;
  for (size_t i = 0; i < b.size(); ++i) nonzero += b[i] != 0;
  EXPECT_EQ(nonzero, 0u) << what;
}

// Released arrays are handed out again; whatever an earlier user wrote, a zeroed one starts at 0.
TEST(BigBuffer, ReusedMemoryStartsZeroed) {
  BufferPool pool;
  const BufferScope scope(&pool);
  for (size_t n : {size_t(1000), size_t(300000), size_t(700000)}) {  // plain and huge pages
    {
      BigBuffer<uint32_t> a(n, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
      for (size_t i = 0; i < n; ++i) a[i] = uint32_t(i) | 1;
    }
    {
      // Smaller than the released one, so likely given its mapping: clears only its part.
      BigBuffer<uint32_t> b(n / 2 + 1);
      expectZeroed(b, "smaller");
      b[0] = 7;
    }
    {
      BigBuffer<uint32_t> c(n);  // must also clear what the first one wrote beyond the second
      expectZeroed(c, "same size");
    }
    {
      BoundedList<uint32_t> list(n);  // says how far it wrote
      for (size_t i = 0; i < n / 3; ++i) list.push_back(0xFFFFFFFFu);
      list.resize(1);
      list.push_back(5);
    }
    BigBuffer<uint32_t> d(n);
    expectZeroed(d, "after a list");
  }
}

// Sizes close to the largest size_t, where rounding up to huge pages would wrap around.
TEST(BigBuffer, EmptyAndImpossibleSizes) {
  BigBuffer<uint32_t> empty(0);
  EXPECT_EQ(empty.size(), 0u);
  const size_t kMax = std::numeric_limits<size_t>::max();
  for (RawBuffer::Pages pages : {RawBuffer::Pages::kPlain, RawBuffer::Pages::kHugeWhenLarge}) {
    for (size_t bytes : {kMax - 4096, kMax - (size_t(3) << 19), size_t(1) << 62}) {
      EXPECT_THROW(RawBuffer(bytes, pages), std::bad_alloc) << bytes;
    }
  }
}

// The tests below keep memory in a pool bound for the test.
class PooledBuffers : public ::testing::Test {
 protected:
  BufferPool pool;
  BufferScope scope{&pool};
};

// A list passes its memory on saying how far it may hold other than 0: as far as it ever
// filled, not the length it ends with, and no less than an earlier user left uncleared.
TEST_F(PooledBuffers, ListsPassOnHowFarTheirMemoryWasWritten) {
  const size_t n = 300000;
  {
    BoundedList<uint32_t> list(n);
    for (size_t i = 0; i < n / 3; ++i) list.push_back(0xFFFFFFFFu);
    list.resize(1);
  }
  expectZeroed(BigBuffer<uint32_t>(n), "after a list that shrank");

  pool.release();
  {
    BigBuffer<uint32_t> a(n, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
    for (size_t i = 0; i < n; ++i) a[i] = uint32_t(i) | 1;
  }
  {
    BoundedList<uint32_t> list(n);  // takes the memory above as it is, and writes one item
    list.push_back(1);
  }
  expectZeroed(BigBuffer<uint32_t>(n), "after a list in unset memory");
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// An array of a large image's size (beyond what is kept as it is) is kept too, its pages left
// to the system, and handed out again to a call of that size: zeroed where asked, whatever the
// system did with its pages meanwhile.
TEST_F(PooledBuffers, LargeArraysAreKeptForTheNextCall) {
#ifdef WUP_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator keeps nothing";
#endif
  pool.release();
  const size_t n = size_t(20) << 20;  // 80 MiB
  void* released = nullptr;
  {
    BigBuffer<uint32_t> a(n, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
    for (size_t i = 0; i < n; ++i) a[i] = uint32_t(i) | 1;
    released = a.raw();
  }
  const long faultsBefore = minorFaults();
  BigBuffer<uint32_t> b(n);  // clears what it inherits
  for (size_t i = 0; i < n; ++i) b[i] += 1;
  // Afresh, the system faults each page in: thousands of small ones, or 40 huge ones.
  EXPECT_LT(minorFaults() - faultsBefore, 8);
  EXPECT_EQ(b.raw(), released);
  size_t wrong = 0;
  for (size_t i = 0; i < n; ++i) wrong += b[i] != 1;
  EXPECT_EQ(wrong, 0u);
}

size_t residentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr || std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  if (f != nullptr) std::fclose(f);
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// Memory newly taken replaces kept memory, so that keeping raises a peak by at most 64 MiB: here
// 72 MiB are kept (resident until the system takes them) when 96 MiB are taken afresh.
TEST_F(PooledBuffers, NewMemoryReplacesKeptMemory) {
#ifdef WUP_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator keeps nothing";
#endif
  pool.release();
  const size_t mib = size_t(1) << 20;
  {
    BigBuffer<uint8_t> kept(72 * mib, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
    std::memset(kept.raw(), 1, kept.size());
  }
  const size_t before = residentBytes();
  BigBuffer<uint8_t> fresh(96 * mib, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
  std::memset(fresh.raw(), 2, fresh.size());
  EXPECT_LE(residentBytes(), before + (96 - 72 + 64) * mib);
}

// Kept memory goes only to a request it holds whole.
TEST_F(PooledBuffers, KeptMemoryIsNotHandedToALargerRequest) {
  pool.release();
  void* released = nullptr;
  {
    BigBuffer<uint8_t> small(8192, RawBuffer::Pages::kPlain);
    small[8191] = 1;
    released = small.raw();
  }
  BigBuffer<uint8_t> larger(8193, RawBuffer::Pages::kPlain);
  EXPECT_NE(larger.raw(), released);
  EXPECT_EQ(larger[8192], 0);
}

// A list's mapping of small pages, mostly never written, is not handed to a plane that would
// fault the rest of it in page by page: the plane takes huge pages afresh, and the list's
// mapping stays for a request that finds its pages in place.
TEST_F(PooledBuffers, ArraysWantingHugePagesTakeNoPartlyWrittenSmallPages) {
#ifdef WUP_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator keeps nothing";
#endif
  pool.release();
  const size_t n = 480000;  // 1.9 MB of 32-bit entries, like the lists of a 0.5 MP plane
  void* listMemory = nullptr;
  {
    BoundedList<uint32_t> list(n);
    for (size_t i = 0; i < n / 20; ++i) list.push_back(1);
    listMemory = list.data();
  }
  BigBuffer<float> plane(n / 4, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
  EXPECT_NE(plane.raw(), listMemory);
  BigBuffer<uint32_t> written(n / 40, RawBuffer::Pages::kHugeWhenLarge);
  EXPECT_EQ(written.raw(), listMemory);
  expectZeroed(written, "after the list");
}

// Without a pool nothing is kept: a released array's memory goes back to the system at once.
// A pool keeps it until released, and gives it back then.
TEST(BigBuffer, MemoryIsKeptOnlyByABoundPoolUntilReleased) {
#ifdef WUP_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator keeps nothing";
#endif
  const size_t mib = size_t(1) << 20;
  const auto fill = [&] {
    BigBuffer<uint8_t> a(48 * mib, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
    std::memset(a.raw(), 1, a.size());
  };
  const size_t start = residentBytes();
  fill();
  EXPECT_LE(residentBytes(), start + 8 * mib) << "unbound: kept after release";
  BufferPool pool;
  {
    const BufferScope scope(&pool);
    fill();
    EXPECT_EQ(boundBufferPool(), &pool);
  }
  EXPECT_EQ(boundBufferPool(), nullptr);
  EXPECT_GE(pool.keptBytes(), 48 * mib);
  EXPECT_GE(residentBytes(), start + 40 * mib);
  pool.release();
  EXPECT_EQ(pool.keptBytes(), 0u);
  EXPECT_LE(residentBytes(), start + 8 * mib) << "released pool";
}

}  // namespace
}  // namespace wup
