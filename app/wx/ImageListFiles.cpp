// The host's and the layer's image-file operations over positions in the
// image list: reading (with the working depth and scale the host asks for),
// reading the next image of a batch ahead, and writing the current image.
#include <wx/log.h>

#include "app/wx/ImageFileParts.h"

namespace VQ::Host::App {

using namespace ImageFiles;

namespace {
// The toolkit's log is lowered to errors while a file is read or written.
struct LogLevelGuard {
    wxLogLevel previous = wxLog::GetLogLevel();
    LogLevelGuard() { wxLog::SetLogLevel(wxLOG_Error); }
    ~LogLevelGuard() { wxLog::SetLogLevel(previous); }
};

bool ReadListImage(Layer& layer, int64_t image, bool loadPixels, bool batch)
{
    Host* h = layer.host();
    if (!h)
        return false;
    const std::string path = h->ImagePath(image);
    if (path.empty())
        return false;
    void* profile = nullptr;
    std::string why;
    ImageReadSettings settings = ReadSettingsOf(h);
    settings.reuseMemory = batch;
    settings.batch = batch;
    const bool read = ReadImagePath(layer, path, loadPixels, settings, &profile, &why);
    // What the read put back of an interrupted save is told, read or not,
    // as information.
    if (const std::string restored = TakeRestoreNotices(); !restored.empty())
        h->AddNotice(restored);
    if (!read) {
        h->AddMessage("Unable to read " + path + ": " + why);
        return false;
    }
    if (loadPixels)
        h->SetColorProfile(profile);
    return true;
}

void FinishLoad(Layer& layer, Host& host, float requestedScale);

bool LoadListImage(Layer& layer, int64_t image, float requestedScale, bool loadPixels, bool batch)
{
    LogLevelGuard log;
    Host* h = layer.host();
    if (!h)
        return false;
    const bool ok = ReadListImage(layer, image, loadPixels, batch);
    const VQ::IP::Rect& rect = layer.rect;
    h->SetImageBounds({0, 0, rect.x1 - rect.x0, rect.y1 - rect.y0}, image);
    if (!ok || !loadPixels)
        return ok;
    FinishLoad(layer, *h, requestedScale);
    return true;
}

// The working depth and scale of a load, from the layer as read.
void ScaleRead(const Layer& read, Layer& layer, float requestedScale)
{
    const VQ::IP::Rect target{0, 0, static_cast<int32_t>(float(read.rect.x1 - read.rect.x0) * requestedScale),
                              static_cast<int32_t>(float(read.rect.y1 - read.rect.y0) * requestedScale)};
    const VQ::IP::Rect tb{static_cast<int32_t>(float(read.bounds.x0) * requestedScale),
                          static_cast<int32_t>(float(read.bounds.y0) * requestedScale),
                          static_cast<int32_t>(float(read.bounds.x1) * requestedScale),
                          static_cast<int32_t>(float(read.bounds.y1) * requestedScale)};
    layer.ToScaledWxImage(read, target, tb);
    layer.scale = requestedScale;
    layer.alpha = read.alpha;
}

// The bounds of a loaded layer, from the image's rectangle.
void SetLoadedBounds(Layer& layer, Host& host)
{
    const VQ::IP::Rect b = host.GetImageBounds();
    const float scale = layer.scale;
    layer.bounds = {static_cast<int32_t>(float(b.x0) * scale), static_cast<int32_t>(float(b.y0) * scale),
                    static_cast<int32_t>(float(b.x1) * scale), static_cast<int32_t>(float(b.y1) * scale)};
}

// What a load does after a read with pixels: the working depth and scale,
// and the bounds from the image's rectangle.
void FinishLoad(Layer& layer, Host& host, float requestedScale)
{
    const bool keep = requestedScale == layer.scale && (layer.bits == 8 || FullLoadKeepsDepth(host));
    if (!keep) {
        Layer temp(&host);
        temp.Swap(layer);
        ScaleRead(temp, layer, requestedScale);
    }
    SetLoadedBounds(layer, host);
}

} // namespace

bool Layer::ReadImageFile(int64_t image, bool loadPixels) { return ReadListImage(*this, image, loadPixels, false); }

bool Layer::LoadImage(int64_t image, float requestedScale, bool loadPixels)
{
    return LoadListImage(*this, image, requestedScale, loadPixels, false);
}

bool LoadImageReusingMemory(Layer& layer, int64_t image) { return LoadListImage(layer, image, 1.0f, true, true); }

bool FullLoadKeepsDepth(const Host& host) { return !host.preview8Bit.load() && host.SupportsHighBitDepth(); }

void ScaleLoadedImage(const Layer& read, Layer& layer, float scale)
{
    Host* h = layer.host();
    if (!h)
        return;
    ScaleRead(read, layer, scale);
    SetLoadedBounds(layer, *h);
}

ImageReadAhead::ImageReadAhead(Host& host) : host_(host), layer_(&host) {}

ImageReadAhead::~ImageReadAhead() { Forget(); }

void ImageReadAhead::Start(const std::string& path)
{
    Forget();
    path_ = path;
    settings_ = ReadSettingsOf(&host_);
    settings_.reuseMemory = true;
    settings_.batch = true;
    thread_.Start(&ImageReadAhead::Run, this);
    if (!thread_.Running())
        path_.clear();
}

void ImageReadAhead::Run(void* self)
{
    ImageReadAhead& r = *static_cast<ImageReadAhead*>(self);
    try {
        std::string why;
        r.ok_ = ReadImagePath(r.layer_, r.path_, true, r.settings_, &r.profile_, &why);
        r.restored_ = TakeRestoreNotices();
    } catch (...) {
        r.restored_ = TakeRestoreNotices();
        // Out of memory, most likely: the image is read again when its turn
        // comes, after this memory has been given back.
        r.ok_ = false;
    }
}

void ImageReadAhead::Forget()
{
    thread_.Join();
    if (!restored_.empty())
        host_.AddNotice(restored_);
    restored_.clear();
    if (profile_)
        cmsCloseProfile(static_cast<cmsHPROFILE>(profile_));
    profile_ = nullptr;
    ok_ = false;
    path_.clear();
}

void ImageReadAhead::Release()
{
    Forget();
    layer_.Reset();
}

bool ImageReadAhead::Take(Layer& layer, const std::string& path)
{
    if (path_.empty() || path_ != path) {
        Forget();
        return false;
    }
    thread_.Join();
    if (!ok_) {
        Release();
        return false;
    }
    LogLevelGuard log;
    layer.Swap(layer_);
    host_.SetColorProfile(profile_);
    profile_ = nullptr;
    host_.SetImageBounds({0, 0, layer.rect.x1 - layer.rect.x0, layer.rect.y1 - layer.rect.y0}, Layer::kCurrentImage);
    FinishLoad(layer, host_, 1.0f);
    Forget();
    return true;
}

bool Host::ReadImageSize(int64_t image)
{
    LogLevelGuard log;
    Layer header(this);
    if (!header.ReadImageFile(image, false))
        return false;
    SetImageBounds({0, 0, header.rect.x1 - header.rect.x0, header.rect.y1 - header.rect.y0}, image);
    return true;
}

bool WriteScratchImageTo(Host& host, Layer& output, const std::string& path)
{
    std::string why;
    if (path.empty() || !WriteImpl(output, output.data, path, &host.cancelled, &why)) {
        if (!host.cancelled.load())
            host.AddMessage("Unable to save " + path + (why.empty() ? std::string() : ": " + why));
        return false;
    }
    host.imagesSaved.fetch_add(1);
    return true;
}

bool Host::WriteScratchImage(Layer& output)
{
    LogLevelGuard log;
    return WriteScratchImageTo(*this, output, ImagePath(Layer::kCurrentImage));
}

bool Host::WriteCurrentImage(const Layer& output)
{
    LogLevelGuard log;
    const std::string path = ImagePath(Layer::kCurrentImage);
    std::string why;
    if (path.empty() || !WriteImagePath(output, path, &why)) {
        ShowMessage("Unable to save " + path + (why.empty() ? std::string() : ": " + why), "Error", 0x2001);
        return false;
    }
    return true;
}

} // namespace VQ::Host::App
