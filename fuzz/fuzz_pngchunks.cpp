// The PNG chunk walk on arbitrary bytes, as the save-back checks read the
// file opened, the chunks a re-encoded file takes over from it (its eXIf
// from the encoded file's Exif text among them), and the encoded file given
// an opaque alpha channel: the input is cut in two, a source and an encoded
// file.
#include <cstdint>
#include <cstring>

#include "app/wx/ImagePngChunks.h"

namespace Png = VQ::Host::App::PngChunks;

namespace {
Png::ReadAt Reader(const uint8_t* data, size_t size)
{
    return [data, size](uint64_t at, void* out, size_t n) {
        if (at > size || n > size - at)
            return false;
        std::memcpy(out, data + at, n);
        return true;
    };
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t cut = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    const uint8_t* source = data + 2;
    const size_t sourceSize = cut;
    const std::vector<uint8_t> written(data + 2 + cut, data + size);
    const Png::ReadAt read = Reader(source, sourceSize);
    for (bool headOnly : {true, false}) {
        const Png::Walk walk = Png::WalkChunks(read, sourceSize, headOnly);
        for (const Png::Chunk& c : walk.chunks)
            if (c.End() > sourceSize)
                __builtin_trap();
        (void)Png::ImageCount(walk, read);
        (void)Png::GreyWithKey(walk, read);
    }
    std::string why;
    const std::vector<uint8_t> kept = Png::WithSourceChunks(read, sourceSize, written, &why);
    if (!kept.empty()) {
        // What comes out is a PNG whose chunks can all be walked.
        const Png::Walk back = Png::WalkChunks(Reader(kept.data(), kept.size()), kept.size(), false);
        if (!back.complete)
            __builtin_trap();
    } else if (why.empty()) {
        __builtin_trap();
    }
    why.clear();
    const std::vector<uint8_t> withAlpha = Png::WithOpaqueAlpha(written, &why);
    if (!withAlpha.empty()) {
        const Png::Walk back = Png::WalkChunks(Reader(withAlpha.data(), withAlpha.size()), withAlpha.size(), false);
        if (!back.complete || back.imageStart == 0)
            __builtin_trap();
    } else if (why.empty()) {
        __builtin_trap();
    }
    return 0;
}
