// One zlib stream stored in the program (a kernel source chunk, a compiled
// module), inflated on first use and kept.
#pragma once
#include <cstdint>

namespace VQ::GPGPU {

class CompressedBlob {
public:
    CompressedBlob() = default;
    CompressedBlob(const void* compressed, uint64_t size) : compressed_(compressed), compressedSize_(size) {}
    ~CompressedBlob();
    CompressedBlob(const CompressedBlob&) = delete;
    CompressedBlob& operator=(const CompressedBlob&) = delete;

    // Takes over the compressed reference of other (nothing inflated).
    void CopyRef(const CompressedBlob& other);
    // Forgets everything, freeing what was inflated.
    void Clear();
    // The inflated bytes, inflating on first use; null (and length 0) when
    // the stream is empty or does not inflate. A failed stream is not tried
    // again.
    const uint8_t* Data();
    uint64_t Length();
    void Inflate();
    bool Failed() const { return failed_; }

private:
    const void* compressed_ = nullptr;
    uint64_t compressedSize_ = 0;
    uint8_t* data_ = nullptr;
    uint64_t length_ = 0;
    bool failed_ = false;
};

} // namespace VQ::GPGPU
