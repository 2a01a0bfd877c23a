// The plug-in's settings in the editor's scripting system: the scripting
// descriptor of the filter record (what a recorded action holds and hands
// back on replay) and the descriptor registry (the last used settings, kept
// by the editor from one run to the next).
#pragma once
#include <cstdint>

#include "ps/HandleAccess.h"
#include "ps/PsApi.h"
#include "ps/PsParameters.h"

namespace VQ::Host::PS {

// Record flags of scripting.
enum : uint32_t {
    kScriptScaled = 0x1000000,
    kScriptColour255 = 0x2000000,
    kScriptColour32768 = 0x4000000,
    kRegistryScaled = 0x8000000,
    kRegistryColour255 = 0x10000000,
    kRegistryColour32768 = 0x20000000,
};

inline constexpr DescType kUnitPercent = FourCC("#Prc");
inline constexpr DescType kUnitAngle = FourCC("#Ang");
inline constexpr DescType kUnitPixels = FourCC("#Pxl");
inline constexpr DescType kUnitDistance = FourCC("#Rlt");

// The unit of a number record; 0 for a plain float.
DescType NumberUnit(uint32_t flags);

// The played descriptor's values into set; showDialog comes back as the
// editor's wish when it gives a descriptor, else as the data block's byte.
// The descriptor is consumed. 0 or the editor's code.
OSErr ReadScriptDescriptor(Parameters& set, FilterRecord* record, const uint8_t* dataBlock, bool& showDialog,
                           HandleAccess& handles);
// The set into a new descriptor for the action recorder; -1715 when the
// editor gives no descriptor to write.
OSErr WriteScriptDescriptor(const Parameters& set, FilterRecord* record, HandleAccess& handles);

// The registry entry name into set; untouched stays true when there was
// nothing to read (no suites, no entry).
OSErr ReadRegistryDescriptor(Parameters& set, SPBasicSuite* basic, const char* name, bool& untouched);
OSErr WriteRegistryDescriptor(const Parameters& set, SPBasicSuite* basic, const char* name, bool& untouched);

// One key of the target document (class 'Dcmn'), e.g. its resolution
// 'Rslt' as a unit float: value and unit.
SPErr GetDocumentProperty(SPBasicSuite* basic, DescType objectClass, DescriptorKeyID key, void* value,
                          void* extra);
// One key of a descriptor read by the type it holds; an absent key is no
// error and leaves value as it was. Unit floats, enumerations and objects
// give their unit, type or class in extra; a text needs the buffer's size
// in extra, the text and its terminator.
SPErr GetDescriptorItem(const PSActionDescriptorProcs* procs, PIActionDescriptor descriptor, DescriptorKeyID key,
                        void* value, void* extra);
// The document's resolution in dots per inch; 72 when the editor cannot say.
double DocumentResolution(SPBasicSuite* basic);

} // namespace VQ::Host::PS
