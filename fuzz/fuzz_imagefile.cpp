// Image-file reading on arbitrary bytes: the header alone, then the pixels,
// as the application reads the files of its image list, and the check of
// what saving over the file could keep (pages, layers, colour model), which
// runs on every file opened.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <wx/defs.h>

#include <lcms2.h>

#include "app/wx/ImageFile.h"
#include "app/wx/ImageFileParts.h"
#include "app/wx/ImageSaveBack.h"

namespace {
std::string Scratch()
{
    static const std::string path = "/tmp/velura-fuzz-image-" + std::to_string(::getpid());
    return path;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte chooses the name's extension, which decides the format
    // when the content does not (camera raw names: a file the program views
    // only, or does not open).
    static const char* extensions[] = {".png", ".jpg", ".tif", ".gif", ".bmp", ".psd", ".pcx", ".tga",
                                       ".dng", ".nef", ".cr2", ".arw", ".orf", ".rw2", ".raf", ".pef"};
    const std::string path = Scratch() + (size ? extensions[data[0] % 16] : ".png");
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 1)
            std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    using namespace VQ::Host::App;
    // A new file at the path, as a list's open takes it: walked anew.
    ImageFiles::ForgetWalks(path);
    ImageReadSettings settings;
    settings.hostAlpha = true;
    settings.preview8Bit = size && (data[0] & 8);
    Layer header(nullptr);
    std::string why;
    if (ReadImagePath(header, path, false, settings, nullptr, &why)) {
        // Leave out images whose pixels alone would exceed the fuzzer's memory.
        const int64_t pixels = int64_t(header.rect.x1) * header.rect.y1;
        if (pixels <= (int64_t(1) << 22)) {
            // Every other input is read into memory kept from the inputs
            // before, as the batch keeps its layers from image to image.
            static Layer kept(nullptr);
            Layer fresh(nullptr);
            settings.reuseMemory = size && (data[0] & 16);
            Layer& layer = settings.reuseMemory ? kept : fresh;
            void* profile = nullptr;
            if (ReadImagePath(layer, path, true, settings, &profile, &why) && profile)
                cmsCloseProfile(profile);
        }
    }
    (void)SaveBackRefusal(path);
    std::remove(path.c_str());
    return 0;
}
