// Reading and writing image files through FreeImage, with colour management
// by Little CMS. Paths are UTF-8 (FreeImage's narrow functions).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "host/PixelBudget.h"
#include "host/Utilities.h"

namespace VQ::Host::App {

// What the reader takes from its host; a null host gives these defaults.
struct ImageReadSettings {
    bool preview8Bit = false;
    bool highBitDepth = true;
    bool hostAlpha = false;
    bool perceptual = true;
    // Decode into the layer's own pixel memory when it holds enough, so that
    // a batch keeps one buffer for all its images instead of having fresh
    // pages faulted in and zeroed for each.
    bool reuseMemory = false;
    // A read of the batch, which renders and saves what it reads: the file
    // OK may replace stays the one the user last saw (a read of another
    // kind), so that a photograph another program replaced meanwhile is
    // refused instead of retouched with settings made for the one before.
    bool batch = false;
};

ImageReadSettings ReadSettingsOf(const Host* host);

// The largest image the reader decodes, in pixels (the plug-in keeps the
// same budget).
using VQ::kMaxImagePixels;

// Reads path into layer. On success *profile receives the Little CMS profile
// that describes the layer's colours (null when the file has no usable RGB
// profile), owned by the caller. On failure the layer is untouched and
// *error says why.
bool ReadImagePath(Layer& layer, const std::string& path, bool loadPixels, const ImageReadSettings& settings,
                   void** profile, std::string* error);

// Gives layer the geometry Allocate(r, bits) gives it while keeping its own
// pixel memory; answers false, with the layer untouched, when that memory
// cannot hold the rectangle (a view, or too small a buffer).
bool ReuseMemoryFor(Layer& layer, const VQ::IP::Rect& r, int bits);

// Layer::LoadImage at full resolution with pixels, as the batch reads:
// decoding into the layer's own memory when it holds enough.
bool LoadImageReusingMemory(Layer& layer, int64_t image);

// Averages blocks of factor x factor pixels of source into an 8-bit layer
// (the last blocks of a row or column over the pixels there are); a
// missing alpha counts as opaque.
void ReduceByBlocks(const Layer& source, int factor, Layer& out);

// Whether a load at full resolution keeps the pixels as decoded, whatever
// their depth (a read of another depth may otherwise be brought to 8 bits).
bool FullLoadKeepsDepth(const Host& host);

// What Layer::LoadImage of the current image at scale gives (scale below
// the read's), made from read, the current image as decoded at full
// resolution, instead of from the file.
void ScaleLoadedImage(const Layer& read, Layer& layer, float scale);

// Reads the next image of a batch on a thread of its own while the worker
// renders the one before. The read itself touches no state of the host;
// Take finishes it on the worker as LoadImageReusingMemory would. The
// layer it reads into keeps its memory for the next read.
class ImageReadAhead {
public:
    explicit ImageReadAhead(Host& host);
    ~ImageReadAhead();
    ImageReadAhead(const ImageReadAhead&) = delete;
    ImageReadAhead& operator=(const ImageReadAhead&) = delete;

    // Starts reading path with the host's settings as they are now.
    void Start(const std::string& path);
    // When the read ahead was of path and succeeded: waits for it, swaps its
    // layer with layer and finishes the load of the current image (colour
    // profile, image bounds, working depth) as LoadImageReusingMemory does.
    // Otherwise answers false with layer untouched; a failed read leaves
    // its messages to the ordinary read that follows.
    bool Take(Layer& layer, const std::string& path);
    // Waits for a read and drops its result; Release also gives back the
    // memory.
    void Forget();
    void Release();

private:
    static void Run(void* self);
    Host& host_;
    Layer layer_;
    VQ::Host::System::ThreadHandle thread_;
    std::string path_;
    ImageReadSettings settings_;
    void* profile_ = nullptr;
    bool ok_ = false;
    // What the read put back of an interrupted save, told when the read is
    // taken or dropped.
    std::string restored_;
};

// Why the file at path is no longer the one first read from it (another
// program replaced or changed it since the user saw it); empty when it is,
// when it was never read, and once it has been saved.
std::string ChangedSinceRead(const std::string& path);

// Writes layer over path in the format of the existing file, through a
// temporary file in the same folder that replaces the original only when it
// was written completely.
bool WriteImagePath(const Layer& layer, const std::string& path, std::string* error);

// As WriteImagePath, free to use the layer's pixel memory while encoding:
// the layer's pixels are undefined afterwards.
bool WriteScratchImagePath(Layer& layer, const std::string& path, std::string* error);

// Host::WriteScratchImage for the file at path, as the batch writes: a
// cancel on the host before the file is replaced leaves it as it was
// (without a message), and failures are only queued on the host. It makes
// no toolkit call and leaves the process-wide log level alone, so it may
// run on a thread of its own while another thread reads.
bool WriteScratchImageTo(Host& host, Layer& output, const std::string& path);

// The built-in sRGB profile, serialised.
std::vector<uint8_t> BuiltInSrgbProfile();

} // namespace VQ::Host::App
