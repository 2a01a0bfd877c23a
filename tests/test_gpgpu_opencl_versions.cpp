// The roads the OpenCL back end keeps for platforms older than the one here.
// PoCL does the work while the back end's entry-point table answers the
// version queries as an OpenCL 1.0 or 1.1 device would (or as 1.2, the road
// the older ones are compared with), and counts the calls that tell the roads
// apart: clears stay inside their rectangle on every road, and the control
// commands that hand the device an event to wait for make it wait on every
// road.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gpgpu/OpenCLDevice.h"
#include "support/OpenCLTestSupport.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::CL;
using VQ::GPGPU::OpenCLEntryPoints;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;

struct Version {
    int major, minor;
};

std::string Name(const Version& v) { return std::to_string(v.major) + "." + std::to_string(v.minor); }
void PrintTo(const Version& v, std::ostream* os) { *os << "OpenCL " << Name(v); }

// While alive, the table answers the version queries with `version` and
// counts the calls below; the real entries come back at the end.
class OlderPlatform {
public:
    explicit OlderPlatform(Version v, bool images = true) : saved_(CL())
    {
        current_ = this;
        version_ = v;
        images_ = images;
        CL().clGetDeviceInfo = &DeviceInfo;
        CL().clGetPlatformInfo = &PlatformInfo;
        CL().clEnqueueFillBuffer = &FillBuffer;
        CL().clEnqueueFillImage = &FillImage;
        CL().clEnqueueWaitForEvents = &WaitForEvents;
        CL().clEnqueueBarrierWithWaitList = &BarrierWithWaitList;
        CL().clGetExtensionFunctionAddress = &ExtensionFunction;
        CL().clGetExtensionFunctionAddressForPlatform = &ExtensionFunctionForPlatform;
    }
    ~OlderPlatform()
    {
        CL() = saved_;
        current_ = nullptr;
    }
    OlderPlatform(const OlderPlatform&) = delete;
    OlderPlatform& operator=(const OlderPlatform&) = delete;

    int fills = 0;           // clEnqueueFillBuffer and clEnqueueFillImage
    int waitCommands = 0;    // clEnqueueWaitForEvents
    int barrierWaits = 0;    // clEnqueueBarrierWithWaitList naming events
    int lookups = 0;         // clGetExtensionFunctionAddress, no platform
    int platformLookups = 0; // clGetExtensionFunctionAddressForPlatform
    // The user event the stand-in for clCreateEventFromGLsyncKHR made, and
    // the sync object it was handed.
    cl_event syncEvent = nullptr;
    void* syncObject = nullptr;

private:
    static cl_int Text(const std::string& s, size_t size, void* value, size_t* ret)
    {
        if (value && size < s.size() + 1)
            return CL_INVALID_VALUE;
        if (value)
            std::memcpy(value, s.c_str(), s.size() + 1);
        if (ret)
            *ret = s.size() + 1;
        return CL_SUCCESS;
    }
    static std::string Numbers() { return Name(version_); }
    static cl_int DeviceInfo(cl_device_id d, cl_device_info what, size_t size, void* value, size_t* ret)
    {
        if (what == CL_DEVICE_VERSION)
            return Text("OpenCL " + Numbers() + " test", size, value, ret);
        if (what == CL_DEVICE_OPENCL_C_VERSION) {
            // OpenCL 1.0 has no such query.
            if (version_.major == 1 && version_.minor == 0)
                return CL_INVALID_VALUE;
            return Text("OpenCL C " + Numbers() + " test", size, value, ret);
        }
        if (what == CL_DEVICE_IMAGE_SUPPORT && !images_) {
            if (value && size < sizeof(cl_bool))
                return CL_INVALID_VALUE;
            if (value)
                *static_cast<cl_bool*>(value) = CL_FALSE;
            if (ret)
                *ret = sizeof(cl_bool);
            return CL_SUCCESS;
        }
        return current_->saved_.clGetDeviceInfo(d, what, size, value, ret);
    }
    static cl_int PlatformInfo(cl_platform_id p, cl_platform_info what, size_t size, void* value, size_t* ret)
    {
        if (what == CL_PLATFORM_VERSION)
            return Text("OpenCL " + Numbers() + " test", size, value, ret);
        return current_->saved_.clGetPlatformInfo(p, what, size, value, ret);
    }
    static cl_int FillBuffer(cl_command_queue q, cl_mem m, const void* pattern, size_t patternSize, size_t offset,
                             size_t size, cl_uint n, const cl_event* waits, cl_event* ev)
    {
        ++current_->fills;
        return current_->saved_.clEnqueueFillBuffer(q, m, pattern, patternSize, offset, size, n, waits, ev);
    }
    static cl_int FillImage(cl_command_queue q, cl_mem m, const void* colour, const size_t* origin,
                            const size_t* region, cl_uint n, const cl_event* waits, cl_event* ev)
    {
        ++current_->fills;
        return current_->saved_.clEnqueueFillImage(q, m, colour, origin, region, n, waits, ev);
    }
    // PoCL leaves the 1.0 wait command out; OpenCL 1.2 names the barrier
    // with a wait list as its equivalent, and that does the waiting here.
    static cl_int WaitForEvents(cl_command_queue q, cl_uint n, const cl_event* list)
    {
        ++current_->waitCommands;
        return current_->saved_.clEnqueueBarrierWithWaitList(q, n, list, nullptr);
    }
    static cl_int BarrierWithWaitList(cl_command_queue q, cl_uint n, const cl_event* list, cl_event* ev)
    {
        if (n)
            ++current_->barrierWaits;
        return current_->saved_.clEnqueueBarrierWithWaitList(q, n, list, ev);
    }
    // PoCL shares no OpenGL objects: the event made from a sync object is a
    // user event the test completes.
    static cl_event EventFromSync(cl_context context, void* sync, cl_int* rc)
    {
        current_->syncObject = sync;
        current_->syncEvent = current_->saved_.clCreateUserEvent(context, rc);
        if (current_->syncEvent)
            current_->saved_.clRetainEvent(current_->syncEvent);
        return current_->syncEvent;
    }
    static void* Lookup(const char* name)
    {
        return std::strcmp(name, "clCreateEventFromGLsyncKHR") == 0 ? reinterpret_cast<void*>(&EventFromSync)
                                                                     : nullptr;
    }
    static void* ExtensionFunction(const char* name)
    {
        ++current_->lookups;
        return Lookup(name);
    }
    static void* ExtensionFunctionForPlatform(cl_platform_id, const char* name)
    {
        ++current_->platformLookups;
        return Lookup(name);
    }

    OpenCLEntryPoints saved_;
    static inline OlderPlatform* current_ = nullptr;
    static inline Version version_{1, 2};
    static inline bool images_ = true;
};

class OpenCLVersions : public VQ::Testing::OpenCLTest, public ::testing::WithParamInterface<Version> {
protected:
    void SetUp() override
    {
        OpenCLTest::SetUp();
        platform_.emplace(GetParam());
        // An OpenCL 1.0 device is switched off in the settings file it
        // writes; the test opens it without the file.
        device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu config=no");
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(Dev().programContext.clMajor, GetParam().major);
        ASSERT_EQ(Dev().programContext.clMinor, GetParam().minor);
    }
    void TearDown() override
    {
        if (device)
            ops.DestroyDevice(&host, device);
        platform_.reset();
    }
    VQ::GPGPU::OpenCLDevice& Dev() { return *static_cast<VQ::GPGPU::OpenCLDevice*>(device); }
    bool Older() const { return GetParam().major == 1 && GetParam().minor < 2; }

    std::optional<OlderPlatform> platform_;
    void* device = nullptr;
};

// A pixel no clear writes: every channel non-zero and distinct, varying in
// x and in y.
uint8_t Sample(int x, int y, int c) { return static_cast<uint8_t>(1 + ((x * 7 + y * 13 + c * 61) % 250)); }

struct Layout {
    const char* name;
    int32_t type;
    uint8_t order;
    int bytes; // per channel
};

TEST_P(OpenCLVersions, ClearsReachOnlyTheirRectangle)
{
    const Layout layouts[] = {
        {"BGRA8", PixelFormat::kU8, 147, 1}, {"U16", PixelFormat::kU16, 27, 2}, {"float", PixelFormat::kFloat, 27, 4}};
    // A record away from the origin, wider than high; parts inside it,
    // along its edges, and reaching past it (clipped to it).
    const Rect r{-7, 3, 30, 14};
    const Rect parts[] = {{-2, 5, 9, 9}, {-7, 3, -6, 4}, {29, 13, 30, 14}, {20, 0, 45, 6}, {-7, 3, 30, 14},
                          {5, 8, 6, 12}};
    const int w = r.x1 - r.x0, h = r.y1 - r.y0;
    for (const Layout& l : layouts) {
        PixelFormat f;
        f.type = l.type;
        f.order = l.order;
        const int bpp = 4 * l.bytes;
        // Byte samples that are also valid float and 16-bit values: each
        // channel's bytes repeat one non-zero value.
        std::vector<uint8_t> in(size_t(w * h * bpp)), out(in.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c)
                    for (int b = 0; b < l.bytes; ++b)
                        in[size_t(((y * w + x) * 4 + c) * l.bytes + b)] = Sample(x, y, c) & 0x3F;
        Buffer src, dst;
        src.data = in.data();
        src.rect = r;
        src.format = f;
        src.rowStride = w * bpp;
        dst = src;
        dst.data = out.data();
        for (int storage : {0, 1}) {
            for (const Rect& part : parts) {
                SCOPED_TRACE(std::string(l.name) + (storage ? " buffer object" : " image") + " part " +
                             std::to_string(part.x0) + "," + std::to_string(part.y0) + " " +
                             std::to_string(part.x1) + "," + std::to_string(part.y1));
                Buffer* dev = storage ? ops.CreateBuffer(&host, device, &r, &f, nullptr, 2, 2)
                                      : ops.CreateTempBuffer(&host, device, &r, &f, 2);
                ASSERT_EQ(dev->kind, storage ? 4 : 2);
                ops.CopyBuffer(&host, device, &r, &r, &src, dev);
                const int fillsBefore = platform_->fills;
                ops.ClearBuffer(&host, device, &part, dev);
                EXPECT_EQ(platform_->fills > fillsBefore, !Older());
                std::fill(out.begin(), out.end(), uint8_t(0xEE));
                ops.CopyBuffer(&host, device, &r, &r, dev, &dst);
                ops.FreeBuffer(&host, device, dev);
                int wrong = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const int ix = x + r.x0, iy = y + r.y0;
                        const bool inside = ix >= part.x0 && ix < part.x1 && iy >= part.y0 && iy < part.y1;
                        for (int i = 0; i < bpp; ++i) {
                            const size_t at = size_t((y * w + x) * bpp + i);
                            if (out[at] != (inside ? 0 : in[at]) && ++wrong < 5)
                                ADD_FAILURE() << "pixel " << ix << "," << iy << " byte " << i << ": "
                                              << int(out[at]);
                        }
                    }
                EXPECT_EQ(wrong, 0);
            }
        }
    }
}

// A download of a buffer object's whole rows into part of a wider host
// record (away from its left edge, narrower than it) writes that rectangle
// only: nothing beside it in any row and nothing past the record's end, also
// where the host rows have the device's own pitch and the rows could move
// as one block, and in the last row. Every road, the 1.0 one row by row.
TEST_P(OpenCLVersions, WholeRowsDownloadedIntoPartOfAWiderRecordStayInIt)
{
    PixelFormat f;  // RGBA, 8 bits
    const int bpp = 4;
    const Rect src{5, 2, 14, 9};  // 9 x 7
    const int w = src.x1 - src.x0, h = src.y1 - src.y0;
    Buffer* dev = ops.CreateBuffer(&host, device, &src, &f, nullptr, 2, 2);
    ASSERT_EQ(dev->kind, 4);
    const int64_t devicePitch = dev->rowStride;
    ASSERT_GE(devicePitch, int64_t(w) * bpp);
    std::vector<uint8_t> in(size_t(w * h * bpp));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                in[size_t((y * w + x) * bpp + c)] = Sample(x, y, c);
    Buffer up;
    up.data = in.data();
    up.rect = src;
    up.format = f;
    up.rowStride = w * bpp;
    ops.CopyBuffer(&host, device, &src, &src, &up, dev);

    struct Case {
        const char* what;
        int64_t pitch;  // of the host record
        int32_t offset; // of the rectangle from the record's left edge
    } cases[] = {
        {"host rows at the device pitch", devicePitch, 3},
        {"host rows at the device pitch, the rectangle at their right end", devicePitch,
         int32_t(devicePitch / bpp - w)},
        {"host rows wider than the device's", devicePitch + 16 * bpp, 11},
        {"host rows one pixel wider than the rectangle", int64_t(w + 1) * bpp, 1},
    };
    const int guard = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t width = int32_t(c.pitch / bpp);
        ASSERT_LE(c.offset + w, width);
        // The record: the same rows as the source, wider, its memory
        // followed by guard bytes.
        std::vector<uint8_t> memory(size_t(c.pitch * h + guard), 0xEE);
        Buffer down;
        down.data = memory.data();
        down.rect = {src.x0 - c.offset, src.y0, src.x0 - c.offset + width, src.y1};
        down.format = f;
        down.rowStride = c.pitch;
        ops.CopyBuffer(&host, device, &src, &src, dev, &down);
        ops.Control(&host, device, 1031, 0, nullptr);
        int wrong = 0;
        for (size_t at = 0; at < memory.size(); ++at) {
            const int64_t row = int64_t(at) / c.pitch, x = (int64_t(at) % c.pitch) / bpp - c.offset;
            const bool inside = row < h && x >= 0 && x < w;
            const uint8_t want = inside ? in[size_t((row * w + x) * bpp + int64_t(at) % bpp)] : 0xEE;
            if (memory[at] != want && ++wrong < 5)
                ADD_FAILURE() << "byte " << at << " (row " << row << ", pixel " << x << "): " << int(memory[at])
                              << ", not " << int(want);
        }
        EXPECT_EQ(wrong, 0);
    }
    ops.FreeBuffer(&host, device, dev);
}

// A device without images (as some GPUs are) keeps every pixel in buffer
// objects: uploads and downloads in layouts that need conversion kernels,
// clears and conversions into part of a buffer, on PoCL answering that it has
// no images.
class OpenCLBuffersOnly : public VQ::Testing::OpenCLTest, public ::testing::WithParamInterface<Version> {};

TEST_P(OpenCLBuffersOnly, EveryPixelLandsWhereItBelongs)
{
    OlderPlatform platform(GetParam(), false);
    void* device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "device=cpu image=0 config=no cache=no");
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(static_cast<VQ::GPGPU::OpenCLDevice*>(device)->ImageSupport);
    struct WhiteLayout : Layout {
        int32_t white;
    };
    const WhiteLayout layouts[] = {{{"RGBA8", PixelFormat::kU8, 27, 1}, 0},
                                   {{"BGRA8", PixelFormat::kU8, 147, 1}, 0},
                                   {{"U16 white 0x8000", PixelFormat::kU16, 27, 2}, 0x8000},
                                   {{"float", PixelFormat::kFloat, 27, 4}, 0}};
    const Rect r{-7, 3, 70, 21};
    const Rect part{20, 8, 41, 21};  // down to the last row
    const int w = r.x1 - r.x0, h = r.y1 - r.y0;
    for (const WhiteLayout& l : layouts) {
        SCOPED_TRACE(l.name);
        PixelFormat f;
        f.type = l.type;
        f.order = l.order;
        f.white = l.white;
        const int bpp = 4 * l.bytes;
        std::vector<uint8_t> in(size_t(w * h * bpp)), over(in.size()), out(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            in[i] = static_cast<uint8_t>(1 + (i * 7) % 60);
            over[i] = static_cast<uint8_t>(2 + (i * 13) % 60);
        }
        Buffer src, src2, dst;
        src.data = in.data();
        src.rect = r;
        src.format = f;
        src.rowStride = w * bpp;
        src2 = src;
        src2.data = over.data();
        dst = src;
        dst.data = out.data();
        Buffer* dev = ops.CreateTempBuffer(&host, device, &r, &f, 2);
        EXPECT_EQ(dev->kind, 4);
        ops.CopyBuffer(&host, device, &r, &r, &src, dev);
        ops.CopyBuffer(&host, device, &part, &part, &src2, dev);
        const Rect cleared{-7, 3, 70, 4};
        ops.ClearBuffer(&host, device, &cleared, dev);
        ops.CopyBuffer(&host, device, &r, &r, dev, &dst);
        // The part alone, into a record of its own and into its place in a
        // record of the whole rect.
        const int pw = part.x1 - part.x0, ph = part.y1 - part.y0;
        std::vector<uint8_t> alone(size_t(pw * ph * bpp), 0xEE), placed(in.size(), 0xEE);
        Buffer partRecord = src;
        partRecord.data = alone.data();
        partRecord.rect = part;
        partRecord.rowStride = pw * bpp;
        Buffer placedRecord = src;
        placedRecord.data = placed.data();
        ops.CopyBuffer(&host, device, &part, &part, dev, &partRecord);
        ops.CopyBuffer(&host, device, &part, &part, dev, &placedRecord);
        ops.FreeBuffer(&host, device, dev);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool inPart = x + r.x0 >= part.x0 && x + r.x0 < part.x1 && y + r.y0 >= part.y0 &&
                                    y + r.y0 < part.y1;
                const size_t at = size_t((y * w + x) * bpp);
                const std::vector<uint8_t> untouched(size_t(bpp), 0xEE);
                EXPECT_EQ(std::memcmp(&placed[at], inPart ? &over[at] : untouched.data(), size_t(bpp)), 0)
                    << "read into place, pixel " << x + r.x0 << "," << y + r.y0;
                if (inPart) {
                    EXPECT_EQ(std::memcmp(&alone[size_t(((y + r.y0 - part.y0) * pw + (x + r.x0 - part.x0)) * bpp)],
                                          &over[at], size_t(bpp)),
                              0)
                        << "read alone, pixel " << x + r.x0 << "," << y + r.y0;
                }
            }
        int wrong = 0;
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) {
                const bool inPart = x >= part.x0 && x < part.x1 && y >= part.y0 && y < part.y1;
                const bool zero = y < cleared.y1;
                for (int i = 0; i < bpp; ++i) {
                    const size_t at = size_t(((y - r.y0) * w + (x - r.x0)) * bpp + i);
                    const uint8_t want = zero ? 0 : inPart ? over[at] : in[at];
                    if (out[at] != want && ++wrong < 5)
                        ADD_FAILURE() << "pixel " << x << "," << y << " byte " << i << ": " << int(out[at]);
                }
            }
        EXPECT_EQ(wrong, 0);
    }
    ops.DestroyDevice(&host, device);
}

INSTANTIATE_TEST_SUITE_P(Roads, OpenCLBuffersOnly, ::testing::Values(Version{1, 0}, Version{1, 1}, Version{1, 2}),
                         [](const ::testing::TestParamInfo<Version>& i) {
                             return "OpenCL" + std::to_string(i.param.major) + "_" + std::to_string(i.param.minor);
                         });

// Waits until `e` completes or a generous time passes; true when complete.
bool Completes(cl_event e)
{
    for (int i = 0; i < 200; ++i) {
        cl_int status = CL_QUEUED;
        clGetEventInfo(e, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
        if (status == CL_COMPLETE)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A marker enqueued after the control command must not complete before the
// event it was handed: the queue waits on every road.
void ExpectQueueWaitsFor(cl_command_queue queue, cl_event gate)
{
    cl_event marker = nullptr;
    ASSERT_EQ(clEnqueueMarker(queue, &marker), CL_SUCCESS);
    clFlush(queue);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cl_int status = CL_QUEUED;
    clGetEventInfo(marker, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr);
    EXPECT_NE(status, CL_COMPLETE) << "the queue ran past the event it was told to wait for";
    clSetUserEventStatus(gate, CL_COMPLETE);
    EXPECT_TRUE(Completes(marker));
    clReleaseEvent(marker);
}

TEST_P(OpenCLVersions, HandedEventsHoldTheQueue)
{
    for (int value : {3, 4}) {
        SCOPED_TRACE(value);
        cl_int rc = CL_SUCCESS;
        cl_event gate = clCreateUserEvent(Dev().programContext.context, &rc);
        ASSERT_EQ(rc, CL_SUCCESS);
        const int waits = platform_->waitCommands, barriers = platform_->barrierWaits;
        ops.Control(&host, device, 1031, value, &gate);
        EXPECT_EQ(platform_->waitCommands - waits, Older() ? 1 : 0);
        EXPECT_EQ(platform_->barrierWaits - barriers, Older() ? 0 : 1);
        ExpectQueueWaitsFor(Dev().queue, gate);
        clReleaseEvent(gate);
    }
    // Control 1058 is the same wait.
    cl_int rc = CL_SUCCESS;
    cl_event gate = clCreateUserEvent(Dev().programContext.context, &rc);
    ops.Control(&host, device, 1058, 0, &gate);
    ExpectQueueWaitsFor(Dev().queue, gate);
    clReleaseEvent(gate);
    ops.Control(&host, device, 1031, 0, nullptr);
}

TEST_P(OpenCLVersions, AnOpenGLSyncObjectHoldsTheQueue)
{
    int sync = 0;
    ops.Control(&host, device, 1031, 5, &sync);
    ASSERT_NE(platform_->syncEvent, nullptr);
    EXPECT_EQ(platform_->syncObject, &sync);
    // The extension's function is looked up with the platform from 1.2 on.
    EXPECT_EQ(platform_->lookups, Older() ? 1 : 0);
    EXPECT_EQ(platform_->platformLookups, Older() ? 0 : 1);
    EXPECT_EQ(platform_->waitCommands, Older() ? 1 : 0);
    EXPECT_EQ(platform_->barrierWaits, Older() ? 0 : 1);
    EXPECT_FALSE(Dev().glFinishPending);
    ExpectQueueWaitsFor(Dev().queue, platform_->syncEvent);
    clReleaseEvent(platform_->syncEvent);
    ops.Control(&host, device, 1031, 0, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Roads, OpenCLVersions, ::testing::Values(Version{1, 0}, Version{1, 1}, Version{1, 2}),
                         [](const ::testing::TestParamInfo<Version>& i) {
                             return "OpenCL" + std::to_string(i.param.major) + "_" + std::to_string(i.param.minor);
                         });

} // namespace
