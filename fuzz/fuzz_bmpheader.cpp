// A newer BMP header shown to the decoder as a 40-byte one, and put back
// into an encoded file, on arbitrary bytes: the input is cut in two, the
// source's first bytes and an encoded file.
#include <cstdint>
#include <vector>

#include "app/wx/ImageBmpHeader.h"

namespace Bmp = VQ::Host::App::BmpHeader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 10)
        return 0;
    // The source's size as the file system would give it, then its head.
    uint64_t fileSize = 0;
    for (int i = 0; i < 8; ++i)
        fileSize = fileSize << 8 | data[i];
    const size_t cut = std::min<size_t>(size - 10, size_t(data[8]) << 8 | data[9]);
    const uint8_t* head = data + 10;
    const size_t n = std::min(cut, Bmp::kHeadBytes);
    Bmp::Translation t;
    if (!Bmp::Translate(head, n, fileSize, &t))
        return 0;
    if (t.skip > fileSize || t.front.size() > t.skip || t.header.size() != t.skip ||
        (t.profileSize && t.profileAt + t.profileSize > fileSize))
        __builtin_trap();
    const std::vector<uint8_t> written(data + 10 + cut, data + size);
    const std::vector<uint8_t> profile(size_t(t.profileSize), 0x55);
    std::string why;
    const std::vector<uint8_t> kept = Bmp::WithSourceHeader(written, t, profile, &why);
    if (kept.empty() && why.empty())
        __builtin_trap();
    return 0;
}
