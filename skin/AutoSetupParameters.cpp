/*
 * Joins the automatic set-up to the product's own types. FaceImageOf turns a layer into the image
 * that RunAutoAnalysis reads, SharedFaceModels supplies the loader it takes its detector from, and
 * ParametersAutoSetupTarget stores what ApplyAutoAnalysis passes on in the parameter records.
 */
#include "skin/AutoSetupParameters.h"

#include "skin/faces/Models.h"

namespace VQ::Skin {

using Host::Param::Parameter;

void ParametersAutoSetupTarget::SetPointAndDefault(int index, double x, double y)
{
    params_.SetPoint({x, y}, index);
    Parameter& record = params_[static_cast<size_t>(index)];
    // Copied after the set, so the default takes the value as it was stored, not the arguments.
    record.slots[Parameter::kDefault] = record.slots[Parameter::kValue];
}

void ParametersAutoSetupTarget::SetColourAndDefault(int index, double r, double g, double b)
{
    params_.SetColour({r, g, b}, index);
    Parameter& record = params_[static_cast<size_t>(index)];
    record.slots[Parameter::kDefault] = record.slots[Parameter::kValue];
}

void ParametersAutoSetupTarget::SetNumber(int index, double value) { params_.SetNumber(value, index); }

VQ::IP::ModelLoader& SharedFaceModels()
{
    static Models::Factory factory("data/");
    return factory;
}

Faces::Image FaceImageOf(const VQ::IP::Layer& layer)
{
    Faces::Image image;
    const VQ::IP::Rect* r = layer.Rect();
    const int bits = layer.BitsPerChannel();
    if (!layer.Data() || !r || VQ::IP::IsEmpty(*r) || VQ::IP::IsInfinite(*r) || layer.ChannelCount() != 4 ||
        (bits != 8 && bits != 16 && bits != 32) || (bits == 16 && layer.WhiteValue() == 0x4000))
        return image;
    int32_t map[4] = {0, 1, 2, 3};
    if (!layer.ChannelMap(map))
        return image;
    image.pixels = layer.Data();
    image.rowStride = layer.RowStride();
    image.bitsPerChannel = bits;
    image.white = static_cast<float>(layer.WhiteValue());
    for (int c = 0; c < 4; ++c)
        image.channel[c] = map[c];
    // The origin is kept because face boxes come in these coordinates: with x0 = 100 and width
    // 200, a face at x = 150 gives the left bound (150 - 100) / 200 = 0.25.
    image.x0 = r->x0;
    image.y0 = r->y0;
    image.x1 = r->x1;
    image.y1 = r->y1;
    image.width = r->x1 - r->x0;
    image.height = r->y1 - r->y0;
    image.alpha = layer.Impl().HasAlpha() != 0;
    return image;
}

} // namespace VQ::Skin
