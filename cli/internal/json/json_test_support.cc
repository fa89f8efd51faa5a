// The allocation hooks of the json module's test binary: every operator new
// is replaced to count the calling thread's allocations and to fail one on
// request.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "json/json_test_support.h"

// The replacement pairs below are matched, but g++ cannot see that where it
// inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {

// Over-aligned blocks from malloc, the block's own start kept just before
// the aligned address: the C runtimes differ in their aligned allocators
// (Windows' has no aligned_alloc, and its aligned blocks need their own
// free).
void* alignedAllocate(std::size_t size, std::size_t align) {
  void* raw = std::malloc(size + align + sizeof(void*));
  if (raw == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  const auto aligned = (start + align - 1) / align * align;
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void alignedFree(void* p) {
  if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

}  // namespace

thread_local std::size_t quzel::json::allocationCount = 0;
thread_local std::size_t quzel::json::failingAllocation = 0;
thread_local std::size_t quzel::json::largestAllocation = 0;

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  using namespace quzel::json;
  if (++allocationCount == failingAllocation) return nullptr;
  if (largestAllocation != 0 && size > largestAllocation) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size) {
  if (void* p = operator new(size, std::nothrow)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  using namespace quzel::json;
  if (++allocationCount == failingAllocation) return nullptr;
  if (largestAllocation != 0 && size > largestAllocation) return nullptr;
  return alignedAllocate(size, static_cast<std::size_t>(align));
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = operator new(size, align, std::nothrow)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return operator new(size, align, std::nothrow);
}
void operator delete(void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { alignedFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { alignedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { alignedFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { alignedFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  alignedFree(p);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
