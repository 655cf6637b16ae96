// Replaces the global operator new and delete to count what the measured code allocates. The
// benchmarks are single-threaded, so the counters are plain integers.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "support.h"

namespace {

// The operators at the end all funnel into allocate() and release(), which keep the totals that
// bench::alloc reports. Both size a block with malloc_usable_size, so a free subtracts what its
// allocation added, malloc's rounding included.
std::int64_t g_live = 0;
std::int64_t g_peak = 0;
// Never lowered or reset, so a caller counts a stretch of code by subtracting two readings.
std::int64_t g_count = 0;

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would pass for exhaustion here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  g_live += static_cast<std::int64_t>(malloc_usable_size(p));
  ++g_count;
  if (g_live > g_peak) {
    g_peak = g_live;
  }
  return p;
}

void release(void* p) noexcept {
  if (p != nullptr) {
    // The size must be read before free() ends the block's life.
    g_live -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
  }
}

}  // namespace

namespace bench::alloc {
std::int64_t live_bytes() { return g_live; }
std::int64_t peak_bytes() { return g_peak; }
std::int64_t count() { return g_count; }
// With 500 bytes live, a run that then reaches 800 reports a peak of 800, so 300 are its own.
void reset_peak() { g_peak = g_live; }
}  // namespace bench::alloc

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving this noexcept function would terminate the program.
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
