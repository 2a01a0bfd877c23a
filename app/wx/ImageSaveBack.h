// What saving over a photograph can keep. OK writes the result over the
// file it was read from; whatever of the file the writer cannot write back
// as it was (further pages, CMYK, grey with transparency, a black-and-white
// image, a format without an encoder, a file cut short) is found when the file is opened, so
// that the user hears of it before any work is done, and the file is then
// left as it is instead of being changed silently.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/core/AppHost.h"

struct FIBITMAP;

namespace VQ::Host::App {

// Why OK cannot write path back as it is, in words for the user; empty
// when it can. fif is the format the reader detected (FreeImage's number).
std::string SaveBackRefusal(const std::string& path, int fif);

// The same for a path of the image list, detecting its format first; empty
// also when the file cannot be read at all (the reader says why).
std::string SaveBackRefusal(const std::string& path);

// One line per file of paths that would be left unchanged: "<path>: <why>".
std::string SaveBackRefusals(const std::vector<std::string>& paths);

// Tells the user, in one box, which of paths OK would leave as they are
// and why; no box when every one can be saved over. For files just opened.
void TellImagesNotSaved(Host& host, const std::vector<std::string>& paths, const std::string& caption);

// Before OK writes anything: when some images of the list cannot be saved
// over, says which and asks whether to save the others (host.leftAsTold
// then names them for the batch); when none of the others is left, only
// says which. Answers false when the user chose Cancel, or when there is
// nothing to write.
bool ConfirmImagesNotSaved(Host& host, const std::string& caption);

// The grey depth (8, 16 or 32 bits per sample) a file stored as grey
// without transparency, so that it is written back grey; 0 for colour.
// existing is the file as FreeImage read it (its header at least).
int GreyDepthOf(FIBITMAP* existing);

// Turns an RGB(A) bitmap of the writer into grey of that depth, as the file
// held it. Null when FreeImage cannot convert.
FIBITMAP* ToGrey(FIBITMAP* bitmap, int greyBits);

// The same, carrying the written bitmap's metadata and the existing file's
// colour profile (a grey file's profile describes grey).
FIBITMAP* GreyLikeSource(FIBITMAP* written, FIBITMAP* existing, int greyBits);

// The depth (4 or 8 bits) of a file stored as colour indices into a
// palette, so that it is written back with a palette of that depth; 0
// otherwise. An 8-bit grey ramp without transparency is grey (GreyDepthOf).
// existing is the file as FreeImage read it (its header at least).
int PaletteDepthOf(FIBITMAP* existing);

// The written bitmap (8-bit samples, with or without alpha) as colour
// indices of that depth: the file's own palette when it holds every colour
// of the image, else a palette of the image's colours when they are few
// enough, else the closest colours Wu's quantiser finds. With transparency,
// alpha comes back through the palette's transparency table (exactly while
// the colours fit a palette; else pixels below half alpha take an entry of
// their own); without, alpha is dropped, as such a file has none. Carries
// the written bitmap's metadata and profile. Null when it cannot convert.
FIBITMAP* PaletteLikeSource(FIBITMAP* written, FIBITMAP* existing, int bits, bool transparency);

// A palette image of the layer's colours where the layer's transparent
// pixels (alpha below half) take a transparent palette entry of their own;
// null when the layer has no such pixel. rgb is the layer as a 24-bit
// bitmap.
FIBITMAP* PaletteWithTransparency(FIBITMAP* rgb, const Layer& layer);

} // namespace VQ::Host::App
