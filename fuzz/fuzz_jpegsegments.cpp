// The walk over a JPEG's segments and scans, the check of what of its
// structure can be kept, and the carrying of that structure into a file,
// on arbitrary bytes: the writer does this with the file it saves over.
// The input serves as the file read and as the encoder's file; whatever is
// carried must be a JPEG the walk reads again.
#include <cstdint>
#include <string>
#include <vector>

#include "app/wx/ImageJpegSegments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace VQ::Host::App;
    const JpegLayout layout = ReadJpegLayout(data, size);
    if (layout.ok && (layout.end < 4 || layout.end > size))
        __builtin_trap();
    for (const JpegSegment& s : layout.header)
        if (s.size < 4 || s.offset + s.size > size)
            __builtin_trap();
    (void)JpegStructureRefusal(data, size);
    const std::vector<uint8_t> written(data, data + size);
    std::vector<uint8_t> out;
    std::string why;
    if (CarryJpegStructure(data, size, written, &out, &why) && !ReadJpegLayout(out.data(), out.size()).ok)
        __builtin_trap();
    // The input's first half as the file read, the rest as the encoder's.
    const std::vector<uint8_t> second(data + size / 2, data + size);
    if (CarryJpegStructure(data, size / 2, second, &out, &why) && !ReadJpegLayout(out.data(), out.size()).ok)
        __builtin_trap();
    return 0;
}
