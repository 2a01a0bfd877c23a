// The application's host as the image-file tests use it: every image read
// with an alpha channel, as the application reads them.
#pragma once
#include <string>
#include <vector>

#include "app/core/AppHost.h"
#include "app/wx/ImageSaveBack.h"

namespace VQ::Testing {

// A message box for a host that keeps each box's text in boxes and answers
// OK.
inline auto RecordBoxes(std::vector<std::string>& boxes)
{
    return [&boxes](const std::string& text, const std::string&, uint32_t) {
        boxes.push_back(text);
        return 1;
    };
}

class AppHost : public VQ::Host::App::Host {
public:
    AppHost() { hostAlpha = true; }
};

// Opens the file at path in a host of its own, as the window does (the box
// of files OK cannot save included), changes the first pixel's first
// sample and saves over the file as OK does. An empty answer when it was
// saved without a box, else the boxes shown and the host's messages.
inline std::string SaveWithItsFirstPixelChanged(const std::string& path)
{
    VQ::Host::App::Host host;
    std::vector<std::string> boxes;
    host.messageBox = RecordBoxes(boxes);
    host.AddImage(path);
    VQ::Host::App::TellImagesNotSaved(host, host.imagePaths, "Velura");
    VQ::Host::App::Layer layer(&host);
    if (!layer.LoadImage(0, 1.0f, true))
        return "not read: " + host.TakeMessages();
    layer.PixelAddress(0, 0)[0] ^= 0x60;
    const bool saved = host.WriteCurrentImage(layer);
    std::string shown = saved ? "" : "not saved: ";
    for (const std::string& b : boxes)
        shown += b + "\n";
    return shown + host.TakeMessages();
}

} // namespace VQ::Testing
