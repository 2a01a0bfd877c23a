// Model files as they come from disk: the weight file and the stored
// description both go through de-scrambling and the capped inflate. The
// input's first byte splits it into the two.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "skin/faces/Models.h"

using namespace VQ::Skin::Models;

namespace {

// One in-memory file for the whole run, named through /proc.
int File()
{
    static int fd = memfd_create("model", 0);
    return fd;
}

void Check(const ModelBytes& m)
{
    if (!m.bytes.empty() && m.bytes.back() != 0)
        std::abort();  // every inflated buffer ends with a NUL
    if (m.Size() > kMaxInflatedSize)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t split = std::min<size_t>(size - 1, data[0] * (size - 1) / 255);
    const uint8_t* weights = data + 1;
    const uint8_t* stored = data + 1 + split;
    const size_t storedSize = size - 1 - split;

    ModelBytes direct;
    if (RestoreModelBytes(data + 1, size - 1, direct))
        Check(direct);

    const int fd = File();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, weights, split, 0) != ssize_t(split))
        return 0;
    ModelBytes d, w;
    try {
        LoadModelData(d, w, "/proc/self/fd/" + std::to_string(fd), stored, storedSize);
        Check(d);
        Check(w);
    } catch (const std::runtime_error&) {
        if (w.Size() != 0)
            std::abort();  // a failed load hands out no weights
    }
    return 0;
}
