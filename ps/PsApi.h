// The filter plug-in interface between an image editor and Velura.8bf, as we
// declare it: the parameter blocks of the calls (the filter record and the
// about record), the editor's callback tables (handles, buffers, properties),
// the suites the plug-in acquires through the basic suite (channel ports,
// colour space), pixel maps and memory descriptions, the document's channel
// lists, the selectors and the result codes.
//
// Only what the plug-in reads or writes is declared. The test editor of
// tests/editor includes this header too, so both sides agree on the layout.
#pragma once
#include <cstdint>

namespace VQ::Host::PS {

using OSErr = int16_t;
using Boolean = uint8_t;
using Ptr = char*;
using Handle = char**;
using BufferID = struct BufferOpaque*;
using ChannelReadPort = struct ReadPortOpaque*;
using ChannelWritePort = struct WritePortOpaque*;
using ColorSpaceID = int16_t;
using SPErr = int32_t;
using Fixed = int32_t;

// Rectangles, half-open, in the editor's order.
struct Rect16 {
    int16_t top, left, bottom, right;
};
struct VRect {
    int32_t top, left, bottom, right;
    bool operator==(const VRect&) const = default;
};
struct VPoint {
    int32_t v, h;
};

// Selectors of PluginMain.
enum : int16_t {
    filterSelectorAbout = 0,
    filterSelectorParameters = 1,
    filterSelectorPrepare = 2,
    filterSelectorStart = 3,
    filterSelectorContinue = 4,
    filterSelectorFinish = 5,
};

// Result codes.
enum : OSErr {
    noErr = 0,
    paramErr = -50,
    memFullErr = -108,
    nilHandleErr = -109,
    memWZErr = -111,
    userCanceledErr = -128,
    filterBadParameters = -30100,
    filterBadMode = -30101,
    errPlugInHostInsufficient = -30900,
    errReportString = -30904,
};

// Image modes.
enum : int16_t {
    plugInModeBitmap = 0,
    plugInModeGrayScale = 1,
    plugInModeIndexedColor = 2,
    plugInModeRGBColor = 3,
    plugInModeCMYKColor = 4,
    plugInModeHSLColor = 5,
    plugInModeHSBColor = 6,
    plugInModeMultichannel = 7,
    plugInModeDuotone = 8,
    plugInModeLabColor = 9,
    plugInModeGray16 = 10,
    plugInModeRGB48 = 11,
    plugInModeLab48 = 12,
    plugInModeCMYK64 = 13,
    plugInModeDeepMultichannel = 14,
    plugInModeDuotone16 = 15,
    plugInModeRGB96 = 16,
    plugInModeGray32 = 17,
};

// Colour spaces of the colour-space suite.
enum : ColorSpaceID {
    plugIncolorServicesRGBSpace = 0,
    plugIncolorServicesHSBSpace = 1,
    plugIncolorServicesCMYKSpace = 2,
    plugIncolorServicesLabSpace = 3,
    plugIncolorServicesGraySpace = 4,
    plugIncolorServicesHSLSpace = 5,
};

// Four-character codes: the first character in the most significant byte.
constexpr uint32_t FourCC(const char (&c)[5])
{
    return uint32_t(uint8_t(c[0])) << 24 | uint32_t(uint8_t(c[1])) << 16 | uint32_t(uint8_t(c[2])) << 8 |
           uint32_t(uint8_t(c[3]));
}

using TestAbortProc = Boolean (*)();
using ProgressProc = void (*)(int32_t done, int32_t total);
using AdvanceStateProc = OSErr (*)();

struct BufferProcs {
    int16_t bufferProcsVersion;
    int16_t numBufferProcs;
    // The size is 32-bit: larger requests never reach the editor.
    OSErr (*allocateProc)(uint32_t size, BufferID* id);
    Ptr (*lockProc)(BufferID id, Boolean moveHigh);
    void (*unlockProc)(BufferID id);
    void (*freeProc)(BufferID id);
    int32_t (*spaceProc)();
};

struct HandleProcs {
    int16_t handleProcsVersion;
    int16_t numHandleProcs;
    Handle (*newProc)(int32_t size);
    void (*disposeProc)(Handle h);
    int32_t (*getSizeProc)(Handle h);
    OSErr (*setSizeProc)(Handle h, int32_t size);
    Ptr (*lockProc)(Handle h, Boolean moveHigh);
    void (*unlockProc)(Handle h);
};

struct PropertyProcs {
    int16_t propertyProcsVersion;
    int16_t numPropertyProcs;
    OSErr (*getPropertyProc)(uint32_t signature, uint32_t key, int32_t index, intptr_t* simple, Handle* complex);
    OSErr (*setPropertyProc)(uint32_t signature, uint32_t key, int32_t index, intptr_t simple, Handle complex);
};

// The basic suite through which the other suites are acquired.
struct SPBasicSuite {
    SPErr (*AcquireSuite)(const char* name, int32_t version, const void** suite);
    SPErr (*ReleaseSuite)(const char* name, int32_t version);
};

inline constexpr const char* kChannelPortsSuite = "Photoshop ChannelPorts Suite for Plug-ins";
inline constexpr int32_t kChannelPortsSuiteVersion = 2;
inline constexpr const char* kColorSpaceSuite = "Photoshop ColorSpace Suite for Plug-ins";
inline constexpr int32_t kColorSpaceSuiteVersion = 1;

// A block of pixels of one channel: strides and offset in bits.
struct PixelMemoryDesc {
    void* data;
    int32_t rowBits;
    int32_t colBits;
    int32_t bitOffset;
    int32_t depth;
};

struct PSScaling {
    VRect sourceRect;
    VRect destinationRect;
};

struct PSChannelPortsSuite2 {
    SPErr (*CountLevels)(ChannelReadPort port, int32_t* count);
    SPErr (*GetDepth)(ChannelReadPort port, int32_t* depth);
    SPErr (*GetDataBounds)(ChannelReadPort port, VRect* bounds);
    SPErr (*ReadPixelsFromLevel)(ChannelReadPort port, int32_t level, VRect* rect, const PixelMemoryDesc* destination);
    SPErr (*WritePixelsToBaseLevel)(ChannelWritePort port, VRect* rect, const PixelMemoryDesc* source);
    SPErr (*ReadScaledPixels)(ChannelReadPort port, VRect* readRect, const PSScaling* scaling,
                              const PixelMemoryDesc* destination);
    SPErr (*New)(ChannelReadPort* port, const VRect* rect, int32_t depth, Boolean globalBuffer);
    SPErr (*Dispose)(ChannelReadPort* port);
};

// Colours of the colour-space suite: four slots, used right-aligned.
using Color8 = uint8_t[4];
using Color16 = uint16_t[4];

// Sixteen procedures; the plug-in calls the conversions only.
struct PSColorSpaceSuite1 {
    void* Make;
    void* Delete;
    void* StuffComponents;
    void* ExtractComponents;
    void* StuffXYZ;
    void* ExtractXYZ;
    SPErr (*Convert8)(ColorSpaceID from, ColorSpaceID to, Color8* colours, int16_t count);
    SPErr (*Convert16)(ColorSpaceID from, ColorSpaceID to, Color16* colours, int16_t count);
    void* GetNativeSpace;
    void* IsBookColor;
    void* ExtractColorName;
    void* PickColor;
    SPErr (*Convert8to16)(const uint8_t* in, uint16_t* out, int16_t count);
    SPErr (*Convert16to8)(const uint16_t* in, uint8_t* out, int16_t count);
    void* ConvertToMonitorRGB;
    SPErr (*ConvertFloatTo8)(const float* in, uint8_t* out, int16_t count);
};

// The document's channels as the editor describes them.
struct ReadChannelDesc {
    int32_t minVersion;
    int32_t maxVersion;
    ReadChannelDesc* next;
    ChannelReadPort port;
    VRect bounds;
    int32_t depth;
    VPoint tileSize;
    VPoint tileOrigin;
    Boolean target;
    Boolean shown;
    int16_t channelType;
    void* contextInfo;
    const char* name;
    ChannelWritePort writePort;
};

// Channel types the plug-in tells apart.
inline constexpr int16_t ctTransparency = 16;

struct ReadLayerDesc {
    int32_t minVersion;
    int32_t maxVersion;
    ReadLayerDesc* next;
    ReadChannelDesc* compositeChannelsList;
    ReadChannelDesc* transparency;
    ReadChannelDesc* layerMask;
    // In the system's code page.
    const char* name;
    // From version 1 on: the name in UTF-16, zero-terminated, when the
    // editor has one.
    const uint16_t* unicodeName;
};

struct ReadImageDocumentDesc {
    int32_t minVersion;
    int32_t maxVersion;
    int32_t imageMode;
    int32_t depth;
    VRect bounds;
    ReadChannelDesc* targetCompositeChannels;
    ReadChannelDesc* targetTransparency;
    ReadChannelDesc* targetLayerMask;
    ReadChannelDesc* mergedCompositeChannels;
    ReadChannelDesc* mergedTransparency;
    ReadChannelDesc* alphaChannels;
    ReadChannelDesc* selection;
    ReadLayerDesc* layersDescriptor;
};

// The 32-bit coordinates of large documents.
struct BigDocumentStruct {
    int32_t PluginUsing32BitCoordinates;
    VPoint imageSize32;
    VRect filterRect32;
    VRect inRect32;
    VRect outRect32;
    VRect maskRect32;
    VPoint floatCoord32;
    VPoint wholeSize32;
};

// The editor's pixel map of its display procedure.
struct PSPixelMap {
    int32_t version;
    VRect bounds;
    int32_t imageMode;
    int32_t rowBytes;
    int32_t colBytes;
    int32_t planeBytes;
    void* baseAddr;
    void* mat;
    void* masks;
    int32_t maskPhaseRow;
    int32_t maskPhaseCol;
    void* pixelOverlays;
    uint32_t colorManagementOptions;
};

// The editor's colour services: the picker (selector 0) among others.
struct ColorServicesInfo {
    int32_t infoSize;
    int16_t selector;
    int16_t sourceSpace;
    int16_t resultSpace;
    Boolean resultGamutInfoValid;
    Boolean resultInGamut;
    void* reservedSourceSpaceInfo;
    void* reservedResultSpaceInfo;
    int16_t colorComponents[4];
    void* reserved;
    // The picker's prompt: a length byte, then the text.
    const uint8_t* pickerPrompt;
};
using ColorServicesProc = OSErr (*)(ColorServicesInfo* info);
enum : int16_t { plugIncolorServicesChooseColor = 0 };

// A mask laid over a pixel map when the editor draws it.
struct PSPixelMask {
    PSPixelMask* next;
    void* maskData;
    int32_t rowBytes;
    int32_t colBytes;
    int32_t maskDescription;
};

// The editor's display procedure: draws the source rectangle of the pixel
// map at the destination row and column of the platform's drawing context.
using DisplayPixelsProc = OSErr (*)(const PSPixelMap* source, const VRect* sourceRect, int32_t destinationRow,
                                    int32_t destinationColumn, void* platformContext);

struct FilterRecord {
    Handle parameters;
    VPoint imageSize;
    int16_t planes;
    Rect16 filterRect;
    int32_t maxSpace;
    int32_t bufferSpace;
    Rect16 inRect;
    int16_t inLoPlane, inHiPlane;
    Rect16 outRect;
    int16_t outLoPlane, outHiPlane;
    void* inData;
    int32_t inRowBytes;
    void* outData;
    int32_t outRowBytes;
    Boolean isFloating;
    Boolean haveMask;
    Boolean autoMask;
    Rect16 maskRect;
    void* maskData;
    int32_t maskRowBytes;
    TestAbortProc abortProc;
    ProgressProc progressProc;
    int16_t imageMode;
    void* platformData;
    BufferProcs* bufferProcs;
    HandleProcs* handleProcs;
    PropertyProcs* propertyProcs;
    AdvanceStateProc advanceState;
    void* displayPixels;
    void* colorServices;
    Boolean supportsAlternateLayouts;
    int16_t wantLayout;
    int16_t filterCase;
    Boolean supportsPadding;
    int16_t inputPadding;
    int16_t outputPadding;
    int16_t maskPadding;
    char samplingSupport;
    Fixed inputRate;
    Fixed maskRate;
    int16_t inPreDummyPlanes, inPostDummyPlanes;
    int16_t outPreDummyPlanes, outPostDummyPlanes;
    int32_t inColumnBytes, inPlaneBytes;
    int32_t outColumnBytes, outPlaneBytes;
    int16_t inTileHeight, inTileWidth;
    int16_t outTileHeight, outTileWidth;
    SPBasicSuite* sSPBasic;
    int32_t depth;
    // A Pascal string of up to 255 bytes: a length byte, then the text.
    uint8_t* errorString;
    ReadImageDocumentDesc* documentInfo;
    void* descriptorParameters;
    BigDocumentStruct* bigDocumentData;
};

// Filter cases of the editor.
enum : int16_t {
    filterCaseFlatImageNoSelection = 1,
    filterCaseFlatImageWithSelection = 2,
    filterCaseFloatingSelection = 3,
    filterCaseEditableTransparencyNoSelection = 4,
    filterCaseEditableTransparencyWithSelection = 5,
    filterCaseProtectedTransparencyNoSelection = 6,
    filterCaseProtectedTransparencyWithSelection = 7,
};

struct AboutRecord {
    void* platformData;
    SPBasicSuite* sSPBasic;
    void* plugInRef;
};

// Scripting: descriptors travel as opaque handles and tokens; the editor's
// procedures read and write them key by key.
using DescriptorKeyID = uint32_t;
using DescType = uint32_t;
using PIDescriptorHandle = Handle;
using PIReadDescriptor = struct ReadDescriptorOpaque*;
using PIWriteDescriptor = struct WriteDescriptorOpaque*;
using PIActionDescriptor = struct ActionDescriptorOpaque*;
using PIActionReference = struct ActionReferenceOpaque*;

// Result codes of scripting.
enum : OSErr {
    errAEParamMissed = -1715,
};
// The suites' own codes: four characters.
inline constexpr SPErr kSPBadParameterError = SPErr(0x5061726d);  // 'Parm'
inline constexpr SPErr kSPUnimplementedError = SPErr(0x21494d50); // '!IMP'

// playInfo and recordInfo.
enum : int16_t {
    plugInDialogDontDisplay = 0,
    plugInDialogDisplay = 1,
    plugInDialogSilent = 2,
};
inline constexpr int16_t plugInDialogOptional = 0;

struct ReadDescriptorProcs {
    int16_t readDescriptorProcsVersion;
    int16_t numReadDescriptorProcs;
    PIReadDescriptor (*openReadDescriptorProc)(PIDescriptorHandle descriptor, const DescriptorKeyID* keys);
    OSErr (*closeReadDescriptorProc)(PIReadDescriptor token);
    Boolean (*getKeyProc)(PIReadDescriptor token, DescriptorKeyID* key, DescType* type, int32_t* flags);
    OSErr (*getIntegerProc)(PIReadDescriptor token, int32_t* value);
    OSErr (*getFloatProc)(PIReadDescriptor token, double* value);
    OSErr (*getUnitFloatProc)(PIReadDescriptor token, DescType* unit, double* value);
    OSErr (*getBooleanProc)(PIReadDescriptor token, Boolean* value);
    OSErr (*getTextProc)(PIReadDescriptor token, Handle* value);
    void* getAliasProc;
    OSErr (*getEnumeratedProc)(PIReadDescriptor token, DescType* value);
    void* getClassProc;
    void* getSimpleReferenceProc;
    OSErr (*getObjectProc)(PIReadDescriptor token, DescType* objectClass, PIDescriptorHandle* value);
};

struct WriteDescriptorProcs {
    int16_t writeDescriptorProcsVersion;
    int16_t numWriteDescriptorProcs;
    PIWriteDescriptor (*openWriteDescriptorProc)();
    OSErr (*closeWriteDescriptorProc)(PIWriteDescriptor token, PIDescriptorHandle* descriptor);
    OSErr (*putIntegerProc)(PIWriteDescriptor token, DescriptorKeyID key, int32_t value);
    OSErr (*putFloatProc)(PIWriteDescriptor token, DescriptorKeyID key, const double* value);
    OSErr (*putUnitFloatProc)(PIWriteDescriptor token, DescriptorKeyID key, DescType unit, const double* value);
    OSErr (*putBooleanProc)(PIWriteDescriptor token, DescriptorKeyID key, Boolean value);
    OSErr (*putTextProc)(PIWriteDescriptor token, DescriptorKeyID key, Handle value);
    void* putAliasProc;
    OSErr (*putEnumeratedProc)(PIWriteDescriptor token, DescriptorKeyID key, DescType type, DescType value);
    void* putClassProc;
    void* putSimpleReferenceProc;
    OSErr (*putObjectProc)(PIWriteDescriptor token, DescriptorKeyID key, DescType objectClass,
                           PIDescriptorHandle value);
};

struct PIDescriptorParameters {
    int16_t descriptorParametersVersion;
    int16_t playInfo;
    int16_t recordInfo;
    PIDescriptorHandle descriptor;
    WriteDescriptorProcs* writeDescriptorProcs;
    ReadDescriptorProcs* readDescriptorProcs;
};

inline constexpr const char* kPSActionDescriptorSuite = "df135115-c769-11d0-8079-00c04fd7ec47";
inline constexpr const char* kPSDescriptorRegistrySuite = "61e608b0-40fd-11d1-8da3-00c04fd5f7ee";
inline constexpr const char* kPSActionReferenceSuite = "df135117-c769-11d0-8079-00c04fd7ec47";
inline constexpr const char* kPSActionControlSuite = "bc1e4d70-f953-11d0-8d9f-00c04fd5f7ee";

// The action-descriptor suite, version 2, up to the getters the plug-in
// uses; the rest are placeholders that keep the layout.
struct PSActionDescriptorProcs {
    SPErr (*Make)(PIActionDescriptor* descriptor);
    SPErr (*Free)(PIActionDescriptor descriptor);
    SPErr (*GetType)(PIActionDescriptor descriptor, DescriptorKeyID key, DescType* type);
    void* GetKey;
    SPErr (*HasKey)(PIActionDescriptor descriptor, DescriptorKeyID key, Boolean* has);
    void* GetCount;
    void* IsEqual;
    void* Erase;
    void* Clear;
    SPErr (*PutInteger)(PIActionDescriptor descriptor, DescriptorKeyID key, int32_t value);
    SPErr (*PutFloat)(PIActionDescriptor descriptor, DescriptorKeyID key, double value);
    SPErr (*PutUnitFloat)(PIActionDescriptor descriptor, DescriptorKeyID key, DescType unit, double value);
    SPErr (*PutString)(PIActionDescriptor descriptor, DescriptorKeyID key, const char* text);
    SPErr (*PutBoolean)(PIActionDescriptor descriptor, DescriptorKeyID key, Boolean value);
    void* PutList;
    SPErr (*PutObject)(PIActionDescriptor descriptor, DescriptorKeyID key, DescType objectClass,
                       PIActionDescriptor value);
    void* PutGlobalObject;
    SPErr (*PutEnumerated)(PIActionDescriptor descriptor, DescriptorKeyID key, DescType type, DescType value);
    void* PutReference;
    void* PutClass;
    void* PutGlobalClass;
    void* PutAlias;
    SPErr (*GetInteger)(PIActionDescriptor descriptor, DescriptorKeyID key, int32_t* value);
    SPErr (*GetFloat)(PIActionDescriptor descriptor, DescriptorKeyID key, double* value);
    SPErr (*GetUnitFloat)(PIActionDescriptor descriptor, DescriptorKeyID key, DescType* unit, double* value);
    SPErr (*GetStringLength)(PIActionDescriptor descriptor, DescriptorKeyID key, uint32_t* length);
    SPErr (*GetString)(PIActionDescriptor descriptor, DescriptorKeyID key, char* text, uint32_t maxLength);
    SPErr (*GetBoolean)(PIActionDescriptor descriptor, DescriptorKeyID key, Boolean* value);
    void* GetList;
    SPErr (*GetObject)(PIActionDescriptor descriptor, DescriptorKeyID key, DescType* objectClass,
                       PIActionDescriptor* value);
    void* GetGlobalObject;
    SPErr (*GetEnumerated)(PIActionDescriptor descriptor, DescriptorKeyID key, DescType* type, DescType* value);
};

struct PSDescriptorRegistryProcs {
    SPErr (*Register)(const char* key, PIActionDescriptor descriptor, Boolean isPersistent);
    SPErr (*Erase)(const char* key);
    SPErr (*Get)(const char* key, PIActionDescriptor* descriptor);
};

struct PSActionReferenceProcs {
    SPErr (*Make)(PIActionReference* reference);
    SPErr (*Free)(PIActionReference reference);
    void* GetForm;
    void* GetDesiredClass;
    void* PutName;
    void* PutIndex;
    void* PutIdentifier;
    void* PutOffset;
    SPErr (*PutEnumerated)(PIActionReference reference, DescType desiredClass, DescType type, DescType value);
    SPErr (*PutProperty)(PIActionReference reference, DescType desiredClass, DescriptorKeyID value);
};

struct PSActionControlProcs {
    void* Play;
    SPErr (*Get)(PIActionDescriptor* result, PIActionReference reference);
};

// Descriptor value types.
inline constexpr DescType typeInteger = FourCC("long");
inline constexpr DescType typeFloat = FourCC("doub");
inline constexpr DescType typeUnitFloat = FourCC("UntF");
inline constexpr DescType typeBoolean = FourCC("bool");
inline constexpr DescType typeChar = FourCC("TEXT");
inline constexpr DescType typeEnumerated = FourCC("enum");
inline constexpr DescType typeObject = FourCC("Objc");
inline constexpr DescType typeGlobalObject = FourCC("GlbO");

// The entry point's type.
using PluginEntry = void (*)(int16_t selector, void* record, intptr_t* data, int16_t* result);

} // namespace VQ::Host::PS
