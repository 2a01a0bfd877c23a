// Depth-first walk over a filter graph: pre-order, the last input first, each
// node once. The visited set holds a handle of every node seen, so nodes stay
// alive while a pass edits the graph under the walk.
#pragma once
#include <memory>
#include <unordered_map>
#include <vector>

#include "ip/core/Filter.h"

namespace VQ::IP {

class FilterGraphWalker {
public:
    explicit FilterGraphWalker(const FilterPtr& start) : current_(start)
    {
        if (start)
            visited_.emplace(start.get(), start);
    }
    FilterBase* Current() const { return current_.get(); }
    const FilterPtr& CurrentHandle() const { return current_; }
    explicit operator bool() const { return current_ != nullptr; }

    // Pushes the current node's unvisited inputs as they are now, then pops.
    void Next()
    {
        if (current_) {
            for (const FilterPtr& in : current_->inputs) {
                if (in && visited_.emplace(in.get(), in).second)
                    stack_.push_back(in);
            }
        }
        if (stack_.empty()) {
            current_.reset();
            return;
        }
        current_ = std::move(stack_.back());
        stack_.pop_back();
    }
    // A pass that replaced the current node continues from node.
    void SetCurrent(const FilterPtr& node)
    {
        current_ = node;
        if (node)
            visited_.emplace(node.get(), node);
    }
    bool Visited(const FilterBase* node) const { return visited_.count(const_cast<FilterBase*>(node)) != 0; }

private:
    std::unordered_map<FilterBase*, FilterPtr> visited_;
    std::vector<FilterPtr> stack_;
    FilterPtr current_;
};

} // namespace VQ::IP
