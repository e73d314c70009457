/*
 * Replaces the global operator new and delete with malloc and free and, while a recording runs,
 * notes large allocations together with the thread that made them. The operator new forms lead to
 * allocate, which calls note before it asks malloc for memory. The threshold is the switch: at
 * zero, note returns after one atomic load and takes no lock. stop_recording sets it back to zero
 * before it takes the list away.
 */
#include "allocations.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace halvane_bench {

namespace {

std::atomic<std::size_t> threshold{0};  // 0: not recording
std::mutex recorded_mutex;
std::vector<LargeAllocation>* recorded = nullptr;
thread_local bool inside = false;  // recording allocates too

void note(std::size_t bytes) noexcept {
  const std::size_t min = threshold.load(std::memory_order_relaxed);
  if (min == 0 || bytes < min || inside) return;
  // The record's string and the list's growth come back through operator new on this thread. With
  // the flag set, those calls return early instead of locking recorded_mutex a second time.
  inside = true;
  try {
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    const std::lock_guard lock(recorded_mutex);
    // Another thread may have passed the threshold test just before stop_recording took the list,
    // so the pointer is tested again under the lock.
    if (recorded != nullptr) recorded->push_back({pthread_self(), name, bytes});
  } catch (...) {
    // A lost record is a bench figure off by one, not a reason to fail the allocation.
  }
  inside = false;
}

void* allocate(std::size_t bytes) {
  note(bytes);
  // malloc(0) may return null, which would look like exhausted memory here.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

}  // namespace

void start_recording(std::size_t min_bytes) {
  {
    const std::lock_guard lock(recorded_mutex);
    delete recorded;
    recorded = new std::vector<LargeAllocation>();
    recorded->reserve(10000);
  }
  threshold.store(min_bytes, std::memory_order_relaxed);
}

std::vector<LargeAllocation> stop_recording() {
  threshold.store(0, std::memory_order_relaxed);
  const std::lock_guard lock(recorded_mutex);
  std::vector<LargeAllocation> result = recorded != nullptr ? std::move(*recorded) : std::vector<LargeAllocation>();
  delete recorded;
  recorded = nullptr;
  return result;
}

}  // namespace halvane_bench

// The replacements: malloc and free underneath, as the library's own do.
void* operator new(std::size_t bytes) { return halvane_bench::allocate(bytes); }
void* operator new[](std::size_t bytes) { return halvane_bench::allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return halvane_bench::allocate(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
