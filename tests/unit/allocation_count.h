// Counts the allocations that the calling thread makes through operator new
// while it counts: the program's operator new and delete are replaced by
// plain malloc and free that count (allocation_count.cpp).
#pragma once

namespace testing_support {

// Counts the calling thread's allocations from its construction to its end.
class AllocationCount {
  public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    long Made() const;
};

}  // namespace testing_support
