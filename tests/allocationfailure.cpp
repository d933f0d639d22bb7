/*
 * Replaces the global allocation operators so that a chosen allocation made by this executable's
 * own code throws std::bad_alloc. Each operator new passes on its return address, and strikes()
 * counts down only for addresses inside the executable. The countdown belongs to the thread that
 * called failNth(), while struck() reads one count shared by all threads. Memory comes from
 * malloc() or aligned_alloc(), so every operator delete can hand it to free().
 */
#include "allocationfailure.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Where this executable's code begins and ends, as the linker marks them.
extern "C" const char __executable_start;
extern "C" const char etext;

namespace {

// Constant-initialised, so reading it allocates nothing, even on a new thread.
thread_local int countdown = 0;
std::atomic<int> failures{0};

// Whether the caller's code is this executable's own.
bool strikes(const void *caller)
{
    // Calls from shared libraries neither fail nor use up the count, but inline and template code
    // built into the executable does count.
    if (countdown <= 0 || caller < &__executable_start || caller >= &etext)
        return false;
    // After failNth(3) two allocations pass and the third fails; the countdown is then 0, so later
    // ones pass until it is set again.
    return --countdown == 0;
}

void *allocate(std::size_t size, const void *caller)
{
    if (strikes(caller)) {
        failures.fetch_add(1);
        throw std::bad_alloc();
    }
    for (;;) {
        // malloc(0) may return null, which would look like a failure here, so at least one byte is
        // asked for.
        if (void *memory = std::malloc(size ? size : 1))
            return memory;
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

void *allocateAligned(std::size_t size, std::align_val_t alignment, const void *caller)
{
    if (strikes(caller)) {
        failures.fetch_add(1);
        throw std::bad_alloc();
    }
    const std::size_t align = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc() expects: 20 bytes
    // aligned to 16 become 32.
    if (void *memory = std::aligned_alloc(align, (size + align - 1) / align * align))
        return memory;
    throw std::bad_alloc();
}

} // namespace

namespace AllocationFailure {

void failNth(int n)
{
    countdown = n;
}

int struck()
{
    return failures.load();
}

} // namespace AllocationFailure

// The return address has to be taken in the operator itself: inside allocate() it could point into
// this executable whoever had called new.
void *operator new(std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void *operator new[](std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size, __builtin_return_address(0));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size, __builtin_return_address(0));
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment, __builtin_return_address(0)); }
void *operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment, __builtin_return_address(0)); }
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete[](void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete[](void *memory, const std::nothrow_t &) noexcept { std::free(memory); }
void operator delete(void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void *memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
