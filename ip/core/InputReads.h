// A node's reads of its inputs, begun in input order and ended in input order
// however the node's run ends: a band (or a device step) that throws must not
// leave an input marked as being read. Shared by the CPU and the GPU run.
#pragma once
#include <cstddef>
#include <vector>

#include "ip/core/Filter.h"

namespace VQ::IP {

class InputReads {
public:
    explicit InputReads(const std::vector<FilterPtr>& inputs) : inputs_(inputs)
    {
        try {
            for (const FilterPtr& in : inputs_) {
                in->BeginRead();
                ++begun_;
            }
        } catch (...) {
            End();
            throw;
        }
    }
    InputReads(const InputReads&) = delete;
    InputReads& operator=(const InputReads&) = delete;
    ~InputReads() { End(); }

    void End() noexcept
    {
        const size_t n = begun_;
        begun_ = 0;
        for (size_t i = 0; i < n; ++i)
            inputs_[i]->EndRead();
    }

private:
    const std::vector<FilterPtr>& inputs_;
    size_t begun_ = 0;
};

} // namespace VQ::IP
