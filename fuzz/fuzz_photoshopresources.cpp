// The filter of Photoshop's image resources a TIFF saved over keeps, on
// arbitrary bytes (the first says whether the new file keeps the old one's
// samples), and the writing of the resources kept into a TIFF of the rest
// of the bytes, as the writer puts them into the file Exiv2 wrote. What is
// kept must be a sequence of blocks of its own, no longer than the input,
// that keeps all of itself.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/wx/ImagePhotoshopResources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace Resources = VQ::Host::App::PhotoshopResources;
    if (size == 0)
        return 0;
    const bool channelsKept = data[0] & 1;
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;
    std::vector<uint8_t> kept, again;
    if (Resources::KeptBlocks(bytes, n, channelsKept, &kept)) {
        if (kept.size() > n || !Resources::KeptBlocks(kept.data(), kept.size(), channelsKept, &again) || again != kept)
            __builtin_trap();
    } else if (!kept.empty()) {
        __builtin_trap();
    }
    // The bytes as the file Exiv2 wrote, given the blocks kept (or the
    // input itself) as its resources.
    static const std::string path = "/tmp/velura-fuzz-photoshopresources-" + std::to_string(::getpid());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes, 1, n, f);
        std::fclose(f);
        std::string why;
        const std::vector<uint8_t> put = kept.empty() ? std::vector<uint8_t>(bytes, bytes + std::min<size_t>(n, 64)) : kept;
        (void)Resources::PutTiffImageResources(path, put, &why);
        std::vector<uint8_t> read;
        (void)Resources::TiffImageResources(path, &read);
        std::remove(path.c_str());
    }
    return 0;
}
