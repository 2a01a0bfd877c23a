// The reading of a JPEG's quantisation tables and frame header on arbitrary
// bytes, as the writer reads the file it saves over.
#include <cstdint>

#include "app/wx/ImageJpegEncoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const VQ::Host::App::JpegEncoding e = VQ::Host::App::ReadJpegEncoding(data, size);
    if (e.quality < 0 || e.quality > 100)
        __builtin_trap();
    (void)VQ::Host::App::JpegSaveFlags(e);
    return 0;
}
