// The models factory: makes the face models once and hands out shared
// references, and the reading of model files (de-scramble, then inflate a
// zlib stream) from a folder beside the program.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "skin/faces/Faces.h"

namespace VQ::IP {

// What the image-processing layer asks of a model source.
class ModelLoader {
public:
    virtual ~ModelLoader() = default;
    virtual std::shared_ptr<Faces::DetectionModel> CreateDetectionModel(int kind) = 0;
    virtual std::shared_ptr<Faces::DetectionModel> CreateDetectionModelInverted(bool flag) = 0;
    virtual std::shared_ptr<Faces::Model> CreateModel(const std::string& path) = 0;
    virtual std::shared_ptr<Faces::LandmarksModel> CreateLandmarksModel() = 0;
};

} // namespace VQ::IP

namespace VQ::Skin::Models {

// Inflated data followed by one NUL, so that a description can be read as text.
struct ModelBytes {
    std::vector<uint8_t> bytes;
    const uint8_t* Data() const { return bytes.data(); }
    size_t Size() const { return bytes.empty() ? 0 : bytes.size() - 1; }
    const char* Text() const { return reinterpret_cast<const char*>(bytes.data()); }
};

// No model inflates beyond this; a larger stream is refused, not allocated.
inline constexpr size_t kMaxInflatedSize = size_t(512) << 20;

// Restores stored bytes in place. Our model files are stored unscrambled;
// this is the one place a scrambling step would be undone.
void Descramble(uint8_t* data, size_t size);

// Inflates a zlib stream into out (data then a NUL). False when the stream is
// damaged or would inflate beyond limit.
bool Inflate(const uint8_t* data, size_t size, ModelBytes& out, size_t limit = kMaxInflatedSize);

// De-scrambles a copy of stored and inflates it.
bool RestoreModelBytes(const uint8_t* stored, size_t size, ModelBytes& out, size_t limit = kMaxInflatedSize);

// Reads, de-scrambles and inflates the weight file, then the stored
// description (none when storedLength is 0: description stays empty).
// Throws std::runtime_error "Failed to load model weights" or "Failed to load
// model parameters".
void LoadModelData(ModelBytes& description, ModelBytes& weights, const std::string& weightPath,
                   const uint8_t* storedDescription, size_t storedLength);

// An absolute folder ("/...") unchanged; a relative one from the folder of the
// file that holds this code, each leading "../" one folder up (never above
// the root). Empty when that file cannot be found.
std::string ResolveModelFolder(const std::string& path);

// name inside folder; empty when name is absolute or climbs out of folder.
std::string PathInFolder(const std::string& folder, const std::string& name);

// One factory serves the whole process, so several hosts' automatic set-ups
// may ask it at once: every request holds its lock, and a model is made once
// per family and handed out shared (the models let their runs take turns).
class Factory : public VQ::IP::ModelLoader {
public:
    // folder as the context cache gives it, e.g. "data/".
    explicit Factory(std::string folder);

    // Kinds 0 and any other than 1 and 2: the HOG detector. 1 ("model?") can
    // never be a file name on every platform and always fails; 2 (the
    // detection-output network "modelB") needs a network back end this build
    // does not have.
    std::shared_ptr<Faces::DetectionModel> CreateDetectionModel(int kind) override;
    std::shared_ptr<Faces::DetectionModel> CreateDetectionModelInverted(bool flag) override
    {
        return CreateDetectionModel(flag ? 0 : 1);
    }
    // A path without a separator, or relative, is taken inside the model folder.
    std::shared_ptr<Faces::Model> CreateModel(const std::string& path) override;
    // "modelC" of the model folder when present, else the shape predictor of
    // landmarksFallback.
    std::shared_ptr<Faces::LandmarksModel> CreateLandmarksModel() override;

    std::string landmarksFallback = Faces::DefaultLandmarksFile();

private:
    std::mutex mutex_;  // guards everything below
    std::string folder_;
    std::shared_ptr<Faces::DetectionModel> detection_;
    int detectionKind_ = 0;
    std::shared_ptr<Faces::LandmarksModel> landmarks_;
    std::shared_ptr<Faces::Model> model_;
    std::string modelPath_;
};

} // namespace VQ::Skin::Models
