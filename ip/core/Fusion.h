// What fusion planning and the fused-source generator share: the depth-first
// input walker of a group, the group tests, and identifier-safe keys.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ip/core/Filter.h"

namespace VQ::IP {

// Every character that is not an ASCII letter or digit becomes "_".
std::string IdentifierSafe(const std::string& text);

// A depth-first walk over inputs whose stack the planner steers: Descend
// enters the current input, Done says the top node's inputs are all seen.
class FilterInputWalker {
public:
    // The node's own shared handle is taken (std::bad_weak_ptr without one).
    explicit FilterInputWalker(FilterBase& node);
    explicit FilterInputWalker(const FilterPtr& node);

    bool Empty() const { return stack_.empty(); }
    // The input of the top node at the top's index; asked only while the
    // top is not Done.
    FilterPtr Current() const;
    const FilterPtr& TopNode() const { return stack_.back().node; }
    void Descend();
    bool Done() const;
    void Pop() { stack_.pop_back(); }
    void Advance() { ++stack_.back().next; }
    void MarkVisited(FilterBase* node) { visited_.insert(node); }

private:
    struct Entry {
        FilterPtr node;
        uint64_t next;
    };
    std::vector<Entry> stack_;
    std::unordered_set<FilterBase*> visited_;
};

// Whether candidate may join the group: every consumer of it is in the group
// or could itself join it.
bool GroupAccepts(std::set<FilterBase*>& accepted, std::set<FilterBase*>& rejected, GPGPUContext* context,
                  FilterBase* candidate);
// Bytes a group holds at once: its external inputs (twice when images must
// be copied from buffers), its output and the root's extra memory.
uint64_t GroupMemory(FilterBase& root, GPGPUContext* context, const std::vector<FilterPtr>& externals);

} // namespace VQ::IP
