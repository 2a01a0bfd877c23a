/*
 * Opens an OpenCL device, either by searching and ranking what the platforms offer or by adopting
 * a caller's context or queue, and holds its context, queue and settings until release. Construct
 * parses the options, searches under a process lock and a first-use block in the settings file,
 * creates the context and hands over to ReadSettings. That method queries the devices, creates the
 * queue, then loads or appends the device's settings block. The constructor answers a failure in
 * either with Release and rethrows. Lock and first-use block are shared by all device objects
 * here, so their clean-up is written to be repeated from several places.
 */
#include "gpgpu/OpenCLDevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gpgpu/DeviceConfigFile.h"
#include "gpgpu/DeviceOptions.h"
#include "gpgpu/DriverProgramTable.h"
#include "gpgpu/FirstUseGuard.h"
#include "gpgpu/OpenCLBuffer.h"
#include "gpgpu/OpenCLDriver.h"
#include "gpgpu/OpenCLErrors.h"
#include "gpgpu/OpenCLProgram.h"
#include "host/Exception.h"

namespace VQ::GPGPU {

namespace {

// One lock for all device objects. Each object notes in holdsProcessLock whether it is the one
// that has to unlock it.
ProcessLock g_processLock;
// Guards reading and appending the settings file within the process.
std::mutex g_settingsMutex;
// Removed at the latest when the process ends.
PendingFirstUseGuard g_guard{kOpenCLSettingsFile, kOpenCLSettingsVersion};

[[noreturn]] void ThrowDisabledDevice() { throw VQ::Exception("Disabled OpenCL device", "See VQ_OpenCL_Devices.txt"); }

} // namespace

bool OpenCLGloballyEnabled()
{
    return WildcardEnabled(kOpenCLSettingsFile, kOpenCLSettingsVersion, {"Name", "Vendor", "Driver"});
}

// Construct calls this before its first platform or device query, so the block is already in the
// file while the driver is being tried.
void OpenCLDevice::WriteFirstUseBlock() { g_guard.Write({"Name", "Vendor", "Driver"}); }

void OpenCLDevice::DeletePendingGuard() { g_guard.Delete(); }

// The flag makes this repeatable: Construct, ReadSettings, EndUse and Release all call it, and an
// object that does not hold the lock leaves another's hold alone.
void OpenCLDevice::ReleaseProcessLock()
{
    if (holdsProcessLock) {
        holdsProcessLock = false;
        g_processLock.UnlockIfHeld();
    }
}

// Asks the platform's own extension list first and the devices of the given type only when that
// fails. One device naming the extension is enough, so true does not mean that all of them have
// it. A null or empty name gives false.
bool PlatformHasExtension(cl_platform_id platform, const char* name, cl_device_type type)
{
    if (!name || !*name)
        return false;
    if (HasWord(name, PlatformText(platform, CL_PLATFORM_EXTENSIONS).c_str()))
        return true;
    cl_uint n = 0;
    CheckCL(CL().clGetDeviceIDs(platform, type, 0, nullptr, &n));
    std::vector<cl_device_id> devices(n);
    if (n)
        CheckCL(CL().clGetDeviceIDs(platform, type, n, devices.data(), nullptr));
    for (cl_device_id d : devices)
        if (HasWord(name, DeviceText(d, CL_DEVICE_EXTENSIONS).c_str()))
            return true;
    return false;
}

OpenCLDevice::OpenCLDevice(const void* share, int32_t shareType, const char* options, bool writeSettings_)
    : bufferCache(&Driver_OpenCL_FreeBuffer), writeSettings(writeSettings_)
{
    try {
        Construct(share, shareType, options);
    } catch (...) {
        DeletePendingGuard();
        // C++ runs no destructor for an object whose constructor throws, so whatever Construct had
        // already acquired has to be released here.
        Release();
        throw;
    }
}

// The first call returns a size in bytes, not a count: with 8-byte ids, 16 bytes make two devices.
// Without a context the list is empty, which ReadSettings and the sharing code take as having no
// device.
std::vector<cl_device_id> OpenCLDevice::ContextDevices() const
{
    std::vector<cl_device_id> devices;
    if (!programContext.context)
        return devices;
    size_t size = 0;
    CheckCL(CL().clGetContextInfo(programContext.context, CL_CONTEXT_DEVICES, 0, nullptr, &size));
    devices.resize(size / sizeof(cl_device_id));
    if (!devices.empty())
        CheckCL(CL().clGetContextInfo(programContext.context, CL_CONTEXT_DEVICES, size, devices.data(), nullptr));
    return devices;
}

// The meaning of share depends on its type: 0 is a context, 6 an array of two pointers, 7 an
// OpenCLShareInfo. Without a share, effectiveType is 0 while shareType still steers the search. So
// a null share with type 6 searches GPUs with OpenGL sharing, then takes the ranked choice in case
// 0 of the switch.
void OpenCLDevice::Construct(const void* share, int32_t shareType, const char* options)
{
    // This first attempt does not settle the matter: if it fails, the options are still parsed,
    // and the wait for the lock comes afterwards.
    holdsProcessLock = g_processLock.TryLock();

    int32_t effectiveType = share ? shareType : 0;
    const auto* shareCL = static_cast<const OpenCLShareInfo*>(share);
    // A type 7 record with neither context nor queue counts as no share. Case 7 relies on this:
    // when the context is null, the queue is known to be set. The type is tested before shareCL is
    // read, because for other types the pointer is no such record.
    if (share && effectiveType == 7 && !shareCL->context && !shareCL->queue) {
        share = nullptr;
        effectiveType = 0;
    }

    cl_device_type explicitType = 0;
    bool imagesRequired = true;
    // The key is the position in the name list, so 0 is "profiling=" and 1 is "image=". A true
    // value for "image=" changes nothing, since images are required by default.
    const DeviceOptions o = ReadDeviceOptions(options, {"profiling=", "image="}, [&](int key, std::string_view v) {
        if (key == 0)
            profiling = !OptionIsFalse(v);
        else if (OptionIsFalse(v))
            imagesRequired = false;
    });
    const int position = o.position;
    const std::string_view word = o.device;
    // Whole words only: "cpus" or "allx" name no type and leave the search.
    if (word == "all")
        explicitType = CL_DEVICE_TYPE_ALL;
    else if (word == "cpu")
        explicitType = CL_DEVICE_TYPE_CPU;
    else if (word == "gpu")
        explicitType = CL_DEVICE_TYPE_GPU;
    else if (word == "accelerator")
        explicitType = CL_DEVICE_TYPE_ACCELERATOR;
    // When the option is absent, the member keeps the value it already had.
    if (o.async)
        Async = *o.async;
    if (!o.cache)
        programContext.cacheEnabled = false;
    enable = o.enable;
    const bool createContext = o.createContext;
    // The options only take the settings file away (a probe never writes it).
    useSettings = useSettings && o.useSettings;
    writeSettings = writeSettings && o.writeSettings;

    if (!holdsProcessLock) {
        g_processLock.Lock();
        holdsProcessLock = true;
    }
    if (useSettings && !OpenCLGloballyEnabled()) {
        ReleaseProcessLock();
        throw VQ::Exception("Disabled OpenCL", "See VQ_OpenCL_Devices.txt");
    }
    if (writeSettings)
        WriteFirstUseBlock();
    // With no block pending there is nothing left to protect, so other users of the lock need not
    // wait for the search. Otherwise the lock is kept until the block is deleted.
    if (!g_guard.Pending())
        ReleaseProcessLock();

    std::vector<cl_platform_id> platforms;
    // The platform list serves the OpenGL walk in case 6 alone. A missing platform is not an error
    // here; it leaves the list empty.
    if (shareType == 6) {
        cl_uint n = 0;
        cl_int rc = GuardedGetPlatformIDs(0, nullptr, &n);
        if (rc != CL_PLATFORM_NOT_FOUND_KHR) {
            CheckCL(rc);
            platforms.resize(n);
            if (n)
                CheckCL(CL().clGetPlatformIDs(n, platforms.data(), nullptr));
        }
    }

    // Device types to search.
    std::vector<cl_device_type> types;
    // Sharing types other than 7 search GPUs even if the options name another type: "cpu" with
    // type 6 still looks for GPUs. With no type named, accelerators are tried only after the GPU
    // pass leaves nothing, and CPUs are not searched for.
    if (shareType != 0 && shareType != 7)
        types = {CL_DEVICE_TYPE_GPU};
    else if (explicitType)
        types = {explicitType};
    else
        types = {CL_DEVICE_TYPE_GPU, CL_DEVICE_TYPE_ACCELERATOR};
    const bool typeExplicit = types.size() == 1;

    OpenCLDeviceList list;
    bool found = false;
    bool filtered = false;
    cl_device_type currentType = types[0];
    // Each pass starts from an empty list, and the first pass that leaves a device ends the
    // search. Every other way out throws, so the list holds at least one device after the loop.
    for (size_t t = 0; t < types.size(); ++t) {
        currentType = types[t];
        list.clear();
        EnumerateOpenCLDevices(currentType, list);
        if (enable != 0) {
            // Held over the whole call because the settings file is shared by all devices in the
            // process. The first callback gives up the guard and the process lock, the second
            // supplies the texts that identify a device's block.
            std::lock_guard<std::mutex> settingsLock(g_settingsMutex);
            ApplyEnableWish(
                list, enable, kOpenCLSettingsFile, kOpenCLSettingsVersion,
                [&] {
                    DeletePendingGuard();
                    ReleaseProcessLock();
                },
                [](const OpenCL_Device& r) {
                    return DeviceIdentity{{"Name", r.name}, {"Vendor", r.vendor}, {"Driver", r.driver}};
                });
        }
        // Taken before the first filter, so that filtered reports a loss at any later step, the
        // image test included.
        const size_t before = list.size();
        if (imagesRequired)
            std::erase_if(list, [](const OpenCL_Device& r) { return !r.ImageSupport; });
        // Set after the image filter and kept across passes. It picks the error: devices dropped
        // later by sharing or settings give the disabled message, while a search that never had a
        // usable one gives CL_DEVICE_NOT_FOUND.
        if (!list.empty())
            found = true;
        RankDevices(list);
        if (shareType == 5 || shareType == 6) {
            // Without a share the best-ranked device decides alone: if it is disabled or lacks
            // OpenGL sharing, lower-ranked ones are not considered and this pass ends empty.
            if (!share && !list.empty() && (!list[0].Enabled || !list[0].OpenGLSharing))
                list.clear();
            std::erase_if(list, [](const OpenCL_Device& r) { return !r.OpenGLSharing; });
        }
        if (useSettings) {
            if (!share)
                DropIntelUnlessOnly(list);
            std::erase_if(list, [](const OpenCL_Device& r) { return !r.Enabled; });
        }
        filtered = list.size() != before;
        if (!list.empty())
            break;
        if (typeExplicit || t + 1 == types.size()) {
            if (found)
                ThrowDisabledDevice();
            ThrowOpenCLError(CL_DEVICE_NOT_FOUND);
        }
    }
    // A position past the end of the ranked list names no device.
    if (position >= 0 && static_cast<size_t>(position) >= list.size())
        ThrowOpenCLError(CL_DEVICE_NOT_FOUND);

    // A zero-terminated list of name and value pairs. Slot 1 is the platform and is filled in once
    // that is known; case 6 replaces the list but keeps this slot in place.
    std::vector<cl_context_properties> props = {CL_CONTEXT_PLATFORM, 0, 0};
    std::vector<cl_device_id> devices;
    bool platformChosen = false;
    switch (effectiveType) {
    case 0:
        if (share) {
            // The caller's context is borrowed just to list its devices; a context of our own is
            // created on them further down. It is retained because Release drops whatever
            // programContext holds, which keeps the count right if ContextDevices throws.
            programContext.context = static_cast<cl_context>(const_cast<void*>(share));
            CL().clRetainContext(programContext.context);
            devices = ContextDevices();
            CL().clReleaseContext(programContext.context);
            programContext.context = nullptr;
            if (devices.empty())
                ThrowOpenCLError(CL_DEVICE_NOT_FOUND);
            CheckCL(CL().clGetDeviceInfo(devices[0], CL_DEVICE_PLATFORM, sizeof(cl_platform_id), &programContext.platform,
                                         nullptr));
            platformChosen = true;
        }
        break;
    case 6: {
        // {GLX context, X display}: the GLX form of an OpenGL share record.
        const auto* gl = static_cast<void* const*>(share);
        props = {CL_CONTEXT_PLATFORM, 0, CL_GL_CONTEXT_KHR, reinterpret_cast<cl_context_properties>(gl[0]),
                 CL_GLX_DISPLAY_KHR, reinterpret_cast<cl_context_properties>(gl[1]), 0};
        bool someSharing = false;
        // Finds the platform whose current device for the OpenGL context also survived the search.
        // Platforms without a GPU or without the extension are skipped, and someSharing remembers
        // whether any got past that, which selects the error below.
        for (cl_platform_id p : platforms) {
            programContext.platform = p;
            props[1] = reinterpret_cast<cl_context_properties>(p);
            cl_uint n = 0;
            if (CL().clGetDeviceIDs(p, CL_DEVICE_TYPE_GPU, 0, nullptr, &n) != CL_SUCCESS || n == 0)
                continue;
            if (!PlatformHasExtension(p, "cl_khr_gl_sharing", CL_DEVICE_TYPE_GPU))
                continue;
            someSharing = true;
            using GetGLContextInfo = cl_int (*)(const cl_context_properties*, cl_gl_context_info, size_t, void*, size_t*);
            auto fn = reinterpret_cast<GetGLContextInfo>(GetOpenCLExtensionFunction(nullptr, "clGetGLContextInfoKHR"));
            cl_device_id current = nullptr;
            CheckCL(fn(props.data(), CL_CURRENT_DEVICE_FOR_GL_CONTEXT_KHR, sizeof current, &current, nullptr));
            for (const OpenCL_Device& r : list) {
                // Matching against the filtered list keeps a device that the settings or image
                // test removed from coming back through OpenGL.
                if (r.platform == p && r.device == current) {
                    r.CopyTo(*this);
                    devices = {current};
                    platformChosen = true;
                    break;
                }
            }
            if (platformChosen)
                break;
        }
        if (!platformChosen) {
            if (someSharing)
                throw VQ::Exception("OpenCL/OpenGL sharing", "No supported OpenCL device!");
            throw VQ::Exception("Unsupported OpenCL extension", "cl_khr_gl_sharing");
        }
        break;
    }
    case 7:
        if (shareCL->queue) {
            // Retained before it is stored, so a failed retain leaves queue null and Release does
            // not drop a reference that was never taken. The context below follows the same order.
            CheckCL(CL().clRetainCommandQueue(shareCL->queue));
            queue = shareCL->queue;
        }
        {
            cl_context c = shareCL->context;
            if (!c)
                CheckCL(CL().clGetCommandQueueInfo(queue, CL_QUEUE_CONTEXT, sizeof c, &c, nullptr));
            CheckCL(CL().clRetainContext(c));
            programContext.context = c;
        }
        if (shareCL->device)
            devices = {shareCL->device};
        else
            devices = ContextDevices();
        if (shareCL->platform)
            programContext.platform = shareCL->platform;
        else if (!devices.empty())
            CheckCL(CL().clGetDeviceInfo(devices[0], CL_DEVICE_PLATFORM, sizeof(cl_platform_id), &programContext.platform,
                                         nullptr));
        platformChosen = true;
        break;
    default: throw VQ::Exception("OpenCL sharing", "Unsupported share type!");
    }

    if (!platformChosen) {
        // A negative position means the best-ranked device; position 2 means the third in rank.
        const OpenCL_Device& r = list[position >= 0 ? static_cast<size_t>(position) : 0];
        r.CopyTo(*this);
        programContext.platform = r.platform;
        // The device list stays empty, and the context is then created by type, just when the
        // search met a single device and dropped none. After filtering, creation by type could
        // bring removed devices back in.
        if (position >= 0 || list.size() != 1 || filtered || !createContext)
            devices = {r.device};
    }
    props[1] = reinterpret_cast<cl_context_properties>(programContext.platform);

    // Sharing types 5 and 6 get a context even if the options decline one. Type 7 has already
    // adopted its own.
    if ((createContext || (found && (shareType == 5 || shareType == 6))) && effectiveType != 7) {
        cl_int rc = CL_SUCCESS;
        cl_context c = devices.empty()
                           ? CL().clCreateContextFromType(props.data(), currentType, nullptr, nullptr, &rc)
                           : CL().clCreateContext(props.data(), static_cast<cl_uint>(devices.size()), devices.data(), nullptr,
                                                  nullptr, &rc);
        CheckCL(rc);
        if (programContext.context)
            CL().clReleaseContext(programContext.context);
        programContext.context = c;
    }
    // Has to be set before ReadSettings, which appends the first device's extensions to it.
    programContext.extensions = PlatformText(programContext.platform, CL_PLATFORM_EXTENSIONS);
    ReadSettings(devices);
    // Adopted contexts and queues never went through the list filter, and a context may hold
    // several devices, so the requirement is tested again on the final value.
    if (imagesRequired && !ImageSupport)
        throw VQ::Exception("Unsupported OpenCL extension", "CL_DEVICE_IMAGE_SUPPORT");
    DeletePendingGuard();
    ReleaseProcessLock();
}

// Works on the context's devices, or on the constructed list if there is no context. The first
// device supplies the names, versions, limits and queue, while image support, profile and the GPU
// flag are judged over all of them.
void OpenCLDevice::ReadSettings(const std::vector<cl_device_id>& constructionDevices)
{
    std::vector<cl_device_id> devices = programContext.context ? ContextDevices() : constructionDevices;
    if (devices.empty())
        return;
    const cl_device_id first = devices[0];
    OpenCL_Device::Read(programContext.platform, first, false).CopyTo(*this);

    ImageSupport = true;
    for (cl_device_id d : devices) {
        cl_bool b = CL_FALSE;
        if (CL().clGetDeviceInfo(d, CL_DEVICE_IMAGE_SUPPORT, sizeof b, &b, nullptr) != CL_SUCCESS || !b)
            ImageSupport = false;
    }
    // A device that does not answer is ignored unless it is a CPU, which makes the result false.
    // One yes plus a silent GPU gives true; silence from all of them gives false through
    // anyAnswered.
    bool unified = true, anyAnswered = false;
    for (cl_device_id d : devices) {
        cl_device_type t = 0;
        CL().clGetDeviceInfo(d, CL_DEVICE_TYPE, sizeof t, &t, nullptr);
        deviceType = t;
        cl_bool b = CL_FALSE;
        if (CL().clGetDeviceInfo(d, CL_DEVICE_HOST_UNIFIED_MEMORY, sizeof b, &b, nullptr) == CL_SUCCESS) {
            anyAnswered = true;
            if (!b) {
                unified = false;
                break;
            }
        } else if (t & CL_DEVICE_TYPE_CPU) {
            unified = false;
            break;
        }
    }
    hostUnifiedMemory = unified && anyAnswered;
    allGpu = true;
    for (cl_device_id d : devices) {
        cl_device_type t = 0;
        CL().clGetDeviceInfo(d, CL_DEVICE_TYPE, sizeof t, &t, nullptr);
        if (!(t & CL_DEVICE_TYPE_GPU))
            allGpu = false;
    }
    FullProfile = true;
    for (cl_device_id d : devices) {
        size_t size = 0;
        if (CL().clGetDeviceInfo(d, CL_DEVICE_PROFILE, 0, nullptr, &size) != CL_SUCCESS)
            continue;
        if (DeviceText(d, CL_DEVICE_PROFILE) == "EMBEDDED_PROFILE")
            FullProfile = false;
    }
    // The space keeps the last platform word and the first device word apart, since HasExtension
    // looks for whole words.
    if (!programContext.extensions.empty())
        programContext.extensions += ' ';
    programContext.extensions += DeviceText(first, CL_DEVICE_EXTENSIONS);

    version = DeviceText(first, CL_DEVICE_VERSION);
    auto& pc = programContext;
    // "OpenCL 1.2 abc" gives 1 and 2. A text without both numbers is treated as version 1.0.
    if (std::sscanf(version.c_str(), "OpenCL %d.%d", &pc.clMajor, &pc.clMinor) != 2) {
        pc.clMajor = 1;
        pc.clMinor = 0;
    }
    // The language version starts as the device version and is replaced only if its own text
    // parses, so a 3.0 device reporting "OpenCL C 1.2" ends with 3.0 and 1.2.
    pc.clcMajor = pc.clMajor;
    pc.clcMinor = pc.clMinor;
    size_t size = 0;
    if (CL().clGetDeviceInfo(first, CL_DEVICE_OPENCL_C_VERSION, 0, nullptr, &size) == CL_SUCCESS) {
        const std::string c = DeviceText(first, CL_DEVICE_OPENCL_C_VERSION);
        int a = 0, b = 0;
        if (std::sscanf(c.c_str(), "OpenCL C %d.%d", &a, &b) == 2) {
            pc.clcMajor = a;
            pc.clcMinor = b;
        }
    }
    cl_uint dims = 0;
    CheckCL(CL().clGetDeviceInfo(first, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, sizeof dims, &dims, nullptr));
    CheckCL(CL().clGetDeviceInfo(first, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof(size_t), &pc.maxWorkGroupSize, nullptr));
    // At least three slots, preset to 1: a device with two dimensions gets 1 as its third size,
    // and the copy of three values stays inside the vector.
    std::vector<size_t> items(std::max<cl_uint>(dims, 3), 1);
    CheckCL(CL().clGetDeviceInfo(first, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof(size_t) * dims, items.data(), nullptr));
    for (int i = 0; i < 3; ++i)
        pc.maxWorkItemSizes[i] = items[i];

    cl_command_queue_properties props = (Async ? CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE : 0) |
                                        (profiling ? CL_QUEUE_PROFILING_ENABLE : 0);
    cl_command_queue_properties supported = 0;
    CheckCL(CL().clGetDeviceInfo(first, CL_DEVICE_QUEUE_PROPERTIES, sizeof supported, &supported, nullptr));
    // Wishes the device cannot meet are dropped here, so they do not make queue creation fail.
    props &= supported;
    if (!queue && pc.context) {
        cl_int rc = CL_SUCCESS;
        // The call taking a property list came with OpenCL 2.0; older platforms need the earlier
        // one.
        if (pc.clMajor >= 2) {
            const cl_queue_properties qp[] = {CL_QUEUE_PROPERTIES, props, 0};
            queue = CL().clCreateCommandQueueWithProperties(pc.context, first, qp, &rc);
        } else {
            queue = CL().clCreateCommandQueue(pc.context, first, props, &rc);
        }
        CheckCL(rc);
    }
    if (queue) {
        cl_command_queue_properties qp = 0;
        // Read back from the queue itself, because an adopted queue has its own properties and a
        // requested one may have been masked out.
        CheckCL(CL().clGetCommandQueueInfo(queue, CL_QUEUE_PROPERTIES, sizeof qp, &qp, nullptr));
        queueProfiling = (qp & CL_QUEUE_PROFILING_ENABLE) != 0;
    }
    if (VersionAtLeast(1, 1))
        ThreadSafe = true;
    rowAlignment = 0;
    if (VersionAtLeast(1, 2) && HasExtension("cl_khr_image2d_from_buffer")) {
        for (cl_device_id d : devices) {
            cl_uint a = 0;
            if (CL().clGetDeviceInfo(d, CL_DEVICE_IMAGE_PITCH_ALIGNMENT, sizeof a, &a, nullptr) == CL_SUCCESS)
                rowAlignment = std::max<int64_t>(rowAlignment, a);
        }
    } else {
        ImageFromBuffer = false;
    }
    // Zero means that no device gave a usable value or that the feature is absent.
    if (rowAlignment == 0)
        rowAlignment = 32;

    DeletePendingGuard();
    ReleaseProcessLock();

    std::lock_guard<std::mutex> settingsLock(g_settingsMutex);
    // A device's block in writing order: the identifying texts given, the
    // switches bound to this device's.
    auto addBlock = [&](DeviceConfigFile& file, const std::string& deviceName, const std::string& deviceVendor,
                        const std::string& deviceDriver, std::string& versionText) {
        file.AddString(deviceName, "Name");
        file.AddString(deviceVendor, "Vendor");
        file.AddString(deviceDriver, "Driver");
        file.AddBool(Enabled, "Enabled");
        file.AddCapability(ImageSupport, "ImageSupport");
        file.AddCapability(FullProfile, "FullProfile");
        file.AddCapability(Async, "Async");
        file.AddBool(ThreadSafe, "ThreadSafe");
        file.AddBool(OpenGLSharing, "OpenGLSharing");
        file.AddText(versionText, "OpenCLVersion");
        file.AddBool(ImageFromBuffer, "ImageFromBuffer");
    };
    // A separate copy, because loading may overwrite it and the device's own text is needed for
    // the comparison afterwards.
    std::string fileVersion = version;
    bool blockFound = false;
    {
        DeviceConfigFile file(kOpenCLSettingsFile, kOpenCLSettingsVersion);
        addBlock(file, name, vendor, driver, fileVersion);
        // Bound for loading only; the blocks written further down do not carry this entry.
        file.AddFloat(DebugMemoryFailureRate, "DebugMemoryFailureRate");
        blockFound = file.Load();
    }
    if (blockFound) {
        // The file can lower the version: "OpenCL 1.1" against a device's "OpenCL 3.0" sets 1 and
        // 1. The queue and the row alignment were settled earlier with the device's own version
        // and stay as they are.
        if (fileVersion < version) {
            int a = 0, b = 0;
            const int got = std::sscanf(fileVersion.c_str(), "OpenCL %d.%d", &a, &b);
            if (got >= 1)
                pc.clMajor = a;
            if (got == 2)
                pc.clMinor = b;
            else
                version = fileVersion;
        }
    } else if (writeSettings) {
        // Written blocks get Async as true whatever this run's options asked for, and the run's
        // own value is put back after the loop.
        const bool asyncWas = Async;
        for (cl_device_id d : devices) {
            const OpenCL_Device r = OpenCL_Device::Read(programContext.platform, d, false);
            Async = true;
            if (OpenGLSharing)
                OpenGLSharing = HasExtension("cl_khr_gl_sharing");
            // Version 1.0 devices, and a wish of -1, are recorded as disabled. Enabled stays false
            // in this object too, so the final test refuses the device after its block has been
            // written.
            if ((pc.clMajor == 1 && pc.clMinor == 0) || enable == -1)
                Enabled = false;
            std::string versionText = version;
            DeviceConfigFile file(kOpenCLSettingsFile, kOpenCLSettingsVersion);
            addBlock(file, r.name, r.vendor, r.driver, versionText);
            file.Write();
        }
        Async = asyncWas;
    }
    // Also catches adopted devices, which no search filter has seen. A wish of -1 refuses the
    // device even when settings are not in use.
    if ((useSettings && !Enabled) || enable == -1)
        ThrowDisabledDevice();
}

bool OpenCLDevice::HasExtension(const char* ext) const { return HasWord(ext, programContext.extensions.c_str()); }

// Keeps the first error until it is raised; later codes are dropped, as they are often
// consequences of the first.
void OpenCLDevice::RecordError(cl_int code)
{
    if (deferredError == CL_SUCCESS)
        deferredError = code;
}

void OpenCLDevice::RaiseDeferredError()
{
    if (deferredError != CL_SUCCESS) {
        const cl_int code = deferredError;
        // Cleared before the throw, so an error is reported once and the next one can be recorded.
        deferredError = CL_SUCCESS;
        ThrowOpenCLError(code);
    }
}

// Before version 1.2 the barrier takes no wait list and yields no event: it holds later commands
// back until all earlier ones in the queue are done. Callers must therefore accept a null event
// even on success.
cl_int OpenCLDevice::EnqueueBarrier(cl_uint count, const cl_event* list, cl_event* out)
{
    if (VersionAtLeast(1, 2))
        return CL().clEnqueueBarrierWithWaitList(queue, count, count ? list : nullptr, out);
    if (out)
        *out = nullptr;
    return CL().clEnqueueBarrier(queue);
}

cl_int OpenCLDevice::EnqueueMarker(cl_event* out)
{
    // An empty wait list makes the marker wait for everything queued before it, which matches the
    // older call.
    if (VersionAtLeast(1, 2))
        return CL().clEnqueueMarkerWithWaitList(queue, 0, nullptr, out);
    return CL().clEnqueueMarker(queue, out);
}

OpenCLProgram* OpenCLDevice::FindBuiltProgram(const std::string& key)
{
    // The namespace has to be spelled out, since the member of the same name would hide the free
    // function. ResetProgramSlot below does it for the same reason.
    return GPGPU::FindBuiltProgram(programs, key,
                                   [] { throw VQ::Exception("OpenCL error", "CL_BUILD_PROGRAM_FAILURE"); });
}

OpenCLDevice::ProgramSlot& OpenCLDevice::ResetProgramSlot(const std::string& key)
{
    return GPGPU::ResetProgramSlot(programs, key);
}

// Ends a period of use without giving up the queue or context. Passing false keeps the built
// programs for the next one; Release passes true.
void OpenCLDevice::EndUse(bool freePrograms)
{
    DeletePendingGuard();
    ReleaseProcessLock();
    if (freePrograms)
        FreePrograms(programs,
                     [this](Host* host, OpenCLProgram* program) { Driver_OpenCL_FreeProgram(host, this, program); });
    glFinishPending = true;
    glFlushPending = false;
    if (glSyncEvent) {
        CL().clReleaseEvent(glSyncEvent);
        glSyncEvent = nullptr;
    }
}

// Order matters: cached buffers, events and programs go while the queue and context still exist,
// then the queue, then the context. Handles are nulled and lists emptied on the way, so a second
// call finds nothing to release twice.
void OpenCLDevice::Release()
{
    bufferCache.Flush();
    for (cl_event e : pendingWaits)
        CL().clReleaseEvent(e);
    pendingWaits.clear();
    EndUse(true);
    ReleaseProcessLock();
    // Buffers still alive lose their device with it; their records stay the
    // caller's to free, so only the list goes.
    liveBuffers.clear();
    if (glSyncEvent)
        CL().clReleaseEvent(glSyncEvent);
    glSyncEvent = nullptr;
    // Releasing the queue only flushes it: launches still queued would run
    // on after the device, and a platform that builds kernels as they first
    // run (PoCL) would still be compiling as the program exits, under a
    // compiler whose state exit takes down. The device goes once they ended.
    if (queue) {
        CL().clFinish(queue);
        CL().clReleaseCommandQueue(queue);
    }
    queue = nullptr;
    if (programContext.context)
        CL().clReleaseContext(programContext.context);
    programContext.context = nullptr;
    programContext.cacheMutex.Close();
}

OpenCLDevice::~OpenCLDevice() { Release(); }

// Hands over what the search record knows. The platform is not included, so callers set
// programContext.platform themselves, and ReadSettings later recomputes ImageSupport over all
// devices.
void OpenCL_Device::CopyTo(OpenCLDevice& d) const
{
    d.name = name;
    d.vendor = vendor;
    d.driver = driver;
    d.computeUnits = computeUnits;
    d.clockMHz = clockMHz;
    d.Enabled = Enabled;
    d.OpenGLSharing = OpenGLSharing;
    d.ImageSupport = ImageSupport;
}

} // namespace VQ::GPGPU
