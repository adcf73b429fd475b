#pragma once

#include <cstddef>

namespace quarn::testing {

// While one lives, every single request of operator new (any thread) for more than `bytes` throws
// std::bad_alloc, as it does where memory is short. A fault that asks for gigabytes then fails at once
// instead of taking the machine's memory, and a test can see what the code does when an allocation fails.
//
// This test program replaces the global operator new and delete (allocation_cap.cpp) to do it; the memory
// still comes from malloc, so the sanitizers keep watching it. One cap at a time.
class AllocationCap {
  public:
    explicit AllocationCap(std::size_t bytes);
    ~AllocationCap();
    AllocationCap(const AllocationCap&) = delete;
    AllocationCap& operator=(const AllocationCap&) = delete;

    // How many requests the cap has refused so far.
    static std::size_t refusals();
};

}  // namespace quarn::testing
