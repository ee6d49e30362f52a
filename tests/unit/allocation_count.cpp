// The program's operator new and delete, as malloc and free, counting the
// allocations of a thread that asked for it.
#include "allocation_count.h"

#include <cstdlib>
#include <new>

namespace {

// Thread-local, as is the count below: other threads' allocations stay out of it, and no atomics
// are needed.
thread_local bool t_counting = false;
thread_local long t_made = 0;

void* Allocate(std::size_t size) {
    if (t_counting) ++t_made;
    // malloc(0) may return null, which operator new would take for a failure, so a zero size asks
    // for one byte.
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace testing_support {

AllocationCount::AllocationCount() {
    // The state belongs to the thread, not to the object: a second counter made while one lives
    // restarts the count, and the end of either stops it for both.
    t_made = 0;
    t_counting = true;
}

AllocationCount::~AllocationCount() { t_counting = false; }

long AllocationCount::Made() const { return t_made; }

}  // namespace testing_support

void* operator new(std::size_t size) {
    void* memory = Allocate(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
// Counted once, in the operator it calls, whose bad_alloc passes through.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
