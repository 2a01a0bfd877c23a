// The orientation a camera records instead of turning the pixels (the Exif
// orientation tag, 1 to 8): the program works on the image as it is meant
// to be seen and stores the pixels back the way the file held them, so the
// tag stays true.
#pragma once
#include <string>

#include "app/core/AppHost.h"

namespace VQ::Host::App {

// The file's orientation tag, 1 (as stored) when it has none or an invalid
// one, or when the file cannot be read.
int ReadOrientation(const std::string& path);

// Whether the file is of a kind whose tag is read: a still image the
// metadata library knows. A file it takes for a video or an ISO media file
// by its first bytes is shown as stored.
bool ReadsOrientationOf(const std::string& path);

// True for the orientations that swap width and height.
inline bool OrientationSwapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }

// Turns a layer read as stored into the layer as it is meant to be seen
// (toStored false), or back (toStored true). Orientation 1 leaves the layer
// alone; otherwise the layer receives new memory of the turned size.
void OrientLayer(Layer& layer, int orientation, bool toStored);

// The same into another layer, leaving source as it was.
void OrientedCopy(const Layer& source, Layer& target, int orientation, bool toStored);

} // namespace VQ::Host::App
