// What the benchmarks of OK share: a 24-megapixel portrait JPEG in a
// temporary folder, the digest of a written file, and the batch alone over
// the one image.
#pragma once
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "BenchSupport.h"
#include "app/core/SkinPluginApp.h"
#include "skin/SkinParameters.h"

namespace VQ::Bench {

inline uint32_t Digest(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    uint32_t h = 2166136261u;
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it)
        h = (h ^ uint8_t(*it)) * 16777619u;
    return h;
}

// A 24-megapixel JPEG of the sample portrait (stretched to 6000 x 4000, with
// a little sensor noise), so that the automatic set-up finds skin and a face;
// or a copy of the file VELURA_BENCH_PHOTO names (bench/gmic_compare.sh hands
// over the file it times G'MIC on).
struct PortraitJpeg {
    std::string folder, original, path;
    PortraitJpeg()
    {
        char pattern[] = "/tmp/velura-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        if (const char* given = std::getenv("VELURA_BENCH_PHOTO"); given && *given) {
            const std::string extension = std::filesystem::path(given).extension().string();
            original = folder + "/original" + extension;
            path = folder + "/photo" + extension;
            std::filesystem::copy_file(given, original);
            return;
        }
        original = folder + "/original.jpg";
        path = folder + "/photo.jpg";
        const int w = VQ::Bench::kW, h = VQ::Bench::kH;
        cv::Mat img = cv::imread(std::string(VELURA_BENCH_DATA_DIR) + "/portrait-512.png", cv::IMREAD_COLOR);
        cv::Mat scaled(h, w, CV_8UC3, cv::Scalar(120, 140, 190));
        if (!img.empty())
            cv::resize(img, scaled, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
        uint32_t s = 5;
        for (int y = 0; y < h; ++y) {
            uint8_t* p = scaled.ptr(y);
            for (int i = 0; i < w * 3; ++i) {
                s = s * 1664525u + 1013904223u;
                p[i] = uint8_t(std::clamp(int(p[i]) + int(s >> 29) - 4, 0, 255));
            }
        }
        cv::imwrite(original, scaled, {cv::IMWRITE_JPEG_QUALITY, 92});
    }
    ~PortraitJpeg()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // The photograph as it was before OK wrote over it.
    void Restore() const
    {
        std::filesystem::copy_file(original, path, std::filesystem::copy_options::overwrite_existing);
    }
};

// OK: the batch over the one image, with the default settings (automatic
// set-up and mask on), on the CPU.
inline void RunOk(const PortraitJpeg& photo)
{
    VQ::Host::App::SkinPluginApp plugin;
    plugin.AddImage(photo.path);
    plugin.ResizeParameterSets();
    plugin.CurrentParameters()->SetBool(false, VQ::Skin::kUseGPU);
    plugin.RunBatch();
    if (plugin.finishCode.load() != 1)
        throw std::runtime_error("the batch failed: " + plugin.TakeMessages());
}

} // namespace VQ::Bench
