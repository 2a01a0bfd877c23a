#include "ps/MemoryPool.h"

#include <stdexcept>

namespace VQ::Host::PS {

namespace {
void CheckLength(const std::list<MemoryPool::Block>& list)
{
    if (list.size() >= MemoryPool::kMaxBlocks)
        throw std::length_error("list too long");
}
} // namespace

void MemoryPool::AddRegion(uint8_t* address, uint64_t size)
{
    const uint64_t a = reinterpret_cast<uint64_t>(address);
    const uint64_t start = (a + 63) & ~uint64_t(63);
    if (start < a || start - a >= size)
        return;
    const uint64_t usable = (a + size - start) & ~uint64_t(63);
    if (usable == 0)
        return;
    std::lock_guard<std::mutex> guard(lock_);
    CheckLength(free_);
    free_.push_back({start, usable});
}

uint8_t* MemoryPool::Allocate(uint64_t size)
{
    if (size == 0 || size > UINT64_MAX - 63)
        return nullptr;
    const uint64_t raised = (size + 63) & ~uint64_t(63);
    std::lock_guard<std::mutex> guard(lock_);
    auto best = free_.end();
    for (auto i = free_.begin(); i != free_.end(); ++i)
        if (i->size >= raised && (best == free_.end() || i->size < best->size))
            best = i;
    if (best == free_.end())
        return nullptr;
    CheckLength(used_);
    const uint64_t start = best->start;
    best->start += raised;
    best->size -= raised;
    if (best->size == 0)
        free_.erase(best);
    used_.push_back({start, raised});
    return reinterpret_cast<uint8_t*>(start);
}

void MemoryPool::Release(uint8_t* address)
{
    const uint64_t a = reinterpret_cast<uint64_t>(address);
    std::lock_guard<std::mutex> guard(lock_);
    auto u = used_.begin();
    while (u != used_.end() && u->start != a)
        ++u;
    if (u == used_.end())
        return;
    Block b = *u;
    used_.erase(u);
    auto next = free_.begin();
    while (next != free_.end() && next->start < b.start)
        ++next;
    if (next != free_.begin()) {
        auto before = std::prev(next);
        if (before->start + before->size == b.start) {
            before->size += b.size;
            if (next != free_.end() && before->start + before->size == next->start) {
                before->size += next->size;
                free_.erase(next);
            }
            return;
        }
    }
    if (next != free_.end() && b.start + b.size == next->start) {
        next->start = b.start;
        next->size += b.size;
        return;
    }
    CheckLength(free_);
    free_.insert(next, b);
}

void MemoryPool::Clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    free_.clear();
    used_.clear();
}

bool MemoryPool::InUse()
{
    std::lock_guard<std::mutex> guard(lock_);
    return !used_.empty();
}

std::list<MemoryPool::Block> MemoryPool::FreeBlocks()
{
    std::lock_guard<std::mutex> guard(lock_);
    return free_;
}

} // namespace VQ::Host::PS
