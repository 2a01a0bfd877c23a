// The walks that tell a JPEG, PCX, portable anymap, BMP, TIFF, Targa,
// Photoshop, IFF, GIF or PNG file cut short from a whole one, on arbitrary
// bytes: the first byte chooses the format the walk takes the file for, as
// the format detection would have named it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app/wx/ImageFileParts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const FREE_IMAGE_FORMAT formats[] = {FIF_JPEG, FIF_PCX, FIF_PBM,  FIF_PBMRAW, FIF_PGM,
                                                FIF_PGMRAW, FIF_PPM, FIF_PPMRAW, FIF_BMP, FIF_TIFF,
                                                FIF_TARGA, FIF_PSD, FIF_IFF,    FIF_GIF,    FIF_PNG};
    constexpr size_t kFormats = sizeof formats / sizeof formats[0];
    static const std::string path = "/tmp/velura-fuzz-cutshort-" + std::to_string(::getpid());
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 1)
            std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    const FREE_IMAGE_FORMAT fif = size ? formats[data[0] % kFormats] : FIF_JPEG;
    namespace Files = VQ::Host::App::ImageFiles;
    // The walk remembered for the path (each input is a new file there),
    // and the walk of the descriptor, which runs each time.
    Files::ForgetWalks(path);
    (void)Files::CutShort(path, fif);
    if (fif == FIF_TIFF)
        (void)Files::TiffLayoutOf(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const uint64_t length = size > 1 ? size - 1 : 0;
        (void)Files::CutShort(fd, length, fif);
        if (fif == FIF_PNG)
            (void)Files::PngImageEnd(path, fd, length);
        ::close(fd);
    }
    std::remove(path.c_str());
    return 0;
}
