// Replaces the global allocator of the test program whose one source file
// includes this, so that its tests can make chosen allocations fail: the
// program defines VQ::Testing::RefuseAllocation, which operator new asks
// before each allocation. The nothrow form is never refused: libraries
// loaded with the program (the toolkit, the image codecs) allocate with it
// and free through the replaced delete, so it must come from the same
// allocator.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace VQ::Testing {

// Whether the allocation about to be made fails; defined by the program.
bool RefuseAllocation();

// While open, allocations are counted; the one numbered refuseAt (from 1)
// fails. counted holds the allocations since the window opened.
struct CountedRefusal {
    std::atomic<bool> open{false};
    std::atomic<long> counted{0};
    std::atomic<long> refuseAt{0};
    std::atomic<long> refused{0};

    bool Refuse()
    {
        if (!open.load(std::memory_order_relaxed) || counted.fetch_add(1) + 1 != refuseAt.load())
            return false;
        refused.fetch_add(1);
        return true;
    }
};

namespace RefusingAllocatorDetail {
// The C allocator behind the replacement operators, reached through pointers
// so that the pair reads as one allocator, not as new matched with free.
inline void* (*volatile gAllocate)(std::size_t) = &std::malloc;
inline void (*volatile gRelease)(void*) = &std::free;
} // namespace RefusingAllocatorDetail

} // namespace VQ::Testing

void* operator new(std::size_t n)
{
    if (VQ::Testing::RefuseAllocation())
        throw std::bad_alloc();
    void* p = VQ::Testing::RefusingAllocatorDetail::gAllocate(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return VQ::Testing::RefusingAllocatorDetail::gAllocate(n ? n : 1);
}
void operator delete(void* p) noexcept { VQ::Testing::RefusingAllocatorDetail::gRelease(p); }
void operator delete(void* p, std::size_t) noexcept { VQ::Testing::RefusingAllocatorDetail::gRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { VQ::Testing::RefusingAllocatorDetail::gRelease(p); }
