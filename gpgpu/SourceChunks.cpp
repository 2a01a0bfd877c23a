// Assembling a kernel source from its chunks under the program's
// definitions.
#include "gpgpu/SourceChunks.h"

#include <cctype>
#include <cstring>

#include "gpgpu/CompressedBlob.h"

namespace VQ::GPGPU {

namespace {

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The name of an "#ifdef" chunk: after the directive and its white space,
// up to the trailing white space (the line end).
std::string IfdefName(const char* text, size_t length)
{
    size_t b = 6;
    while (b < length && std::isspace(static_cast<unsigned char>(text[b])))
        ++b;
    size_t e = length;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1])))
        --e;
    return std::string(text + b, e - b);
}

// Applies a chunk to the condition stack; answers whether the chunk is kept.
bool Apply(const std::map<std::string, bool>& definitions, std::deque<int32_t>& stack, const char* text,
           size_t length)
{
    if (StartsWith(text, "#ifdef")) {
        auto it = definitions.find(IfdefName(text, length));
        stack.push_back(it == definitions.end() ? -1 : (it->second ? 1 : 0));
        return true;
    }
    if (StartsWith(text, "#else")) {
        if (!stack.empty() && stack.back() >= 0)
            stack.back() = 1 - stack.back();
        return true;
    }
    if (StartsWith(text, "#endif")) {
        if (!stack.empty())
            stack.pop_back();
        return true;
    }
    return stack.empty() || stack.back() != 0;
}

// A chunk's text without its terminating zero; empty when it does not
// inflate.
std::string ChunkText(const SourceChunk& chunk)
{
    CompressedBlob blob(chunk.stream, chunk.size);
    const uint8_t* data = blob.Data();
    if (!data)
        return std::string();
    const char* text = reinterpret_cast<const char*>(data);
    return std::string(text, strnlen(text, blob.Length()));
}

} // namespace

const char* SourceChunks::Text()
{
    if (text_)
        return text_.get();
    if (!chunks)
        return nullptr;
    std::string out;
    std::deque<int32_t> stack;
    for (const SourceChunk* c = chunks; c->stream; ++c) {
        if (c->size == 0)
            continue;
        const std::string t = ChunkText(*c);
        if (!filterDirectives || Apply(definitions, stack, t.c_str(), t.size()))
            out += t;
    }
    text_.reset(new char[out.size() + 1]);
    std::memcpy(text_.get(), out.c_str(), out.size() + 1);
    return text_.get();
}

SourceChunks::Iterator SourceChunks::end() const
{
    const SourceChunk* e = chunks;
    if (e)
        while (e->stream)
            ++e;
    return Iterator(this, e);
}

void SourceChunks::Iterator::Load()
{
    if (loaded_)
        return;
    loaded_ = true;
    current_.clear();
    if (!entry_ || !entry_->stream)
        return;
    if (entry_->size != 0)
        current_ = ChunkText(*entry_);
    if (owner_->filterDirectives && !current_.empty() &&
        !Apply(owner_->definitions, conditions_, current_.c_str(), current_.size()))
        current_.clear();
}

const std::string& SourceChunks::Iterator::operator*()
{
    Load();
    return current_;
}

SourceChunks::Iterator& SourceChunks::Iterator::operator++()
{
    if (entry_) {
        Load();
        if (entry_->stream)
            ++entry_;
        loaded_ = false;
    }
    return *this;
}

} // namespace VQ::GPGPU
