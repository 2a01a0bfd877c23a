// A kernel source stored as a table of zlib chunks (made by the build from
// our OpenCL C sources; see gpgpu/tools/kernel_chunks.cpp). Assembling drops
// the plain chunks of "#ifdef" branches that the program's definitions rule
// out; the directive lines themselves stay for the compiler.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace VQ::GPGPU {

// One entry of a chunk table; a table ends with an entry whose stream is
// null. An entry of size 0 is skipped. Each chunk inflates to a text with its
// terminating zero.
struct SourceChunk {
    const void* stream;
    uint64_t size;
};

class SourceChunks {
public:
    SourceChunks() = default;
    explicit SourceChunks(const SourceChunk* table) : chunks(table) {}

    // The assembled source, or null without a chunk table. Assembled once;
    // later changes of the definitions do not alter it.
    const char* Text();

    class Iterator {
    public:
        Iterator(const SourceChunks* owner, const SourceChunk* entry) : owner_(owner), entry_(entry) {}
        // The current chunk's text; empty for a dropped plain chunk.
        const std::string& operator*();
        Iterator& operator++();
        friend bool operator!=(const Iterator& a, const Iterator& b) { return a.Stream() != b.Stream(); }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.Stream() == b.Stream(); }

    private:
        const void* Stream() const { return entry_ ? entry_->stream : nullptr; }
        void Load();
        const SourceChunks* owner_;
        const SourceChunk* entry_;
        std::string current_;
        std::deque<int32_t> conditions_;
        bool loaded_ = false;
    };
    Iterator begin() const { return Iterator(this, chunks); }
    Iterator end() const;

    const SourceChunk* chunks = nullptr;
    // Names the program defines as true or false.
    std::map<std::string, bool> definitions;
    // Whether "#ifdef" branches are evaluated.
    bool filterDirectives = false;

private:
    std::unique_ptr<char[]> text_;
};

} // namespace VQ::GPGPU
