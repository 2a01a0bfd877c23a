// CUDA module build: the input is linked by the driver's run-time linker
// (or its linked image taken from the on-disk cache), loaded as a module,
// and its kernel found by name or by per-format variant.
#include "gpgpu/CudaProgram.h"

#include <cstring>
#include <memory>

#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaLibrary.h"
#include "gpgpu/CudaProgramCache.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

using namespace VQ::CU;

namespace {

constexpr size_t kLogBytes = 8192;

// The linker state, destroyed on every way out of a build.
struct LinkState {
    CUlinkState state = nullptr;
    ~LinkState()
    {
        if (state)
            api.cuLinkDestroy(state);
    }
};

// These words become parts of kernel names, so they must match the spelling used in the modules,
// letter case included.
const char* TypeWord(int32_t type)
{
    switch (type) {
    case 0: return "UInt8";
    case 1: return "SInt8";
    case 2: return "UInt16";
    case 3: return "SInt16";
    case 4: return "Half";
    case 5: return "Float";
    default: return "";
    }
}

const char* OrderWord(uint8_t order)
{
    switch (order) {
    case 27: return "RGBA";
    case 108: return "ARGB";
    case 147: return "BGRA";
    case 228: return "ABGR";
    default: return "";
    }
}

// Length 0 stands for text that ends with a zero byte, so it is not held against the word's
// length; strncmp stops at the zero byte by itself.
bool StartsWith(const void* data, uint64_t length, const char* word)
{
    const size_t n = std::strlen(word);
    if (!data || (length != 0 && length < n))
        return false;
    return std::strncmp(static_cast<const char*>(data), word, n) == 0;
}

// The first word of an NVIDIA fat binary.
bool IsFatBinary(const void* data, uint64_t length)
{
    constexpr uint32_t kFatBinaryMagic = 0xBA55ED50u;
    uint32_t word = 0;
    if (length < sizeof word)
        return false;
    // Copied instead of read through a cast, because data need not be aligned for a 32-bit read.
    std::memcpy(&word, data, sizeof word);
    return word == kFatBinaryMagic;
}

} // namespace

// The AutoModule exists before the load, so a loaded handle gets its owner at once. If the driver
// refuses the image, the exception leaves record.module non-null but without a loaded module; a
// caller that goes on after the exception must reset it.
void CUDAProgram::LoadModule(CUDAProgram& record, const void* image, uint64_t)
{
    record.module.reset();
    record.module = std::make_shared<AutoModule>();
    CUmodule m = nullptr;
    CudaCheck(api.cuModuleLoadData(&m, image));
    record.module->Set(m);
}

void CUDAProgram::BuildModule(CUDAProgram& record, CUDADevice& device, const void* data, uint64_t length)
{
    CudaProgramCache::PurgeStep(device);
    // A fat binary opens with its magic number; anything else is PTX text,
    // which the filters' stored modules hand over with their length and
    // other callers end with a zero byte (length 0).
    const bool ptx = length == 0 || !IsFatBinary(data, length);
    // The linker and the cache key use the same byte count. PTX handed over with length 0 is
    // measured without its zero byte, so it shares a cache entry with the same text given by its
    // length.
    const uint64_t size = length == 0 ? std::strlen(static_cast<const char*>(data)) : length;
    const int32_t inputKind = ptx ? CU_JIT_INPUT_PTX : CU_JIT_INPUT_FATBINARY;
    try {
        CudaProgramCache::Read(record, device, data, size, std::string());
    } catch (...) {
        // The cache only saves work: a failed lookup links.
    }
    // A module is set here only by a cache hit; a miss, a disabled cache and a failed lookup all
    // go on to the linker.
    if (record.module)
        return;

    char infoLog[kLogBytes] = {};
    char errorLog[kLogBytes] = {};
    // Entry i here belongs to entry i of values. The driver takes plain numbers in the pointer
    // slots themselves, hence the casts of the log size and of 1.
    int32_t options[6] = {CU_JIT_WALL_TIME,   CU_JIT_INFO_LOG_BUFFER,  CU_JIT_INFO_LOG_BUFFER_SIZE_BYTES,
                          CU_JIT_ERROR_LOG_BUFFER, CU_JIT_ERROR_LOG_BUFFER_SIZE_BYTES, CU_JIT_LOG_VERBOSE};
    void* values[6] = {nullptr, infoLog, reinterpret_cast<void*>(kLogBytes), errorLog,
                       reinterpret_cast<void*>(kLogBytes), reinterpret_cast<void*>(uintptr_t(1))};
    LinkState link;
    CudaCheck(api.cuLinkCreate_v2(6, options, values, &link.state));
    // Checked by hand and not through CudaCheck, so that the exception carries the linker's log
    // with the reason the input was refused.
    if (api.cuLinkAddData_v2(link.state, inputKind, const_cast<void*>(data), size, nullptr, 0, nullptr, nullptr) !=
        CUDA_SUCCESS) {
        // Keeps the log a terminated string even if the driver filled the buffer to its end.
        errorLog[kLogBytes - 1] = 0;
        throw VQ::Exception("CUDA linker error", errorLog);
    }
    void* image = nullptr;
    size_t imageSize = 0;
    CudaCheck(api.cuLinkComplete(link.state, &image, &imageSize));
    LoadModule(record, image, imageSize);
    // Counts links that were really carried out; a cache hit has returned before this.
    ++device.links;
    // A failed store is dropped: the module is already loaded, and the only cost is another link
    // next time.
    try {
        // The image belongs to the link state: it is stored before that goes.
        CudaProgramCache::Write(record, device, data, size, std::string(), imageSize, image);
    } catch (...) {
    }
}

// An exact match clears baseKernelName, which makes Driver_CU_ConversionKernelName return at once
// from then on, whatever the format. Otherwise the name is kept and resolved for four-channel
// float RGBA straight away, so a module with no fitting kernel throws here and not at the first
// launch.
void CUDAProgram::FindKernel(CUDAProgram& record, const std::string& name)
{
    CUfunction f = nullptr;
    if (record.module && api.cuModuleGetFunction(&f, record.module->Get(), name.c_str()) == CUDA_SUCCESS) {
        record.function = f;
        record.baseKernelName.clear();
        return;
    }
    record.baseKernelName = name;
    PixelFormat rgbaFloat;
    rgbaFloat.channels = 4;
    rgbaFloat.scale = 1.0f;
    rgbaFloat.type = PixelFormat::kFloat;
    rgbaFloat.order = PixelFormat::kOrderRGBA;
    rgbaFloat.flags = 2;
    rgbaFloat.white = 0;
    rgbaFloat.clamp = 0;
    Driver_CU_ConversionKernelName(record, rgbaFloat);
}

void Driver_CU_ConversionKernelName(CUDAProgram& record, const PixelFormat& format)
{
    if (record.baseKernelName.empty())
        return;
    // A launch in the same format as the last one keeps its kernel without asking the driver.
    // After a failed search function is null, so the same format is searched for again.
    if (record.function && record.variantType == format.type && record.variantOrder == format.order &&
        record.variantChannels == format.channels)
        return;
    record.variantType = format.type;
    record.variantOrder = format.order;
    record.variantChannels = format.channels;
    const std::string& base = record.baseKernelName;
    const std::string type = TypeWord(format.type);
    // Tried from most to least specific, first match wins. Base "blur" with one-channel UInt8 in
    // order 27 gives blur_RGBA_UInt8, blur_UInt8, blur_1_UInt8 and then blur.
    const std::string candidates[4] = {base + "_" + OrderWord(format.order) + "_" + type, base + "_" + type,
                                       base + "_" + std::to_string(format.channels) + "_" + type, base};
    CUmodule module = record.module ? record.module->Get() : nullptr;
    CUresult r = CUDA_ERROR_NOT_FOUND;
    for (const std::string& name : candidates) {
        CUfunction f = nullptr;
        r = api.cuModuleGetFunction(&f, module, name.c_str());
        if (r == CUDA_SUCCESS) {
            record.function = f;
            return;
        }
    }
    record.function = nullptr;
    // Reached when no candidate matched, so r is the error for the bare name, the last one tried,
    // and this throws.
    CudaCheck(r);
}

// Takes two forms of input. Usually data is code and options is text. If data starts with "BUILT
// ", options is really a pointer to an existing CUDAProgram, and the option text follows those six
// characters in data. The new record then shares that program's module, so either of the two may
// be freed first.
void* Driver_CU_BuildProgram(Host*, void* dev, const void* data, uint64_t length, const char* options,
                             const KernelParam* parameters)
{
    CUDADevice& device = *static_cast<CUDADevice*>(dev);
    // Held by a unique_ptr so that an exception on the way frees the record; release at the end
    // passes ownership to the caller, who gives it back through Driver_CU_FreeProgram.
    auto record = std::make_unique<CUDAProgram>();
    const CUDAProgram* built = nullptr;
    bool buildOnly = false;
    std::string kernel;
    if (options) {
        const char* text = options;
        if (StartsWith(data, length, "BUILT ")) {
            built = reinterpret_cast<const CUDAProgram*>(options);
            text = static_cast<const char*>(data) + 6;
        }
        // "BUILD " is recognised only ahead of "KERNEL=". "KERNEL=blur x" yields "blur"; with no
        // space after it, the name runs to the end of the text.
        std::string_view rest(text);
        if (rest.substr(0, 6) == "BUILD ") {
            buildOnly = true;
            rest.remove_prefix(6);
        }
        if (rest.substr(0, 7) == "KERNEL=") {
            rest.remove_prefix(7);
            kernel = std::string(rest.substr(0, rest.find(' ')));
        }
    }
    // Entries with other names are passed over. For pixel_clamp only the low byte counts: 1 turns
    // it on, 256 does not.
    for (const KernelParam* p = parameters; p && p->kind != KernelParam::kEnd; ++p) {
        if (!p->name)
            continue;
        if (std::strcmp(p->name, "pixel_scale") == 0)
            record->pixelScale = p->value[0].f;
        else if (std::strcmp(p->name, "pixel_clamp") == 0)
            record->pixelClamp = (p->value[0].i & 0xff) != 0;
    }
    // An empty name after "KERNEL=" also falls back to kmain.
    const std::string entry = kernel.empty() ? "kmain" : kernel;
    if (!built) {
        // With "BUILD " the module is loaded but function stays null; a later "BUILT " call can
        // pick a kernel from it.
        CUDAProgram::BuildModule(*record, device, data, length);
        if (!buildOnly)
            CUDAProgram::FindKernel(*record, entry);
    } else {
        record->module = built->module;
        CUDAProgram::FindKernel(*record, entry);
    }
    return record.release();
}

// Passes length 0, which marks the text as zero-terminated, so text must not be null. The unnamed
// string argument is ignored.
void* Driver_CU_BuildProgramText(Host*, void* device, const char* text, const char*, const char* options,
                                 const KernelParam* parameters)
{
    return Driver_CU_BuildProgram(nullptr, device, text, 0, options, parameters);
}

// The module itself goes only with the last record that shares it.
void Driver_CU_FreeProgram(Host*, void*, void* program) { delete static_cast<CUDAProgram*>(program); }

// Returns -1 for a null program or an unknown key. For kProgramFormatSource the result is the
// setting itself, whose default is also -1, so there -1 does not by itself mean failure.
int32_t Driver_CU_GetProgramInfo(Host*, void*, void* program, int32_t key, void* out)
{
    if (!program)
        return -1;
    auto* p = static_cast<CUDAProgram*>(program);
    switch (key) {
    case kProgramLaunchCallback:
        if (!out)
            return -1;
        *static_cast<LaunchCallback*>(out) = p->launchCallback;
        return 1;
    case kProgramFormatSource:
        if (out)
            *static_cast<int32_t*>(out) = p->formatSelection;
        return p->formatSelection;
    default: return -1;
    }
}

// Each key reads one of the last two arguments: the callback comes from pointer, the format source
// from value. Unknown keys change nothing.
void Driver_CU_SetProgramInfo(Host*, void*, void* program, int32_t key, int32_t value, void* pointer)
{
    if (!program)
        return;
    auto* p = static_cast<CUDAProgram*>(program);
    if (key == kProgramLaunchCallback)
        p->launchCallback = reinterpret_cast<LaunchCallback>(pointer);
    else if (key == kProgramFormatSource)
        p->formatSelection = value;
}

} // namespace VQ::GPGPU
