// Model files: read whole, de-scrambled, inflated with a size cap; and the
// factory that keeps one model per family.
#include "skin/faces/Models.h"

#include <dlfcn.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace VQ::Skin::Models {

namespace {

const char* const kWeightsError = "Failed to load model weights";
const char* const kParametersError = "Failed to load model parameters";

class FileModel : public Faces::Model {
public:
    explicit FileModel(std::string path) : path_(std::move(path)) {}
    void InputSize(int& width, int& height) const override { width = height = 512; }
    void OutputSize(int& width, int& height) const override { width = height = 512; }

private:
    std::string path_;
};

bool ReadableFile(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    return !ec && size > 0 && in.good();
}

} // namespace

void Descramble(uint8_t*, size_t) {}

bool Inflate(const uint8_t* data, size_t size, ModelBytes& out, size_t limit)
{
    out.bytes.clear();
    if (!data || size == 0)
        return false;
    size_t capacity = size <= (size_t(1) << 20) ? size * 5 : size / 10 * 12 + size % 10 * 12 / 10;
    capacity = std::min(std::max<size_t>(capacity, 1), limit);
    for (;;) {
        out.bytes.resize(capacity + 1);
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
    const std::filesystem::path normal = n.lexically_normal();
    for (const auto& part : normal)
        if (part == "..")
            return std::string();
    std::string base = folder;
    if (!base.empty() && base.back() != '/')
        base += '/';
    return base + normal.string();
}

Factory::Factory(std::string folder) : folder_(std::move(folder)) {}

std::shared_ptr<Faces::DetectionModel> Factory::CreateDetectionModel(int kind)
{
    if (detection_ && detectionKind_ == kind)
        return detection_;
    std::shared_ptr<Faces::DetectionModel> made;
    if (kind == 1)
        throw std::runtime_error(kWeightsError);
    if (kind == 2) {
        // The weight file must at least load; the network itself cannot be built here.
        ModelBytes description, weights;
        LoadModelData(description, weights, PathInFolder(ResolveModelFolder(folder_), "modelB"), nullptr, 0);
        throw std::runtime_error(kParametersError);
    }
    made = Faces::CreateDetectionModelDlib();
    detection_ = made;
    detectionKind_ = kind;
    return detection_;
}

std::shared_ptr<Faces::LandmarksModel> Factory::CreateLandmarksModel()
{
    if (landmarks_)
        return landmarks_;
    const std::string packed = PathInFolder(ResolveModelFolder(folder_), "modelC");
    std::error_code ec;
    if (!packed.empty() && std::filesystem::exists(packed, ec)) {
        ModelBytes description, weights;
        LoadModelData(description, weights, packed, nullptr, 0);
        landmarks_ = Faces::CreateLandmarksModelDlib(weights.Data(), weights.Size());
    } else
        landmarks_ = Faces::CreateLandmarksModelDlib(landmarksFallback);
    return landmarks_;
}

std::shared_ptr<Faces::Model> Factory::CreateModel(const std::string& path)
{
    if (model_ && modelPath_ == path)
        return model_;
    std::string full = path;
    if (path.empty() || path[0] != '/') {
        full = PathInFolder(ResolveModelFolder(folder_), path);
        if (full.empty())
            throw std::runtime_error(kParametersError);
    }
    auto made = Faces::CreateModel(full);
    model_ = std::move(made);
    modelPath_ = path;
    return model_;
}

} // namespace VQ::Skin::Models

namespace Faces {

std::unique_ptr<Model> CreateModel(const std::string& path)
{
    if (!VQ::Skin::Models::ReadableFile(path + ".param"))
        throw std::runtime_error(VQ::Skin::Models::kParametersError);
    if (!VQ::Skin::Models::ReadableFile(path + ".bin"))
        throw std::runtime_error(VQ::Skin::Models::kWeightsError);
    return std::make_unique<VQ::Skin::Models::FileModel>(path);
}

} // namespace Faces
