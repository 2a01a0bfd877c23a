#include "ps/DescriptorKeys.h"

namespace VQ::Host::PS {

namespace {
// "Mask Channel": luminance, then the layer's transparency.
constexpr uint32_t kMaskChannels[] = {FourCC("VlML"), FourCC("VlMA")};
constexpr DescriptorKeyEntry None{0, 0, nullptr};
constexpr DescriptorKeyEntry Key(const char (&c)[5]) { return {FourCC(c), 0, nullptr}; }
} // namespace

// Indices 9, 20 and 21 keep their keys although their records hold nothing,
// so that the table matches the terminology the editor shows.
const DescriptorKeyEntry SkinDescriptorKeys[kSkinDescriptorKeyCount] = {
    Key("VlBa"), Key("VlBx"), Key("VlBc"), None,         Key("VlB1"), Key("VlB2"), None,         None,
    None,        Key("VlSp"), Key("VlSm"), Key("VlC1"), Key("VlC2"), Key("VlT1"), Key("VlT2"), Key("VlT3"),
    Key("VlMa"), {FourCC("VlMc"), FourCC("VlMT"), kMaskChannels}, Key("VlMi"), None, Key("VlPf"), Key("VlPi"),
    None,        Key("VlGr"), None,         Key("Vlsm"), Key("Vlss"), None,         None,         Key("VlcM"),
    Key("VlcH"), Key("VlcS"), Key("VlcB"), None,         Key("Vlpr"), None,         Key("VlIs"), None,
    None,        Key("VlGP"), Key("VlAm"), Key("VlAs"), None,
};

} // namespace VQ::Host::PS
