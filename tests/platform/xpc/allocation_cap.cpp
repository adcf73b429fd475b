/*
 * Replaces the global allocation operators so that a test can make large requests fail on demand.
 * The operator new forms here go through one function, which compares the size with a process-wide
 * limit before calling malloc; the AllocationCap object only sets and lifts that limit.
 */
#include "platform/xpc/allocation_cap.hpp"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace quarn::testing {
namespace {

// The largest size_t means no limit, since no request can exceed it.
std::atomic<std::size_t> cap{std::numeric_limits<std::size_t>::max()};
// Not reset between caps, so callers compare the count before and after.
std::atomic<std::size_t> refused{0};

void* allocate(std::size_t size) {
    // Judges each request alone, not the total, and one of exactly the limit passes.
    if (size > cap.load(std::memory_order_relaxed)) {
        refused.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but operator new must not, hence the one byte.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* allocateNoThrow(std::size_t size) noexcept {
    // An exception leaving a noexcept function would end the process.
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

AllocationCap::AllocationCap(std::size_t bytes) {
    cap.store(bytes);
}

AllocationCap::~AllocationCap() {
    cap.store(std::numeric_limits<std::size_t>::max());
}

std::size_t AllocationCap::refusals() {
    return refused.load();
}

}  // namespace quarn::testing

// The replaceable forms without an alignment argument; the aligned ones stay the runtime's own, new and
// delete alike.
void* operator new(std::size_t size) {
    return quarn::testing::allocate(size);
}
void* operator new[](std::size_t size) {
    return quarn::testing::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return quarn::testing::allocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return quarn::testing::allocateNoThrow(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
