// The application host's working state: its image list, the current image's
// rectangle, the colour profile of the image last read and the messages
// collected for the user.
// The toolkit's headers, FreeImage's and Little CMS's, in that order.
#include "app/wx/ImageFileParts.h"

#include <algorithm>

#include "app/core/AppHost.h"
#include "app/core/AppParameters.h"
#include "ui/MessageBox.h"

namespace VQ::Host::App {

Host::Host() { FreeImage_Initialise(FALSE); }

Host::~Host()
{
    SetColorProfile(nullptr);
    FreeImage_DeInitialise();
}

bool Host::GetLayerSize(const VQ::IP::Rect& r, int32_t& width, int32_t& height) const
{
    if (HasFixedLayerSize(r, width, height))
        return true;
    width = r.x1 - r.x0;
    height = r.y1 - r.y0;
    return true;
}

void Host::Render(Param::Parameters*, const Layer& input, Layer& output, const Layer&, int)
{
    output.CopyOverlap(input);
}

void Host::RenderRect(Param::Parameters* set, const Layer& input, Layer& output, const Layer& extra, int flag)
{
    if (output.rect.x1 <= output.rect.x0 || output.rect.y1 <= output.rect.y0)
        return;
    PrepareRender(set, output.rect);
    PrepareRegion(set, output.rect);
    Render(set, input, output, extra, flag);
}

// A photograph opened anew is the one its next read shows, whatever was
// read from the path before.
void Host::AddImage(const std::string& path)
{
    ImageFiles::ForgetRead(path);
    ImageFiles::ForgetWalks(path);
    imagePaths.push_back(path);
}

void Host::AddImages(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
        AddImage(path);
}

// The set object the window shows stays the same across switches: with a
// set per image only the values move, the live object going to the new
// image's entry and a copy of it staying behind for the old one. With one
// shared set a switch only moves the current image and forgets what
// belonged to the previous one.
void Host::SwitchParameters(uint64_t image)
{
    const bool perImage = HasParametersPerImage();
    if (perImage)
        if (Param::Parameters* live = CurrentParameters())
            live->NotifyAllChanging();
    EnsureParameterSet(image);
    if (image == currentImage || !SupportsImageList())
        return;
    if (perImage && currentImage < parameterSets.size() && parameterSets[currentImage]) {
        std::unique_ptr<Parameters>& liveEntry = parameterSets[currentImage];
        std::unique_ptr<Parameters>& targetEntry = parameterSets[image];
        std::unique_ptr<Parameters> copy = CopyParameters(*liveEntry);
        static_cast<Param::Parameters&>(*liveEntry) = static_cast<const Param::Parameters&>(*targetEntry);
        liveEntry->host = targetEntry->host;
        targetEntry = std::move(liveEntry);
        liveEntry = std::move(copy);
    }
    currentImage = image;
    imageBoundsKnown = false;
    if (perImage)
        if (Param::Parameters* live = CurrentParameters())
            live->NotifyAllValues();
    ResetRenderState();
}

VQ::IP::Rect Host::GetImageBounds()
{
    if (!imageBoundsKnown)
        ReadImageSize(Layer::kCurrentImage);
    if (!imageBoundsKnown) {
        imageBounds = {0, 0, 0, 0};
        imageBoundsKnown = true;
    }
    return imageBounds;
}

void Host::SetImageBounds(const VQ::IP::Rect& r, int64_t image)
{
    if (image == Layer::kCurrentImage)
        image = static_cast<int64_t>(currentImage);
    if (image != static_cast<int64_t>(currentImage))
        return;
    imageBounds = r;
    imageBoundsKnown = true;
}

float Host::FitScale(const VQ::IP::Rect& view)
{
    const VQ::IP::Rect b = GetImageBounds();
    const float sx = b.x1 - b.x0 > 0 ? float(view.x1 - view.x0) / float(b.x1 - b.x0) : 1.0f;
    const float sy = b.y1 - b.y0 > 0 ? float(view.y1 - view.y0) / float(b.y1 - b.y0) : 1.0f;
    return std::min(sy, sx);
}

std::string Host::ImagePath(int64_t image) const
{
    if (image == Layer::kCurrentImage)
        image = static_cast<int64_t>(currentImage);
    if (image < 0 || static_cast<uint64_t>(image) >= imagePaths.size())
        return {};
    return imagePaths[static_cast<size_t>(image)];
}

void Host::SetColorProfile(void* profile)
{
    if (colorProfile_ == profile)
        return;
    if (colorProfile_)
        cmsCloseProfile(static_cast<cmsHPROFILE>(colorProfile_));
    colorProfile_ = profile;
}

void Host::Append(std::string& list, const std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(messageLock_);
    if (!list.empty())
        list += "\n";
    list += text;
}

std::string Host::Take(std::string& list)
{
    std::lock_guard<std::recursive_mutex> lock(messageLock_);
    std::string taken;
    taken.swap(list);
    return taken;
}

void Host::AddMessage(const std::string& text) { Append(messages_, text); }
std::string Host::TakeMessages() { return Take(messages_); }
void Host::AddNotice(const std::string& text) { Append(notices_, text); }
std::string Host::TakeNotices() { return Take(notices_); }

int Host::ShowMessage(const std::string& text, const std::string& caption, uint32_t style,
                      const std::string& question)
{
    std::lock_guard<std::recursive_mutex> lock(messageLock_);
    const std::string whole = question.empty() ? text : text + "\n\n" + question;
    if (batchRunning.load() || !messageBox) {
        AddMessage(whole);
        return 0;
    }
    if (!question.empty() && questionBox)
        return questionBox(text, question, caption, style);
    return messageBox(whole, caption, style);
}

void Host::FlushMessages()
{
    std::lock_guard<std::recursive_mutex> lock(messageLock_);
    if (batchRunning.load() || !messageBox)
        return;
    if (!messages_.empty()) {
        const std::string text = TakeMessages();
        messageBox(text, "Error", 1);
    }
    if (!notices_.empty()) {
        const std::string text = TakeNotices();
        messageBox(text, "Velura", VQ::kInformationBox);
    }
}

namespace {
// "2 of the 3 images were saved.", in words for one and for none.
std::string SavedOf(uint64_t saved, uint64_t images)
{
    if (images == 1)
        return saved ? "The image was saved." : "The image was not saved.";
    const std::string all = std::to_string(images);
    if (saved == 0)
        return "None of the " + all + " images was saved.";
    if (saved >= images)
        return "All " + all + " images were saved.";
    return std::to_string(saved) + " of the " + all + (saved == 1 ? " images was saved." : " images were saved.");
}
} // namespace

void Host::ReportBatch(uint64_t images)
{
    std::lock_guard<std::recursive_mutex> lock(messageLock_);
    if (batchRunning.load() || !messageBox)
        return;
    std::string told;
    for (const auto& [path, why] : leftAsTold)
        told += "\n" + path + ": " + why;
    leftAsTold.clear();
    if (!messages_.empty() || !told.empty()) {
        const std::string failures = TakeMessages();
        std::string text = SavedOf(imagesSaved.load(), images);
        if (!failures.empty())
            text += "\n\n" + failures;
        if (!told.empty())
            text += "\n\nLeft as they were, as OK said before saving:" + told;
        // What the user agreed to is no error; a failure they were not told
        // of is.
        if (failures.empty())
            messageBox(text, "Velura", VQ::kInformationBox);
        else
            messageBox(text, "Error", 0x2001);
    }
    FlushMessages();
}

} // namespace VQ::Host::App
