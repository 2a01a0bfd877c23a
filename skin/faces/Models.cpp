// The factory that keeps one model per family.
#include "skin/faces/Models.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace VQ::Skin::Models {

namespace {

// The factory keeps one slot per family and fills it on request, under a lock held through the
// whole making. The detector is kept by kind and the general model by the path asked for, so a
// different request replaces the slot while earlier holders keep their own reference; the
// landmarks model, once made, stays. A making that throws leaves its slot as it was.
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

// On an error file_size gives the largest value, not 0, so ec has to be checked as well as the
// size. An empty file counts as unreadable.
bool ReadableFile(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    return !ec && size > 0 && in.good();
}

bool Exists(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

} // namespace

Factory::Factory(std::string folder) : folder_(std::move(folder)) {}

std::shared_ptr<Faces::DetectionModel> Factory::CreateDetectionModel(int kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // detectionKind_ starts at 0, so the pointer is tested too; otherwise a first request for kind
    // 0 would return null.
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (landmarks_)
        return landmarks_;
    const std::string packed = PathInFolder(ResolveModelFolder(folder_), "modelC");
    // Only an absent file leads to the fallback: a "modelC" that exists but fails to load throws.
    if (Exists(packed)) {
        ModelBytes description, weights;
        LoadModelData(description, weights, packed, nullptr, 0);
        landmarks_ = Faces::CreateLandmarksModelDlib(weights.Data(), weights.Size());
    } else
        landmarks_ = Faces::CreateLandmarksModelDlib(landmarksFallback);
    return landmarks_;
}

std::shared_ptr<Faces::Model> Factory::CreateModel(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is the path as asked for, not the resolved one, so a relative and an absolute
    // spelling of one model count as different.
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

// path is a stem without extension: "m/x" needs both "m/x.param" and "m/x.bin". When both are
// missing, the parameters error is the one reported.
std::unique_ptr<Model> CreateModel(const std::string& path)
{
    if (!VQ::Skin::Models::ReadableFile(path + ".param"))
        throw std::runtime_error(VQ::Skin::Models::kParametersError);
    if (!VQ::Skin::Models::ReadableFile(path + ".bin"))
        throw std::runtime_error(VQ::Skin::Models::kWeightsError);
    return std::make_unique<VQ::Skin::Models::FileModel>(path);
}

} // namespace Faces
