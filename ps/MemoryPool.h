// Blocks carved from one editor buffer while a plug-in window runs, so that
// the preview's layers do not call into the editor for every allocation.
// Best fit from a free list ordered by address; released blocks merge with
// their neighbours.
#pragma once
#include <cstdint>
#include <list>
#include <mutex>

namespace VQ::Host::PS {

class MemoryPool {
public:
    struct Block {
        uint64_t start;
        uint64_t size;
    };
    // The longest either list may grow.
    static constexpr size_t kMaxBlocks = 0x0AAAAAAAAAAAAAAA;

    // Adds the 64-byte aligned part of [address, address + size) as one free
    // block.
    void AddRegion(uint8_t* address, uint64_t size);
    // The size raised to a multiple of 64 from the smallest block that holds
    // it; null when none does (and for size 0).
    uint8_t* Allocate(uint64_t size);
    // Frees the used block at address; an unknown address changes nothing.
    void Release(uint8_t* address);
    void Clear();
    bool InUse();
    std::list<Block> FreeBlocks();

private:
    std::mutex lock_;
    std::list<Block> free_;
    std::list<Block> used_;
};

} // namespace VQ::Host::PS
