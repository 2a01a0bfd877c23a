#include "ps/EditorPicks.h"

#include <algorithm>
#include <cstring>

#include <wx/string.h>

#include "ps/PsHost.h"

namespace VQ::Host::PS {

namespace {
// "Choose Color" as the editor's length-prefixed text.
constexpr uint8_t kPrompt[] = {12, 'C', 'h', 'o', 'o', 's', 'e', ' ', 'C', 'o', 'l', 'o', 'r'};
// The editor's layer list is walked at most this far, as its channel lists
// are: a list that runs on (or round in a circle) is not a document's, and
// the dialog must still open. A name is read as far as this many units.
constexpr size_t kMaxLayers = 1024;
constexpr size_t kMaxNameUnits = 1024;
} // namespace

OSErr ChooseColor(Host& host, double colour[3])
{
    FilterRecord* f = host.filterRecord;
    auto services = f ? reinterpret_cast<ColorServicesProc>(f->colorServices) : nullptr;
    if (!services)
        return errPlugInHostInsufficient;
    ColorServicesInfo info{};
    info.infoSize = static_cast<int32_t>(sizeof info);
    info.selector = plugIncolorServicesChooseColor;
    info.sourceSpace = info.resultSpace = plugIncolorServicesRGBSpace;
    for (int c = 0; c < 3; ++c)
        info.colorComponents[c] = static_cast<int16_t>(uint8_t(int(std::clamp(colour[c], 0.0, 1.0) * 255)));
    info.pickerPrompt = kPrompt;
    OSErr code;
    {
        HostCallLock::Guard guard(&host.lock);
        code = services(&info);
    }
    if (code == noErr)
        for (int c = 0; c < 3; ++c)
            colour[c] = static_cast<float>(uint8_t(info.colorComponents[c])) / 255.0f;
    return code;
}

void GetLayerNames(const FilterRecord* record, std::vector<std::string>& names)
{
    const ReadLayerDesc* layer =
        record && record->documentInfo ? record->documentInfo->layersDescriptor : nullptr;
    if (!layer) {
        names.push_back("Background");
        return;
    }
    for (size_t listed = 0; layer && listed < kMaxLayers; layer = layer->next, ++listed) {
        if (layer->maxVersion >= 1 && layer->unicodeName) {
            size_t n = 0;
            while (n < kMaxNameUnits && layer->unicodeName[n])
                ++n;
            const wxString text(reinterpret_cast<const char*>(layer->unicodeName), wxMBConvUTF16(), n * 2);
            names.push_back(text.utf8_string());
        } else {
            const char* name = layer->name ? layer->name : "";
            names.push_back(wxString(name, *wxConvCurrent, strnlen(name, kMaxNameUnits)).utf8_string());
        }
    }
}

} // namespace VQ::Host::PS
