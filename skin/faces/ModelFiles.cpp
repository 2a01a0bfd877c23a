// Model files: read whole, de-scrambled, inflated with a size cap and ended
// with a NUL; and where the model folder is.
#include <dlfcn.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "skin/faces/Models.h"

namespace VQ::Skin::Models {

namespace {

// LoadModelData reads a weight file, passes its bytes through Descramble and hands them to
// Inflate, which guesses an output size and grows it until the stream fits or the limit is met. A
// stored description takes the same route through RestoreModelBytes. ResolveModelFolder and
// PathInFolder build the path to load and report failure as an empty string, while LoadModelData
// throws. No state is kept between calls.
const char* const kWeightsError = "Failed to load model weights";
const char* const kParametersError = "Failed to load model parameters";

} // namespace

void Descramble(uint8_t*, size_t) {}

bool Inflate(const uint8_t* data, size_t size, ModelBytes& out, size_t limit)
{
    out.bytes.clear();
    if (!data || size == 0)
        return false;
    // The first guess is five times the input up to 1 MiB and 1.2 times above it. Dividing before
    // multiplying keeps a huge size from overflowing: 2,000,005 bytes give 200,000 * 12 + 5 * 12 /
    // 10 = 2,400,006.
    size_t capacity = size <= (size_t(1) << 20) ? size * 5 : size / 10 * 12 + size % 10 * 12 / 10;
    capacity = std::min(std::max<size_t>(capacity, 1), limit);
    for (;;) {
        out.bytes.resize(capacity + 1);
        // uncompress2 overwrites both lengths, so each round sets them anew. The byte past
        // capacity is not offered to it, being kept for the NUL.
        uLongf length = static_cast<uLongf>(capacity);
        uLong consumed = static_cast<uLong>(size);
        const int rc = uncompress2(out.bytes.data(), &length, data, &consumed);
        if (rc == Z_OK) {
            out.bytes.resize(static_cast<size_t>(length) + 1);
            out.bytes.back() = 0;
            out.bytes.shrink_to_fit();
            return true;
        }
        if (rc != Z_BUF_ERROR || capacity >= limit) {
            out.bytes.clear();
            out.bytes.shrink_to_fit();
            return false;
        }
        // Growth ends exactly at limit: with a limit of 100, a capacity of 40 goes to 80, then to
        // 100.
        capacity = capacity > limit / 2 ? limit : capacity * 2;
    }
}

bool RestoreModelBytes(const uint8_t* stored, size_t size, ModelBytes& out, size_t limit)
{
    std::vector<uint8_t> copy(stored, stored + size);
    Descramble(copy.data(), copy.size());
    return Inflate(copy.data(), copy.size(), out, limit);
}

void LoadModelData(ModelBytes& description, ModelBytes& weights, const std::string& weightPath,
                   const uint8_t* storedDescription, size_t storedLength)
{
    description.bytes.clear();
    weights.bytes.clear();
    std::error_code ec;
    const auto size = std::filesystem::file_size(weightPath, ec);
    if (ec || size == 0 || size > kMaxInflatedSize)
        throw std::runtime_error(kWeightsError);
    std::vector<uint8_t> raw(static_cast<size_t>(size));
    {
        std::ifstream in(weightPath, std::ios::binary);
        if (!in || !in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size())))
            throw std::runtime_error(kWeightsError);
    }
    Descramble(raw.data(), raw.size());
    if (!Inflate(raw.data(), raw.size(), weights))
        throw std::runtime_error(kWeightsError);
    if (storedLength == 0)
        return;
    if (!RestoreModelBytes(storedDescription, storedLength, description)) {
        // The weights were already inflated; dropping them keeps a failed load from leaving
        // weights without their description.
        weights.bytes.clear();
        throw std::runtime_error(kParametersError);
    }
}

std::string ResolveModelFolder(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ResolveModelFolder), &info) == 0 || !info.dli_fname)
        return std::string();
    std::string module = info.dli_fname;
    if (module.empty() || module[0] != '/') {
        // The program itself is named as it was started; the kernel knows its full name.
        std::error_code ec;
        module = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        if (ec || module.empty())
            return std::string();
    }
    std::string rest = path;
    // Each round drops one "../" and the last name of module, leaving a name at the end for the
    // cut below. With module "/opt/app/bin/prog" and path "../data/", module becomes
    // "/opt/app/bin", then "/opt/app/", and the result is "/opt/app/data/".
    while (rest.rfind("../", 0) == 0) {
        rest.erase(0, 3);
        const size_t cut = module.find_last_of('/');
        // The root is as high as a path climbs.
        module.erase(cut == 0 || cut == std::string::npos ? 1 : cut);
    }
    const size_t last = module.find_last_of('/');
    module.erase(last == std::string::npos ? 0 : last + 1);
    return module + rest;
}

std::string PathInFolder(const std::string& folder, const std::string& name)
{
    const std::filesystem::path n(name);
    if (folder.empty() || name.empty() || n.is_absolute())
        return std::string();
    // Normalizing first folds inner steps, so "a/../b" passes as "b", while "a/../../b" becomes
    // "../b" and is refused. This works on the text alone, without looking at the disk.
    const std::filesystem::path normal = n.lexically_normal();
    for (const auto& part : normal)
        if (part == "..")
            return std::string();
    std::string base = folder;
    if (!base.empty() && base.back() != '/')
        base += '/';
    return base + normal.string();
}

} // namespace VQ::Skin::Models
