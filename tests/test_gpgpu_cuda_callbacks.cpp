// The filters' CUDA launch callbacks against the stand-in driver: for every
// callback the kernel's argument list (records, pointers, texture modes and
// values read by position past the launch names) and the launch geometry,
// checked on the recorded launches.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "gpgpu/CompressedBlob.h"
#include "gpgpu/CudaBuffer.h"
#include "gpgpu/CudaCallbacks.h"
#include "gpgpu/CudaDevice.h"
#include "gpgpu/CudaDriver.h"
#include "gpgpu/CudaLaunchKit.h"
#include "gpgpu/SourceChunks.h"
#include "host/Exception.h"
#include "tests/cudastub/CudaStubTest.h"

namespace {

using VQ::GPGPU::Buffer;
using VQ::GPGPU::CUDABuffer;
using VQ::GPGPU::LaunchCallback;
using VQ::IP::KernelParam;
using VQ::IP::PixelFormat;
using VQ::IP::Rect;
using VQ::Testing::CudaStubTest;

// The expected arguments, one word each: "O" the output's record, "o" its
// pointer, "Ik"/"ik" input k's record/pointer, "Tkcp", "Tkcl", "Tkbp" input
// k's texture record (clamp or border, point or linear), "vN" the next
// parameter's N values, "s" a scratch pointer.
struct CallbackCase {
    // Also the key that tests look a case up by. Because the macro below stringizes the function's
    // identifier, this text and the callback it describes cannot drift apart.
    const char* name;
    LaunchCallback callback;
    // How many input buffers a normal run passes. The highest digit in the I, i and T words of a
    // case is one less than this, so LaunchGaussBlock2 with 9 inputs names i0 to i8. The digit is
    // read as a single character, which caps the notation at ten inputs.
    int inputs;
    // Words are separated by spaces and decoded by character position: kind at 0, input index or
    // value count at 1, then address mode at 2 and filter mode at 3 for textures. The order is the
    // kernel's parameter order, so moving a word changes both the generated module and the
    // expected launch.
    const char* arguments;
};

// The first use of fn makes the printable name and the second takes the address of the same
// function in VQ::CU, so a row needs just the bare identifier.
#define VQ_CASE(fn, n, args) CallbackCase{#fn, &VQ::CU::fn, n, args}

// Some tests pick rows by index (26 for LaunchBlend, 32 for LaunchMinMaxPass, 35 for
// LaunchShineMix) and assert the name straight after. A row inserted above those shifts them and
// makes the assertions fail, so append new rows at the end or adjust the indices.
const CallbackCase kCases[] = {
    VQ_CASE(LaunchBlurLayers, 3, "O T0cp T1cp T2cp v1 v1"),
    VQ_CASE(LaunchConvolveBlend, 1, "O T0cl v1 v1 v4"),
    VQ_CASE(LaunchConvolve, 1, "O T0cp v1 v1 v4"),
    VQ_CASE(LaunchConvolveBlend2, 1, "O T0cl v1 v1 v1 v4"),
    VQ_CASE(LaunchConvolve2, 1, "O T0cp v1 v1 v1 v4"),
    VQ_CASE(LaunchConvolveDTBlend, 1, "O T0cl v1 v1 v4 v1"),
    VQ_CASE(LaunchConvolveDT, 1, "O T0cp v1 v1 v4 v1"),
    VQ_CASE(LaunchSmartBlurBlend, 2, "O T0cl T1cp v1 v1 v4 v1"),
    VQ_CASE(LaunchSmartBlur, 2, "O T0cp T1cp v1 v1 v4 v1"),
    VQ_CASE(LaunchGaussResizeBlend, 1, "O T0cl v1 v1 v4"),
    VQ_CASE(LaunchGaussResize, 1, "O T0cp v1 v1 v4"),
    VQ_CASE(LaunchDTBlurSum1, 1, "o T0bp v4 v2 v2"),
    VQ_CASE(LaunchDTBlurSum2, 0, "o v2 v2"),
    VQ_CASE(LaunchDTBlurSum3, 2, "O i0 T1bp v4 v2 v2"),
    VQ_CASE(LaunchDTBlurBlock1, 8, "o i0 i1 i2 i3 i4 T5cp T6bp T7bp v4 v2 v2 v2"),
    VQ_CASE(LaunchDTBlurBlock2, 3, "o i0 i1 T2bp v2 v2 v2"),
    VQ_CASE(LaunchDTBlurBlock3, 5, "o i0 i1 i2 T3bp T4bp v4 v2 v2 v2"),
    VQ_CASE(LaunchDTBlurBlock5, 7, "O i0 i1 i2 i3 T4cp T5bp T6bp v4 v2 v2 v2"),
    VQ_CASE(LaunchDTBlurPlanar, 1, "O T0cp v1"),
    VQ_CASE(LaunchDTBlurImage, 1, "O T0cp v1"),
    VQ_CASE(LaunchDTBlurImageAddEdges, 2, "O T0cp T1cp v1"),
    VQ_CASE(LaunchGaussBlock0, 5, "o i0 i1 i2 i3 T4cp v4 v2 v1 v1 v2 v1"),
    VQ_CASE(LaunchGaussBlock1, 5, "o i0 i1 i2 i3 T4cp v4 v2 v1 v4 v1"),
    VQ_CASE(LaunchGaussBlock2, 9, "o i0 i1 i2 i3 i4 i5 i6 i7 i8 v2 v2 v2 v2 v2 v2 v2 v2"),
    VQ_CASE(LaunchGaussBlock3, 6, "O i0 i1 i2 i3 i4 T5cp v2 v1 v4 v1 v1"),
    VQ_CASE(LaunchGaussBlock3Hi, 7, "O i0 i1 i2 i3 i4 T5cp T6cp v2 v1 v4 v1 v1 v1"),
    VQ_CASE(LaunchBlend, 2, "O T0bp T1bp v1"),
    VQ_CASE(LaunchCC, 1, "O T0cp v1 v4"),
    VQ_CASE(LaunchColorKey, 2, "O T0cp T1cp v3 v3 v3"),
    VQ_CASE(LaunchColorKeyCC, 2, "O T0cp T1cp v3 v3 v3 v3"),
    VQ_CASE(LaunchTwoInput, 2, "O T0cp T1cp"),
    VQ_CASE(LaunchOneInput, 1, "O T0cp"),
    VQ_CASE(LaunchMinMaxPass, 1, "O T0cp v1 s"),
    VQ_CASE(LaunchGrain, 2, "O T0cp T1cp v1"),
    VQ_CASE(LaunchSharpen, 1, "O T0cp v1"),
    VQ_CASE(LaunchShineMix, 3, "O T0cp T1cp T2cp v1"),
    VQ_CASE(LaunchAutoBalance, 1, "o T0cp"),
    VQ_CASE(LaunchBalance, 1, "O T0cp v4 v4"),
    VQ_CASE(LaunchBalanceGamma, 1, "O T0cp v4 v4 v4"),
    VQ_CASE(LaunchEdges, 2, "O T0cp T1cp v4"),
    VQ_CASE(LaunchHSVCC, 1, "O T0cp v1 v2"),
    VQ_CASE(LaunchRamp, 0, "O v1 v1 v2 v2 v4 v4 v4 v4"),
    VQ_CASE(LaunchSolid, 0, "O v4"),
    VQ_CASE(LaunchTint, 1, "O T0cp v1 v1 v1 v1 v4 v4 v4 v4"),
    VQ_CASE(LaunchMask, 3, "O T0cp T1cp T2bp"),
    VQ_CASE(LaunchTranspose, 1, "O I0"),
};

// Extraction skips runs of whitespace, so "O  T0cp v1" gives three words and an empty text gives
// none. The position of a word in the result is the index of the kernel argument it describes.
std::vector<std::string> Words(const char* text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

uint32_t Size(const std::string& w)
{
    // A texture record is a 48-byte record followed by an 8-byte texture handle, which is why the
    // tests read the handle at offset 48. Values take four bytes apiece, so "v3" is 12. The
    // default covers "o", "i" and "s", which are plain 64-bit pointers.
    switch (w[0]) {
    case 'O': case 'I': return 48;
    case 'T': return 56;
    case 'v': return uint32_t(w[1] - '0') * 4;
    default: return 8;
    }
}

// PTX of one entry, "kmain", whose parameters have the expected sizes.
std::string Module(const std::vector<std::string>& words)
{
    // Each parameter is declared as a plain byte array, since only its size and position matter
    // here. For "O v1" the list becomes p0[48] and p1[4]. The body just returns, as the tests look
    // at what was bound and not at what a kernel computes.
    std::string ptx = ".visible .entry kmain(\n";
    // The separator goes in front of every parameter but the first, so no comma is left before the
    // closing parenthesis, which PTX would not accept.
    for (size_t i = 0; i < words.size(); ++i)
        ptx += (i ? ",\n" : "") + std::string("\t.param .align 8 .b8 p") + std::to_string(i) + "[" +
               std::to_string(Size(words[i])) + "]";
    return ptx + "\n)\n{ ret; }\n";
}

// Shared fixture of all the tests: it runs one callback through the whole device, program and
// buffer life cycle and then lets the test inspect the launch that the stub recorded. The stub,
// the operation table and the host come from the base class.
class CudaCallbacks : public CudaStubTest {
protected:
    void SetUp() override
    {
        // The base fixture has to be set up first, because the devices below are added to its
        // stub.
        CudaStubTest::SetUp();
        // The newest architecture comes first. The position numbers in the geometry test rely on
        // this order: 0 is 7.5, 1 is 5.0, 2 is 3.5, 3 is 3.2 and 4 is 2.1. Adding a device in
        // between would renumber the ones after it.
        stub.AddDevice("Turing", 7, 5, 40, 1500);
        stub.AddDevice("Maxwell", 5, 0, 16, 1000);
        stub.AddDevice("Kepler B", 3, 5, 8, 900);
        stub.AddDevice("Kepler", 3, 2, 8, 900);
        stub.AddDevice("Fermi", 2, 1, 8, 800);
    }
    // Runs after each test of this fixture, so a texture object that some launch created and did
    // not destroy fails the very test that made it.
    void TearDown() override { EXPECT_EQ(stub.Counter("texLive"), 0); }

    // Runs a callback on the device at that rank position with fresh
    // buffers; false when it threw.
    struct Run {
        // These have already been freed when Launch returns. Use the addresses saved in the
        // fixture's pointer list for comparisons and do not dereference the entries.
        std::vector<Buffer*> buffers;  // output, then inputs
        // Empty when the run went through, otherwise the text of the exception. Tests compare it
        // with "" so that a failure prints its message.
        std::string error;
    };
    // Takes a case through creating the device, building the module, attaching the callback,
    // running and releasing. The region is the launch rectangle and is independent of the buffers'
    // size. With nullOutput all buffers, the first one included, are handed over as inputs. A
    // non-negative input count overrides the case's own, which is how a test supplies too few.
    Run Launch(const CallbackCase& c, int position, const Rect& region, const std::vector<KernelParam>& params,
               bool nullOutput = false, int inputs = -1)
    {
        // The position is selected through the option text, so position 3 gives "config=no
        // device=3" and with it the 3.2 device.
        const std::string options = "config=no device=" + std::to_string(position);
        void* device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, options.c_str());
        ops.BeginUse(&host, device);
        // The module is generated from the same words that the test later checks against, so its
        // parameter count and sizes fit the expectation by construction. What remains under test
        // is what the callback binds to them.
        const std::string ptx = Module(Words(c.arguments));
        void* program = ops.BuildProgramText(&host, device, ptx.c_str(), nullptr, nullptr, nullptr);
        // This ties the callback to the program and must come before the run, which has no other
        // way to learn how to launch this kernel. The function pointer travels through the
        // interface as void*, hence the cast.
        ops.SetProgramInfo(&host, device, program, 0, 0, reinterpret_cast<void*>(c.callback));
        Run run;
        const Rect rect{0, 0, 40, 20};
        const PixelFormat f;
        const int count = inputs >= 0 ? inputs : c.inputs;
        // The bound is inclusive because index 0 is the output: a case with 2 inputs gets 3
        // buffers, and input k sits at index k + 1. All are 40 x 20 whatever the launch region is,
        // so the geometry cases can use larger regions without larger buffers.
        for (int i = 0; i <= count; ++i)
            run.buffers.push_back(ops.CreateTempBuffer(&host, device, &rect, &f, 2));
        std::vector<KernelParam> list = params;
        // The list is passed as a bare pointer without a length, so an empty parameter has to mark
        // its end.
        list.push_back(KernelParam{});
        // Catching the exception here lets the release calls below run after a refused launch too.
        // Without that, a test that expects an error would leave its buffers, program and device
        // behind. Other exception types are not caught and fail the test.
        try {
            if (nullOutput)
                ops.RunProgram(&host, device, program, &region, nullptr, run.buffers.data(), run.buffers.size(),
                               list.data());
            else
                ops.RunProgram(&host, device, program, &region, run.buffers[0], run.buffers.data() + 1,
                               run.buffers.size() - 1, list.data());
        } catch (const VQ::Exception& e) {
            run.error = e.what();
        }
        // The pointers stay readable for the checks: the stand-in keeps its
        // memory map, the records are compared by address only.
        for (Buffer* b : run.buffers) {
            // Addresses are appended and not replaced, in the order output, input 0, input 1 and
            // so on. A test that compares pointers therefore clears the list before calling
            // Launch, or index 0 would still belong to an earlier run. They must be read before
            // the buffer is freed on the next line.
            pointers.push_back(static_cast<CUDABuffer*>(b)->devicePointer);
            ops.FreeBuffer(&host, device, b);
        }
        // Release runs in the reverse order of creation: the buffers are gone by now, then the
        // program, then the use of the device, and the device itself last.
        ops.FreeProgram(&host, device, program);
        ops.EndUse(&host, device);
        ops.DestroyDevice(&host, device);
        return run;
    }
    // A value list for the case: each "vN" word a parameter of N integers
    // numbered from 100, after launch names that must be skipped.
    static std::vector<KernelParam> Values(const CallbackCase& c, bool withLaunchNames)
    {
        std::vector<KernelParam> list;
        // The launch names go in front on purpose. A callback that read the list by plain position
        // would take 1, 4096 and 0 as its first values, and the comparison with 100 and up would
        // show it.
        if (withLaunchNames) {
            list.push_back(KernelParam::Ints("outputs", 1));
            list.push_back(KernelParam::Ints("localmem", 4096));
            list.push_back(KernelParam::Ints("writemask", 0));
        }
        // Each "v" word starts ten above the previous one. With at most four values per word the
        // ranges cannot overlap, so a swapped or shifted argument shows up as a wrong number. For
        // "v1 v2" the list holds 100, then 110 and 111.
        int32_t next = 100;
        for (const std::string& w : Words(c.arguments)) {
            if (w[0] == 'v') {
                const int n = w[1] - '0';
                // Four numbers are passed in any case and the last argument says how many of them
                // count, so "v2" starting at 110 is a parameter of the two integers 110 and 111.
                list.push_back(KernelParam::Ints("value", next, next + 1, next + 2, next + 3, n));
                next += 10;
            } else if (w[0] == 's') {
                // A scratch request and not a value: the kernel receives a pointer for it. It
                // stands in the list where the "s" word stands, and it does not advance the
                // numbering.
                list.push_back(KernelParam::Ints("globalmem0", 4, 3, 0, 0, 2));
            }
        }
        return list;
    }
    // The newest recorded launch. It needs at least one launch to exist, and after a refused run
    // it would still return the one before, which is why callers assert an empty error first.
    const CudaStubLaunch* Last() { return stub.Launch(stub.LaunchCount() - 1); }
    template <class T>
    T Get(const CudaStubLaunch* l, size_t arg, size_t offset = 0)
    {
        T v;
        // The recorded arguments are raw bytes, so the value is copied out instead of being read
        // through a cast pointer, which could break alignment and aliasing rules. The offset
        // counts bytes within the argument; the caller must keep offset plus the size of T inside
        // it.
        std::memcpy(&v, l->argBytes[arg] + offset, sizeof v);
        return v;
    }
    std::vector<uint32_t> Dims(const CudaStubLaunch* l)
    {
        // Block sizes first, then grid sizes, the same order as the expected lists in the geometry
        // test, so that one vector comparison covers all six.
        return {l->block[0], l->block[1], l->block[2], l->grid[0], l->grid[1], l->grid[2]};
    }

    std::vector<uint64_t> pointers;  // device pointers of the last run's buffers
};

TEST_F(CudaCallbacks, EveryCallbackBindsItsArgumentsInOrder)
{
    for (const CallbackCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // Launch appends to this list, so it is emptied here to make index 0 the output of this
        // very run.
        pointers.clear();
        const int before = stub.LaunchCount();
        const Run run = Launch(c, 0, Rect{0, 0, 40, 20}, Values(c, true));
        ASSERT_EQ(run.error, "");
        // Exactly one launch per run: a callback that launched twice or not at all would otherwise
        // leave the checks below looking at the wrong record.
        ASSERT_EQ(stub.LaunchCount(), before + 1);
        const CudaStubLaunch* l = Last();
        EXPECT_STREQ(l->name, "kmain");
        EXPECT_EQ(l->sharedBytes, 0u);  // "localmem" never reaches a callback's launch
        const std::vector<std::string> words = Words(c.arguments);
        // Has to be fatal, since the loop below indexes the recorded arguments by word position
        // and would read past them if fewer had been bound.
        ASSERT_EQ(l->argCount, int(words.size()));
        // Mirrors the numbering in Values, a start of 100 and a step of 10. Change the two
        // together.
        int32_t next = 100;
        for (size_t a = 0; a < words.size(); ++a) {
            const std::string& w = words[a];
            SCOPED_TRACE(w);
            EXPECT_EQ(l->argSize[a], Size(w));
            // The digit of a "v" word is a count and not an index, and "O", "o" and "s" have no
            // digit at all, so k stays 0 for these. For "T5cp" it is 5.
            const int k = (w.size() > 1 && w[0] != 'v') ? w[1] - '0' : 0;
            switch (w[0]) {
            // A record begins with the device pointer, so the first eight bytes can be compared
            // the same way whether the argument is a whole record or a bare pointer. The size
            // check above tells the two apart.
            case 'O': case 'o': EXPECT_EQ(Get<uint64_t>(l, a), pointers[0]); break;
            // Shifted by one because the output holds index 0: "i3" has to match the fifth buffer
            // that was created.
            case 'I': case 'i': EXPECT_EQ(Get<uint64_t>(l, a), pointers[size_t(k) + 1]); break;
            case 'T': {
                EXPECT_EQ(Get<uint64_t>(l, a), pointers[size_t(k) + 1]);
                CudaStubTexture t{};
                // The handle sits behind the 48 bytes of the record. The lookup must report
                // success before the fields are compared, otherwise they would be the zeros that t
                // was initialised with.
                ASSERT_EQ(stub.Texture(Get<uint64_t>(l, a, 48), &t), 1);
                EXPECT_EQ(t.devPtr, pointers[size_t(k) + 1]);
                // Letters other than "b" mean clamp here, and in the next check letters other than
                // "l" mean point. So "T6bp" expects border addressing with point sampling.
                EXPECT_EQ(t.addressMode, w[2] == 'b' ? VQ::CU::CU_TR_ADDRESS_MODE_BORDER : VQ::CU::CU_TR_ADDRESS_MODE_CLAMP);
                EXPECT_EQ(t.filterMode, w[3] == 'l' ? VQ::CU::CU_TR_FILTER_MODE_LINEAR : VQ::CU::CU_TR_FILTER_MODE_POINT);
                EXPECT_EQ(t.flags, 0u);  // unnormalised, read as normalised floats
                break;
            }
            case 'v':
                // The values of one parameter are packed without gaps, so value i is found i * 4
                // bytes in. For a "v4" that starts at 120 the bytes at 8 must hold 122.
                for (int i = 0; i < w[1] - '0'; ++i)
                    EXPECT_EQ(Get<int32_t>(l, a, size_t(i) * 4), next + i);
                next += 10;
                break;
            // The address is chosen during the launch and is unknown to the test, so it can merely
            // be required to be non-null. The size of the scratch buffer is checked in a test of
            // its own.
            case 's': EXPECT_NE(Get<uint64_t>(l, a), 0u); break;
            }
        }
    }
}

// "global" and "local" of a launch.
std::vector<KernelParam> DTSizes(int32_t gx, int32_t gy, int32_t lx, int32_t ly)
{
    // Both are two-value parameters, threads across and down, and the expected grid is one divided
    // by the other: 96 x 8 threads in blocks of 32 x 4 make a grid of 3 x 2.
    return {KernelParam::Ints("global", gx, gy, 0, 0, 2), KernelParam::Ints("local", lx, ly, 0, 0, 2)};
}

TEST_F(CudaCallbacks, LaunchGeometry)
{
    // Returns a copy of the row with that name. A name that matches nothing yields the first row,
    // so spell the names below exactly as in the table.
    const auto Find = [](const char* name) {
        for (const CallbackCase& c : kCases)
            if (std::string(c.name) == name)
                return c;
        return kCases[0];
    };
    struct Case {
        const char* callback;
        int position;  // 0 Turing 7.5, 1 Maxwell 5.0, 2 Kepler 3.5, 3 Kepler 3.2, 4 Fermi 2.1
        // Given as left, top, right, bottom. Only the extent decides the grid: {5, 2, 135, 5} is
        // 130 x 3 and expects the same 3 x 3 blocks of 64 x 1 as {0, 0, 130, 3}.
        Rect region;
        // Empty means the callback's own shape. With "local" alone, the thread count stays the one
        // rounded up to the callback's own blocks: transposing 33 x 17 in blocks of 16 x 16 covers
        // 48 x 32 threads, and blocks of 8 x 8 then give a 6 x 4 grid, not the 5 x 3 that 33 x 17
        // itself would need.
        std::vector<KernelParam> sizes;
        // Grid sizes are rounded up so that a partial block at the edge is still launched. A
        // region of 200 x 9 in blocks of 128 x 1 gives 2 x 9, and in blocks of 128 x 4 it gives 2
        // x 3.
        std::vector<uint32_t> dims;  // block x, y, z, grid x, y, z
    } cases[] = {
        // One row a block where major x 100 + minor lies from 300 to 349
        // (3.2 and 3.5 alike), four rows below and above.
        {"LaunchGaussBlock0", 3, {0, 0, 200, 9}, {}, {128, 1, 1, 2, 9, 1}},
        {"LaunchGaussBlock0", 2, {0, 0, 200, 9}, {}, {128, 1, 1, 2, 9, 1}},
        {"LaunchGaussBlock0", 1, {0, 0, 200, 9}, {}, {128, 4, 1, 2, 3, 1}},
        {"LaunchGaussBlock0", 4, {0, 0, 200, 9}, {}, {128, 4, 1, 2, 3, 1}},
        {"LaunchGaussBlock1", 0, {0, 0, 200, 9}, {}, {128, 1, 1, 2, 9, 1}},
        // The cosine-series blur's stages as its node launches them: blocks
        // of 128 threads over 32 columns each, a row of blocks per chunk or
        // per block of 32 rows.
        {"LaunchGaussBlock0",
         0,
         {0, 0, 70, 40},
         {KernelParam::Ints("global", 384, 2, 0, 0, 2), KernelParam::Ints("local", 128, 1, 0, 0, 2)},
         {128, 1, 1, 3, 2, 1}},
        {"LaunchGaussBlock2",
         0,
         {0, 0, 96, 3},
         {KernelParam::Ints("global", 384, 1, 0, 0, 2), KernelParam::Ints("local", 128, 1, 0, 0, 2)},
         {128, 1, 1, 3, 1, 1}},
        {"LaunchGaussBlock3",
         1,
         {0, 0, 70, 40},
         {KernelParam::Ints("global", 384, 2, 0, 0, 2), KernelParam::Ints("local", 128, 1, 0, 0, 2)},
         {128, 1, 1, 3, 2, 1}},
        {"LaunchGaussBlock3Hi", 0, {0, 0, 200, 9}, {}, {128, 1, 1, 2, 9, 1}},
        {"LaunchAutoBalance", 0, {0, 0, 300, 10}, {}, {256, 1, 1, 2, 10, 1}},
        {"LaunchTranspose", 0, {0, 0, 33, 17}, {}, {16, 16, 1, 3, 2, 1}},
        {"LaunchDTBlurSum1", 0, {0, 0, 70, 9}, {}, {32, 4, 1, 3, 3, 1}},
        {"LaunchDTBlurPlanar", 0, {0, 0, 130, 3}, {}, {64, 1, 1, 3, 3, 1}},
        {"LaunchBalance", 0, {0, 0, 130, 3}, {}, {64, 1, 1, 3, 3, 1}},
        {"LaunchBlend", 0, {0, 0, 130, 3}, {}, {64, 1, 1, 3, 3, 1}},
        {"LaunchBlend", 0, {5, 2, 135, 5}, {}, {64, 1, 1, 3, 3, 1}},
        // The filters' "global" and "local" replace the shapes; a global
        // size that is not a multiple of the local one gets its last,
        // partial block too (100 = 3 x 32 + 4, 50 = 6 x 8 + 2).
        {"LaunchBlend",
         0,
         {0, 0, 130, 3},
         {KernelParam::Ints("global", 100, 50, 0, 0, 2), KernelParam::Ints("local", 32, 8, 0, 0, 2)},
         {32, 8, 1, 4, 7, 1}},
        {"LaunchBalance",
         0,
         {0, 0, 130, 3},
         {KernelParam::Ints("global", 129, 3, 0, 0, 2), KernelParam::Ints("local", 64, 1, 0, 0, 2)},
         {64, 1, 1, 3, 3, 1}},
        {"LaunchDTBlurBlock2",
         0,
         {0, 0, 64, 64},
         {KernelParam::Ints("global", 256, 8, 0, 0, 2), KernelParam::Ints("local", 128, 1, 0, 0, 2)},
         {128, 1, 1, 2, 8, 1}},
        {"LaunchTranspose", 0, {0, 0, 33, 17}, {KernelParam::Ints("local", 8, 8, 0, 0, 2)}, {8, 8, 1, 6, 4, 1}},
        // The domain-transform blocks over a 70 x 45 launch rect (3 x 2 blocks
        // of 32): "global" and "local" as the node's block launch gives them.
        {"LaunchDTBlurSum1", 0, {0, 0, 70, 45}, DTSizes(96, 8, 32, 4), {32, 4, 1, 3, 2, 1}},
        {"LaunchDTBlurSum2", 0, {0, 0, 70, 45}, DTSizes(32, 8, 32, 4), {32, 4, 1, 1, 2, 1}},
        {"LaunchDTBlurSum2", 0, {0, 0, 70, 45}, DTSizes(96, 4, 32, 4), {32, 4, 1, 3, 1, 1}},
        {"LaunchDTBlurSum3", 0, {0, 0, 70, 45}, DTSizes(96, 8, 32, 4), {32, 4, 1, 3, 2, 1}},
        {"LaunchDTBlurBlock1", 0, {0, 0, 70, 45}, DTSizes(384, 2, 128, 1), {128, 1, 1, 3, 2, 1}},
        {"LaunchDTBlurBlock2", 0, {0, 0, 70, 45}, DTSizes(32, 8, 32, 4), {32, 4, 1, 1, 2, 1}},
        {"LaunchDTBlurBlock2", 0, {0, 0, 70, 45}, DTSizes(96, 4, 32, 4), {32, 4, 1, 3, 1, 1}},
        {"LaunchDTBlurBlock3", 0, {0, 0, 70, 45}, DTSizes(384, 2, 128, 1), {128, 1, 1, 3, 2, 1}},
        {"LaunchDTBlurBlock5", 0, {0, 0, 70, 45}, DTSizes(384, 2, 128, 1), {128, 1, 1, 3, 2, 1}},
        // The planar converter: one thread per column and four-row group.
        {"LaunchDTBlurPlanar", 0, {3, 4, 133, 7}, {}, {64, 1, 1, 3, 3, 1}},
    };
    for (const Case& g : cases) {
        SCOPED_TRACE(std::string(g.callback) + " at " + std::to_string(g.position));
        const CallbackCase c = Find(g.callback);
        std::vector<KernelParam> list = g.sizes;
        // No extra launch names here, because the case brings its own "global" and "local" and the
        // added ones could blur which setting led to the result.
        const std::vector<KernelParam> values = Values(c, false);
        list.insert(list.end(), values.begin(), values.end());
        // Fatal on an error, as the newest launch would then be that of the previous case and its
        // dimensions would be compared by mistake.
        ASSERT_EQ(Launch(c, g.position, g.region, list).error, "");
        EXPECT_EQ(Dims(Last()), g.dims);
    }
}

TEST_F(CudaCallbacks, TheOpacityOfABlendIsItsFourthArgument)
{
    const CallbackCase blend = kCases[26];
    ASSERT_STREQ(blend.name, "LaunchBlend");
    // The two sizes have one value each and come before the opacity. They must be skipped by name,
    // or the bits of 64 would end up in the kernel's float.
    std::vector<KernelParam> list = {KernelParam::Ints("global", 64), KernelParam::Ints("local", 64),
                                     KernelParam::Floats("opacity", 0.75f)};
    ASSERT_EQ(Launch(blend, 0, Rect{0, 0, 40, 20}, list).error, "");
    EXPECT_EQ(Last()->argCount, 4);
    // Index 3 follows the output record and the two texture records. The exact comparison is sound
    // because 0.75 has an exact binary representation.
    EXPECT_EQ(Get<float>(Last(), 3), 0.75f);
}

TEST_F(CudaCallbacks, WithoutAnOutputTheFirstInputIsWritten)
{
    // One callback with two inputs and one with a single input, so the shift of the inputs is seen
    // for both counts.
    for (const char* name : {"LaunchTwoInput", "LaunchDTBlurImage"}) {
        SCOPED_TRACE(name);
        // A starting value that the search below replaces.
        CallbackCase c = kCases[0];
        for (const CallbackCase& k : kCases)
            if (std::string(k.name) == name)
                c = k;
        pointers.clear();
        // The buffers are inputs only: inputs[0] is written.
        ASSERT_EQ(Launch(c, 0, Rect{0, 0, 40, 20}, Values(c, false), true).error, "");
        const CudaStubLaunch* l = Last();
        // With no output given, the first buffer of the input list takes the output's place and
        // the inputs proper begin at the second. For LaunchTwoInput three buffers are passed, and
        // arguments 0, 1 and 2 must point at buffers 0, 1 and 2.
        EXPECT_EQ(Get<uint64_t>(l, 0), pointers[0]);
        EXPECT_EQ(Get<uint64_t>(l, 1), pointers[1]);
        // LaunchDTBlurImage has a parameter value as its third argument, so there is no pointer to
        // compare there.
        if (c.inputs == 2) {
            EXPECT_EQ(Get<uint64_t>(l, 2), pointers[2]);
        }
    }
}

TEST_F(CudaCallbacks, OldDevicesGetRecordsWithoutTextureObjects)
{
    // LaunchMask takes nothing but textures as inputs, while LaunchDTBlurBlock1 mixes five plain
    // pointers with three textures, so the records are also checked at later argument positions.
    for (const char* name : {"LaunchMask", "LaunchDTBlurBlock1"}) {
        SCOPED_TRACE(name);
        CallbackCase c = kCases[0];
        for (const CallbackCase& k : kCases)
            if (std::string(k.name) == name)
                c = k;
        pointers.clear();
        // Taken before the run, since the counter goes on across the cases of this loop; it must
        // be the same afterwards.
        const int textures = stub.Counter("texCreate");
        // Position 4 is the 2.1 device, the oldest one in the fixture.
        ASSERT_EQ(Launch(c, 4, Rect{0, 0, 40, 20}, Values(c, false)).error, "");
        EXPECT_EQ(stub.Counter("texCreate"), textures);
        const std::vector<std::string> words = Words(c.arguments);
        for (size_t a = 0; a < words.size(); ++a)
            if (words[a][0] == 'T') {
                // The argument keeps its layout on such a device, with a zero where the handle
                // would be, while the pointer and the rectangle in the record are filled in as
                // usual.
                EXPECT_EQ(Get<uint64_t>(Last(), a, 48), 0u);
                EXPECT_EQ(Get<uint64_t>(Last(), a), pointers[size_t(words[a][1] - '0') + 1]);
                EXPECT_EQ(Get<int32_t>(Last(), a, 24), 40);  // the buffer's own rect
            }
    }
}

TEST_F(CudaCallbacks, TooFewInputsOrValuesLaunchNothing)
{
    // Remembered so that the last check can show that both refused runs stopped before reaching
    // the driver's launch call.
    const int launches = stub.LaunchCount();
    const CallbackCase shine = kCases[35];
    ASSERT_STREQ(shine.name, "LaunchShineMix");
    // The parameter list is complete and just one of the three inputs is left out, so the message
    // can be put down to the input alone. The next call does the reverse, with all inputs and no
    // parameters.
    EXPECT_EQ(Launch(shine, 0, Rect{0, 0, 8, 8}, Values(shine, false), false, 2).error,
              "Driver_CU_RunProgram: missing input");
    EXPECT_EQ(Launch(shine, 0, Rect{0, 0, 8, 8}, {}).error, "Driver_CU_RunProgram: missing parameter");
    EXPECT_EQ(stub.LaunchCount(), launches);
}

TEST_F(CudaCallbacks, MinMaxScratchIsSizedByItsAxis)
{
    const CallbackCase minmax = kCases[32];
    ASSERT_STREQ(minmax.name, "LaunchMinMaxPass");
    // "globalmem1" {4, 3} with 4 rows per block and 10 blocks down: 480 bytes.
    const std::vector<KernelParam> list = {KernelParam::Ints("local", 16, 4, 0, 0, 2),
                                           KernelParam::Ints("global", 32, 40, 0, 0, 2),
                                           KernelParam::Ints("radius", 3), KernelParam::Ints("globalmem1", 4, 3, 0, 0, 2)};
    // Read before Launch because the run's own buffers count too: one output, one input and the
    // scratch buffer make three allocations.
    const int allocations = stub.Counter("memAlloc");
    ASSERT_EQ(Launch(minmax, 0, Rect{0, 0, 40, 20}, list).error, "");
    // One scratch buffer after the two buffers of the run, of 480 bytes.
    EXPECT_EQ(stub.Counter("memAlloc"), allocations + 3);
    // The product is 4 x 3 x 4 rows x 10 blocks = 480, the 10 coming from 40 rows in blocks of 4.
    // Sized over the columns instead it would be 4 x 3 x 16 x 2 = 384, so the uneven sizes chosen
    // above tell the two axes apart. This holds the width of the latest allocation, so the scratch
    // buffer has to be allocated after the run's buffers.
    EXPECT_EQ(stub.LastAllocWidth(), 480u);
    // The radius follows the output and the texture record, although "local" and "global" stand
    // before it in the list, and the scratch pointer comes after it.
    EXPECT_EQ(Get<int32_t>(Last(), 2), 3);
    EXPECT_NE(Get<uint64_t>(Last(), 3), 0u);
}

} // namespace

namespace VQ::Kernels {
// These declarations have to stand outside the unnamed namespace, which is closed above and
// reopened below. Inside it they would name separate objects local to this unit and would not link
// to the real tables. The arrays have no length here, so the test reads just their first element.
extern const VQ::GPGPU::SourceChunk CudaDifference[];
extern const VQ::GPGPU::SourceChunk CudaCopyAlpha[];
extern const VQ::GPGPU::SourceChunk CudaSharpen[];
extern const VQ::GPGPU::SourceChunk CudaBalance[];
extern const VQ::GPGPU::SourceChunk CudaMask[];
extern const VQ::GPGPU::SourceChunk CudaRamp[];
extern const VQ::GPGPU::SourceChunk CudaSolid[];
extern const VQ::GPGPU::SourceChunk CudaShine[];
extern const VQ::GPGPU::SourceChunk CudaBlurLayers[];
extern const VQ::GPGPU::SourceChunk CudaTint[];
extern const VQ::GPGPU::SourceChunk CudaHSVCC[];
extern const VQ::GPGPU::SourceChunk CudaEdges[];
extern const VQ::GPGPU::SourceChunk CudaCC[];
extern const VQ::GPGPU::SourceChunk CudaColorKey[];
extern const VQ::GPGPU::SourceChunk CudaMinMax[];
extern const VQ::GPGPU::SourceChunk CudaTransposeBuffer[];
extern const VQ::GPGPU::SourceChunk CudaConvolve[];
extern const VQ::GPGPU::SourceChunk CudaGaussBlur[];
extern const VQ::GPGPU::SourceChunk CudaConvolveDT[];
extern const VQ::GPGPU::SourceChunk CudaGaussResize[];
extern const VQ::GPGPU::SourceChunk CudaDomainTransformImage[];
extern const VQ::GPGPU::SourceChunk CudaDomainTransform[];
} // namespace VQ::Kernels

namespace {

// Fields not set here keep their defaults. In the table below, type 0 goes with entries ending in
// UInt8, 2 with UInt16, 3 with SInt16, 4 with Half and 5 with Float; where an entry names a
// channel order, 27 goes with RGBA, 108 with ARGB and 147 with BGRA.
PixelFormat Layout(int32_t type, uint8_t order, int32_t channels = 4)
{
    PixelFormat f;
    f.type = type;
    f.order = order;
    f.channels = channels;
    return f;
}

// The filters' stored modules link, hold the variants their formats ask for,
// and take exactly the arguments their callbacks bind.
TEST_F(CudaCallbacks, TheFiltersModulesMatchTheirCallbacks)
{
    // The cosine-series blur's stage values.
    const KernelParam gbBounds = KernelParam::Ints("dst_bounds", 0, 0, 30, 7, 4);
    // The test compares entry names and argument sizes and not the values, so what matters in
    // these parameters is how many values they hold: two integers here make an 8-byte argument.
    const KernelParam gbCarry = KernelParam::Ints("carry_bounds", 128, 64, 0, 0, 2);
    const KernelParam gbR = KernelParam::Ints("r", 5), gbOmega = KernelParam::Floats("omega", 0.5f);
    const KernelParam gbPair = KernelParam::Floats("ak", 1, 2, 0, 0, 2);
    const KernelParam gbOrder = KernelParam::Ints("order", 2);
    // Rows reuse this, and the two below it, for any parameter of one, four or three floats,
    // whatever the filter calls it. That works because callbacks take values by position. They
    // account for the 4, 16 and 12 in the size lists.
    const KernelParam scale = KernelParam::Floats("scale", 0.5f);
    const KernelParam four = KernelParam::Floats("v", 1, 2, 3, 4, 4);
    const KernelParam three = KernelParam::Floats("v", 1, 2, 3, 0, 3);
    const KernelParam support = KernelParam::Ints("support", 7);
    const KernelParam subsample = KernelParam::Ints("subsample", 2);
    const KernelParam rect4 = KernelParam::Ints("full_rect", 0, 0, 30, 7, 4);
    const KernelParam pair = KernelParam::Ints("size", 1, 1, 0, 0, 2);
    const KernelParam exponents = KernelParam::Floats("a", -0.5f, -0.25f, 0, 0, 2);
    // Within this test the struct hides the PTX-building function of the same name; here the
    // modules come from the stored tables.
    struct Module {
        const VQ::GPGPU::SourceChunk* table;
        // Null leaves the entry's base name at "kmain"; "KERNEL=Sharpen" leads to an entry that
        // begins with "Sharpen".
        const char* options;
        LaunchCallback callback;
        int inputs;
        std::vector<KernelParam> params;
        // Used for the output and all the inputs of the row. It decides the suffix of the entry
        // that has to be chosen: the same balance kernel expects BGRA_UInt16 for one format and
        // ARGB_Half for another. Some kernels, such as DTBlurSumX1, have a single variant and no
        // suffix.
        PixelFormat format;
        const char* entry;
        // Bytes per argument in kernel order. For Grain, {48, 56, 56, 4} is the output record, two
        // texture records and one float. When a callback binds something more or less, this list
        // and the callback's row in the first table change together.
        std::vector<uint32_t> sizes;
    } modules[] = {
        {VQ::Kernels::CudaDifference, nullptr, &VQ::CU::LaunchTwoInput, 2, {}, Layout(0, 27), "kmain_4_UInt8",
         {48, 56, 56}},
        {VQ::Kernels::CudaDifference, nullptr, &VQ::CU::LaunchTwoInput, 2, {}, Layout(5, 147), "kmain_4_Float",
         {48, 56, 56}},
        {VQ::Kernels::CudaCopyAlpha, nullptr, &VQ::CU::LaunchTwoInput, 2, {}, Layout(0, 108), "kmain_ARGB_UInt8",
         {48, 56, 56}},
        {VQ::Kernels::CudaCopyAlpha, nullptr, &VQ::CU::LaunchTwoInput, 2, {}, Layout(2, 147), "kmain_BGRA_UInt16",
         {48, 56, 56}},
        {VQ::Kernels::CudaSharpen, "KERNEL=Sharpen", &VQ::CU::LaunchSharpen, 1, {scale}, Layout(0, 27),
         "Sharpen_UInt8", {48, 56, 4}},
        {VQ::Kernels::CudaSharpen, "KERNEL=Grain", &VQ::CU::LaunchGrain, 2, {scale}, Layout(3, 27), "Grain_SInt16",
         {48, 56, 56, 4}},
        {VQ::Kernels::CudaBalance, "KERNEL=Balance", &VQ::CU::LaunchBalance, 1, {four, four}, Layout(2, 147),
         "Balance_BGRA_UInt16", {48, 56, 16, 16}},
        {VQ::Kernels::CudaBalance, "KERNEL=BalanceGammaClamp", &VQ::CU::LaunchBalanceGamma, 1, {four, four, four},
         Layout(4, 108), "BalanceGammaClamp_ARGB_Half", {48, 56, 16, 16, 16}},
        {VQ::Kernels::CudaMask, "KERNEL=MaskRGBAlphaInv", &VQ::CU::LaunchMask, 3, {}, Layout(0, 27),
         "MaskRGBAlphaInv_RGBA_UInt8", {48, 56, 56, 56}},
        {VQ::Kernels::CudaMask, "KERNEL=MaskCompRGB", &VQ::CU::LaunchMask, 3, {}, Layout(5, 147),
         "MaskCompRGB_BGRA_Float", {48, 56, 56, 56}},
        {VQ::Kernels::CudaRamp, nullptr, &VQ::CU::LaunchRamp, 0,
         {KernelParam::Floats("amount1", 0.3f), KernelParam::Floats("amount2", 0.6f),
          KernelParam::Floats("point1", 1, 2, 0, 0, 2), KernelParam::Floats("direction", 0.1f, 0, 0, 0, 2), four, four,
          four, four},
         Layout(2, 108), "kmain_ARGB_UInt16", {48, 4, 4, 8, 8, 16, 16, 16, 16}},
        {VQ::Kernels::CudaSolid, nullptr, &VQ::CU::LaunchSolid, 0, {four}, Layout(3, 27), "kmain_RGBA_SInt16",
         {48, 16}},
        {VQ::Kernels::CudaShine, nullptr, &VQ::CU::LaunchShineMix, 3, {scale}, Layout(2, 27), "kmain_UInt16",
         {48, 56, 56, 56, 4}},
        {VQ::Kernels::CudaBlurLayers, nullptr, &VQ::CU::LaunchBlurLayers, 3, {scale, scale}, Layout(5, 27),
         "kmain_Float", {48, 56, 56, 56, 4, 4}},
        {VQ::Kernels::CudaTint, "KERNEL=TintSmoothstep", &VQ::CU::LaunchTint, 1,
         {scale, scale, scale, scale, four, four, four, four}, Layout(0, 147), "TintSmoothstep_BGRA_UInt8",
         {48, 56, 4, 4, 4, 4, 16, 16, 16, 16}},
        {VQ::Kernels::CudaHSVCC, nullptr, &VQ::CU::LaunchHSVCC, 1,
         {scale, KernelParam::Floats("ccSV", 1.5f, 0.5f, 0, 0, 2)}, Layout(5, 108), "kmain_ARGB_Float",
         {48, 56, 4, 8}},
        {VQ::Kernels::CudaEdges, "KERNEL=EdgesInv", &VQ::CU::LaunchEdges, 2, {four}, Layout(2, 108),
         "EdgesInv_ARGB_UInt16", {48, 56, 56, 16}},
        {VQ::Kernels::CudaCC, nullptr, &VQ::CU::LaunchCC, 1, {scale, four}, Layout(0, 27), "kmain_RGBA_UInt8",
         {48, 56, 4, 16}},
        {VQ::Kernels::CudaColorKey, "KERNEL=ColorKeyMaskInv", &VQ::CU::LaunchColorKey, 2, {three, three, three},
         Layout(4, 147), "ColorKeyMaskInv_BGRA_Half", {48, 56, 56, 12, 12, 12}},
        {VQ::Kernels::CudaColorKey, "KERNEL=ColorKeyCC", &VQ::CU::LaunchColorKeyCC, 2, {three, three, three, three},
         Layout(0, 27), "ColorKeyCC_RGBA_UInt8", {48, 56, 56, 12, 12, 12, 12}},
        {VQ::Kernels::CudaMinMax, "KERNEL=MaxY", &VQ::CU::LaunchMinMaxPass, 1,
         {KernelParam::Ints("radius", 2), KernelParam::Ints("globalmem1", 20, 4, 0, 0, 2)}, Layout(0, 27),
         "MaxY_UInt8", {48, 56, 4, 8}},
        {VQ::Kernels::CudaMinMax, "KERNEL=Min", &VQ::CU::LaunchOneInput, 1, {}, Layout(5, 108), "Min_Float",
         {48, 56}},
        {VQ::Kernels::CudaBalance, "KERNEL=AutoBalance", &VQ::CU::LaunchAutoBalance, 1, {}, Layout(0, 147),
         "AutoBalance_BGRA_UInt8", {8, 56}},
        {VQ::Kernels::CudaBalance, "KERNEL=AutoBalance", &VQ::CU::LaunchAutoBalance, 1, {}, Layout(3, 108),
         "AutoBalance_ARGB_SInt16", {8, 56}},
        {VQ::Kernels::CudaBalance, "KERNEL=AutoBalance15", &VQ::CU::LaunchAutoBalance, 1, {}, Layout(2, 147),
         "AutoBalance15_BGRA_UInt16", {8, 56}},
        {VQ::Kernels::CudaTransposeBuffer, nullptr, &VQ::CU::LaunchTranspose, 1, {}, Layout(5, 27), "kmain_4_Float",
         {48, 48}},
        {VQ::Kernels::CudaTransposeBuffer, nullptr, &VQ::CU::LaunchTranspose, 1, {}, Layout(5, 27, 1),
         "kmain_1_Float", {48, 48}},
        {VQ::Kernels::CudaTransposeBuffer, nullptr, &VQ::CU::LaunchTranspose, 1, {}, Layout(3, 147),
         "kmain_4_SInt16", {48, 48}},
        {VQ::Kernels::CudaConvolve, "KERNEL=ConvolveX", &VQ::CU::LaunchConvolve, 1, {support, subsample, four},
         Layout(0, 27), "ConvolveX_4_UInt8", {48, 56, 4, 4, 16}},
        {VQ::Kernels::CudaConvolve, "KERNEL=ConvolveY", &VQ::CU::LaunchConvolve, 1, {support, subsample, four},
         Layout(5, 27, 1), "ConvolveY_1_Float", {48, 56, 4, 4, 16}},
        // A derivative on four float channels is not taken for the
        // one-channel Gaussian entry of the same words.
        {VQ::Kernels::CudaConvolve, "KERNEL=ConvolveX_1", &VQ::CU::LaunchConvolve, 1, {support, subsample, four},
         Layout(5, 27), "ConvolveX_1_RGBA_Float", {48, 56, 4, 4, 16}},
        {VQ::Kernels::CudaConvolve, "KERNEL=ConvolveBlendX_1", &VQ::CU::LaunchConvolveBlend, 1,
         {support, subsample, four}, Layout(4, 108), "ConvolveBlendX_1_ARGB_Half", {48, 56, 4, 4, 16}},
        {VQ::Kernels::CudaConvolve, "KERNEL=ConvolveBlendY_2", &VQ::CU::LaunchConvolveBlend2, 1,
         {scale, support, subsample, four}, Layout(2, 147), "ConvolveBlendY_2_BGRA_UInt16",
         {48, 56, 4, 4, 4, 16}},
        {VQ::Kernels::CudaConvolve, "KERNEL=ConvolveX_2", &VQ::CU::LaunchConvolve2, 1,
         {scale, support, subsample, four}, Layout(3, 108), "ConvolveX_2_ARGB_SInt16", {48, 56, 4, 4, 4, 16}},
        {VQ::Kernels::CudaConvolveDT, "KERNEL=ConvolveDTY_1", &VQ::CU::LaunchConvolveDT, 1,
         {support, subsample, four, scale}, Layout(0, 27), "ConvolveDTY_1_UInt8", {48, 56, 4, 4, 16, 4}},
        {VQ::Kernels::CudaConvolveDT, "KERNEL=ConvolveDTBlendX_1", &VQ::CU::LaunchConvolveDTBlend, 1,
         {support, subsample, four, scale}, Layout(5, 147), "ConvolveDTBlendX_1_Float", {48, 56, 4, 4, 16, 4}},
        {VQ::Kernels::CudaGaussResize, "KERNEL=GaussResizeBlendX", &VQ::CU::LaunchGaussResizeBlend, 1,
         {KernelParam::Ints("maxLen", 9), KernelParam::Floats("ratio", 1.0f), four}, Layout(5, 27),
         "GaussResizeBlendX_4_Float", {48, 56, 4, 4, 16}},
        {VQ::Kernels::CudaGaussResize, "KERNEL=GaussResizeY", &VQ::CU::LaunchGaussResize, 1,
         {KernelParam::Ints("maxLen", 9), KernelParam::Floats("ratio", 1.0f), four}, Layout(0, 108),
         "GaussResizeY_4_UInt8", {48, 56, 4, 4, 16}},
        // The cosine-series blur's stages ("GaussBlur"): the buffers'
        // pointers, the image's record, the values of each stage.
        {VQ::Kernels::CudaGaussBlur, "KERNEL=GaussBlock0", &VQ::CU::LaunchGaussBlock0, 5,
         {gbBounds, gbCarry, gbR, gbOmega, gbPair, gbOrder}, Layout(0, 27), "GaussBlock0_4_UInt8",
         {8, 8, 8, 8, 8, 56, 16, 8, 4, 4, 8, 4}},
        {VQ::Kernels::CudaGaussBlur, "KERNEL=GaussBlock1", &VQ::CU::LaunchGaussBlock1, 5,
         {gbBounds, gbCarry, gbR, four, gbOrder},
         Layout(2, 108), "GaussBlock1_4_UInt16", {8, 8, 8, 8, 8, 56, 16, 8, 4, 16, 4}},
        {VQ::Kernels::CudaGaussBlur, "KERNEL=GaussBlock2", &VQ::CU::LaunchGaussBlock2, 9,
         {gbCarry, gbCarry, gbCarry, gbCarry, gbPair, gbPair, gbPair, gbPair}, Layout(5, 27), "GaussBlock2_4_Float",
         {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
        {VQ::Kernels::CudaGaussBlur, "KERNEL=GaussBlock3", &VQ::CU::LaunchGaussBlock3, 6,
         {gbCarry, gbR, four, scale, gbOrder}, Layout(3, 147), "GaussBlock3_4_SInt16",
         {48, 8, 8, 8, 8, 8, 56, 8, 4, 16, 4, 4}},
        {VQ::Kernels::CudaGaussBlur, "KERNEL=GaussBlock3_Hi", &VQ::CU::LaunchGaussBlock3Hi, 7,
         {gbCarry, gbR, four, scale, scale, gbOrder}, Layout(4, 147), "GaussBlock3_Hi_4_Half",
         {48, 8, 8, 8, 8, 8, 56, 56, 8, 4, 16, 4, 4, 4}},
        {VQ::Kernels::CudaDomainTransformImage, "KERNEL=DTBlurImageDX", &VQ::CU::LaunchDTBlurImage, 1, {scale},
         Layout(3, 27), "DTBlurImageDX_SInt16", {48, 56, 4}},
        {VQ::Kernels::CudaDomainTransformImage, "KERNEL=DTBlurImageDY0", &VQ::CU::LaunchDTBlurImage, 1, {scale},
         Layout(4, 27), "DTBlurImageDY0_Half", {48, 56, 4}},
        {VQ::Kernels::CudaDomainTransformImage, "KERNEL=DTBlurImageAddEdges", &VQ::CU::LaunchDTBlurImageAddEdges, 2,
         {scale}, Layout(0, 27), "DTBlurImageAddEdges_UInt8", {48, 56, 56, 4}},
        // The domain-transform blocks: sums and carries in float, Block1 and
        // Block5 per sample type of the picture (the launch's lowest type).
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurSumX1", &VQ::CU::LaunchDTBlurSum1, 1, {rect4, pair, pair},
         Layout(5, 27, 1), "DTBlurSumX1", {8, 56, 16, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurSumY1", &VQ::CU::LaunchDTBlurSum1, 1, {rect4, pair, pair},
         Layout(5, 27, 1), "DTBlurSumY1", {8, 56, 16, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurSumX2", &VQ::CU::LaunchDTBlurSum2, 0, {pair, pair},
         Layout(5, 27, 1), "DTBlurSumX2", {8, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurSumY2", &VQ::CU::LaunchDTBlurSum2, 0, {pair, pair},
         Layout(5, 27, 1), "DTBlurSumY2", {8, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurSumX3", &VQ::CU::LaunchDTBlurSum3, 2, {rect4, pair, pair},
         Layout(5, 27, 1), "DTBlurSumX3", {48, 8, 56, 16, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurSumY3", &VQ::CU::LaunchDTBlurSum3, 2, {rect4, pair, pair},
         Layout(5, 27, 1), "DTBlurSumY3", {48, 8, 56, 16, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurBlock1", &VQ::CU::LaunchDTBlurBlock1, 8,
         {rect4, pair, pair, exponents}, Layout(0, 27), "DTBlurBlock1_UInt8",
         {8, 8, 8, 8, 8, 8, 56, 56, 56, 16, 8, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurBlock1", &VQ::CU::LaunchDTBlurBlock1, 8,
         {rect4, pair, pair, exponents}, Layout(5, 147), "DTBlurBlock1_Float",
         {8, 8, 8, 8, 8, 8, 56, 56, 56, 16, 8, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurBlock2", &VQ::CU::LaunchDTBlurBlock2, 3,
         {pair, pair, exponents}, Layout(5, 27, 1), "DTBlurBlock2", {8, 8, 8, 56, 8, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurBlock3", &VQ::CU::LaunchDTBlurBlock3, 5,
         {rect4, pair, pair, exponents}, Layout(5, 27, 1), "DTBlurBlock3", {8, 8, 8, 8, 56, 56, 16, 8, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurBlock4", &VQ::CU::LaunchDTBlurBlock2, 3,
         {pair, pair, exponents}, Layout(5, 27, 1), "DTBlurBlock4", {8, 8, 8, 56, 8, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurBlock5", &VQ::CU::LaunchDTBlurBlock5, 7,
         {rect4, pair, pair, exponents}, Layout(4, 108), "DTBlurBlock5_Half",
         {48, 8, 8, 8, 8, 56, 56, 56, 16, 8, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurBlock5", &VQ::CU::LaunchDTBlurBlock5, 7,
         {rect4, pair, pair, exponents}, Layout(3, 147), "DTBlurBlock5_SInt16",
         {48, 8, 8, 8, 8, 56, 56, 56, 16, 8, 8, 8}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurPlanar", &VQ::CU::LaunchDTBlurPlanar, 1,
         {KernelParam::Ints("offset", -2)}, Layout(0, 27), "DTBlurPlanar_UInt8", {48, 56, 4}},
        {VQ::Kernels::CudaDomainTransform, "KERNEL=DTBlurPlanar", &VQ::CU::LaunchDTBlurPlanar, 1,
         {KernelParam::Ints("offset", 0)}, Layout(5, 108), "DTBlurPlanar_Float", {48, 56, 4}},
    };
    // All modules share one device, so programs built one after another are also shown to live in
    // the same context. Without a "device=" option the choice of the device is left to the
    // default.
    void* device = ops.CreateDevice(&host, nullptr, nullptr, nullptr, 0, "config=no");
    ops.BeginUse(&host, device);
    for (const Module& m : modules) {
        SCOPED_TRACE(m.entry);
        // Unpacks the first chunk of the table. The blob owns the data handed to BuildProgram, so
        // it has to stay in scope until that call is done. A null pointer means the data could not
        // be unpacked and ends the test.
        VQ::GPGPU::CompressedBlob blob(m.table[0].stream, m.table[0].size);
        ASSERT_NE(blob.Data(), nullptr);
        void* program = ops.BuildProgram(&host, device, blob.Data(), 0, m.options, nullptr);
        ops.SetProgramInfo(&host, device, program, 0, 0, reinterpret_cast<void*>(m.callback));
        const Rect rect{0, 0, 30, 7};
        std::vector<Buffer*> buffers;
        // Inclusive again for the output, so a row without inputs, such as the ramp, still gets
        // one buffer. The input pointer passed below is then one past the end, which is fine with
        // a count of 0.
        for (int i = 0; i <= m.inputs; ++i)
            buffers.push_back(ops.CreateTempBuffer(&host, device, &rect, &m.format, 2));
        std::vector<KernelParam> list = m.params;
        list.push_back(KernelParam{});
        // Not wrapped in a try block: no row is expected to be refused, so an exception here is a
        // failure of the test.
        ops.RunProgram(&host, device, program, &rect, buffers[0], buffers.data() + 1, uint64_t(m.inputs), list.data());
        const CudaStubLaunch* l = Last();
        EXPECT_STREQ(l->name, m.entry);
        // Comparing whole vectors checks the number of arguments and each size at once, and a
        // mismatch prints both lists.
        EXPECT_EQ(std::vector<uint32_t>(l->argSize, l->argSize + l->argCount), m.sizes);
        for (Buffer* b : buffers)
            ops.FreeBuffer(&host, device, b);
        // Released within the loop so that each row starts with just the device in place, while
        // the device itself is ended and destroyed once after the last row.
        ops.FreeProgram(&host, device, program);
    }
    ops.EndUse(&host, device);
    ops.DestroyDevice(&host, device);
}

} // namespace
