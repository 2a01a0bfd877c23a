// The five selectors that carry a filter record. Parameters puts the
// settings back to their defaults and asks for the dialog; prepare sizes the
// editor's memory reservation; start reads the settings (parameter handle,
// then the descriptor registry or the settings store, then the played
// action), shows the dialog when it is due, renders and keeps the settings
// in the handle; continue has nothing left; finish hands the settings to
// the action recorder and the descriptor registry.
#include <algorithm>
#include <cstring>

#include "host/Exception.h"
#include "ps/Descriptors.h"
#include "ps/PsHost.h"

namespace VQ::Host::PS {

bool Host::ReadFromHandle(Parameters*& set, uint8_t*& dataBlock, bool create)
{
    set = nullptr;
    dataBlock = nullptr;
    bool made = false;
    if (!dataSlot || !*dataSlot) {
        if (!create || !dataSlot) {
            *result = filterBadParameters;
            return false;
        }
        Handle h = NewHandle(1);
        if (!h) {
            *result = memFullErr;
            return false;
        }
        *dataSlot = reinterpret_cast<intptr_t>(h);
        made = true;
    }
    Ptr block = LockHandle(reinterpret_cast<Handle>(*dataSlot), true);
    if (!block) {
        *result = memFullErr;
        return false;
    }
    dataBlock = reinterpret_cast<uint8_t*>(block);
    if (made)
        *dataBlock = 1;
    Parameters& current = CurrentParameters();
    if (filterRecord && filterRecord->parameters) {
        Handle h = filterRecord->parameters;
        const int32_t size = GetHandleSize(h);
        Ptr bytes = LockHandle(h, true);
        if (bytes && size > 0)
            current.DecodeHandle(reinterpret_cast<const uint8_t*>(bytes), size_t(size));
        UnlockHandle(h);
    }
    set = &current;
    return true;
}

void Host::OnParameters()
{
    Parameters* set = nullptr;
    uint8_t* block = nullptr;
    if (!ReadFromHandle(set, block, true))
        return;
    set->ClearRecords();
    *block = 1;
    DefineParameters(*set);
    if (descriptorKeys)
        set->ApplyDescriptorKeys(descriptorKeys, descriptorKeyCount);
}

void Host::OnPrepare()
{
    FilterRecord* f = filterRecord;
    Parameters* set = nullptr;
    uint8_t* block = nullptr;
    if (!f || !ReadFromHandle(set, block, true))
        return;
    f->bufferSpace = 0;
    const VRect r = GetFilterRect();
    int32_t width = int32_t(std::clamp<int64_t>(int64_t(r.right) - r.left, 0, 256));
    int32_t height = int32_t(std::clamp<int64_t>(int64_t(r.bottom) - r.top, 0, 256));
    GetLayerSize(r, width, height);
    const int64_t planes = int64_t(f->planes) + (f->maskData ? 1 : 0);
    const int64_t need = 2 * planes * int64_t(width) * int64_t(height);
    if (need < 0)
        return;
    // Beside the tiles' requests, the buffers of the road the run will
    // take: a document of several tiles renders in one piece where the
    // editor has the memory for it, else tile by tile. What is declared is
    // what the road takes at its peak, so the editor can tell beforehand
    // whether it has it; the run asks for no more.
    const uint64_t offered = uint64_t(std::max<int32_t>(f->maxSpace, 0));
    const bool several = int64_t(r.right) - r.left > width || int64_t(r.bottom) - r.top > height;
    const uint64_t whole = several ? RenderBytes(set, r, true) : 0;
    uint64_t buffers = RenderBytes(set, r, false);
    if (whole > 0 && uint64_t(need) + whole <= offered)
        buffers = whole;
    else
        // The tiles' buffers at their most: where the automatic set-up has
        // still to look, a tile's margin may reach across the document. An
        // editor asked for more than it has refuses the run outright, so
        // no more than the buffers it offers; the run, which knows the
        // margin once the set-up has looked, takes the tiles only within
        // what the editor then has left, and ends out of memory before its
        // first request where that is too little.
        buffers = std::min(buffers, offered);
    buffers = std::min<uint64_t>(buffers, uint64_t(INT32_MAX) - uint64_t(std::min<int64_t>(need, INT32_MAX)));
    f->bufferSpace = static_cast<int32_t>(buffers);
    if (uint64_t(need) + buffers < offered)
        f->maxSpace = static_cast<int32_t>(uint64_t(need) + buffers);
}

void Host::OnStart()
{
    CheckRecord();
    ResetRequest(false);
    Parameters* set = nullptr;
    uint8_t* block = nullptr;
    if (!ReadFromHandle(set, block, false))
        return;
    bool untouched = true;
    const OSErr registryCode = ReadRegistryDescriptor(*set, basicSuite, identifier.c_str(), untouched);
    if (registryCode != noErr && untouched && !registryKey.empty())
        if (VQ::Registry::Store* store = SettingsStore())
            set->LoadFromRegistry(*store, registryKey);
    std::unique_ptr<Parameters> kept = CopyParameters(*set);
    bool showDialog = false;
    const OSErr scriptCode = ReadScriptDescriptor(*set, filterRecord, block, showDialog, *this);
    bool confirmed = true;
    if (scriptCode == noErr && showDialog) {
        progressRedirected = true;
        SetWatchSuspension(true);
        struct Restore {
            Host* host;
            ~Restore()
            {
                try {
                    host->ResetRenderState();
                    host->ResetPool();
                    host->SetWatchSuspension(false);
                } catch (...) {
                }
            }
        } restore{this};
        FillPool();
        usersChoices.clear();
        confirmed = ShowParameterDialog(set);
    }
    *block = 0;
    if (confirmed) {
        ProcessTiles(set);
        // Rendered as the run had to; kept as the user chose.
        for (const auto& [index, choice] : usersChoices)
            if (index >= 0 && static_cast<size_t>(index) < set->Count())
                (*set)[index].value().StoreBool(choice);
    } else {
        currentParameters = std::move(kept);
        set = currentParameters.get();
        *result = userCanceledErr;
    }
    set->WriteToHandle(filterRecord);
}

// Everything was rendered on start: the first continue learns that nothing
// more is asked (the rectangles of the form in use emptied, the rest as it
// is).
void Host::OnContinue() { EmptyRequestRects(true); }

void Host::OnFinish()
{
    Parameters* set = nullptr;
    uint8_t* block = nullptr;
    if (!ReadFromHandle(set, block, false))
        return;
    WriteScriptDescriptor(*set, filterRecord, *this);
    bool untouched = true;
    const OSErr code = WriteRegistryDescriptor(*set, basicSuite, identifier.c_str(), untouched);
    if (code != noErr && untouched && !registryKey.empty())
        if (VQ::Registry::Store* store = SettingsStore())
            set->SaveToRegistry(*store, registryKey);
}

} // namespace VQ::Host::PS
