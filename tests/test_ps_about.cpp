// The about box's GPU switches as the about text's status lines set them,
// and the box's answer from their final states.
#include <gtest/gtest.h>

#include <string>

#include "ps/AboutSwitches.h"

using namespace VQ::Host::PS;

TEST(AboutSwitches, TheStatusLinesDecide)
{
    struct Case {
        const char* name;
        std::string text;
        bool showOpenCL, openCL, showCUDA, cuda;
        int result;
    };
    const std::string head = "Velura 6.0.2";
    const Case cases[] = {
        {"both in use", head + "\n\nOpenCL: Enabled.\n\nCUDA: Enabled: compute capability 8.6.", true, true, true, true, 4},
        {"OpenCL off by its settings, no CUDA line",
         head + "\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt", true, false, false, true, 3},
        {"CUDA off by its settings",
         head + "\n\nCUDA: Disabled CUDA device: See VQ_CUDA_Devices.txt", false, true, true, false, 2},
        {"CUDA without a driver", head + "\n\nCUDA: Missing driver.", false, true, false, true, 4},
        {"Enabled on a later line", head + "\n\nCUDA: Missing driver.\nEnabled", false, true, false, true, 4},
        {"OpenCL needs the exact word", head + "\n\nOpenCL: Enabled but slow", false, true, false, true, 4},
        {"no markers", head, false, true, false, true, 4},
    };
    for (const Case& c : cases) {
        GpuSwitches s;
        SetGpuSwitchesFromText(s, c.text.c_str());
        EXPECT_EQ(s.showOpenCL, c.showOpenCL) << c.name;
        EXPECT_EQ(s.openCL, c.openCL) << c.name;
        EXPECT_EQ(s.showCUDA, c.showCUDA) << c.name;
        EXPECT_EQ(s.cuda, c.cuda) << c.name;
        EXPECT_EQ(AboutResult(s), c.result) << c.name;
    }
}

TEST(AboutSwitches, ABackEndNotOfferedStaysHidden)
{
    GpuSwitches s;
    SetGpuSwitchesFromText(s, "\n\nOpenCL: Enabled.\n\nCUDA: Enabled", false, false);
    EXPECT_FALSE(s.showOpenCL);
    EXPECT_FALSE(s.showCUDA);
    SetGpuSwitchesFromText(s, nullptr);
    EXPECT_FALSE(s.showOpenCL);
    EXPECT_FALSE(s.showCUDA);
}

// Switching the shown OpenCL switch on before OK: 4, the hidden CUDA
// switch keeping its initial state.
TEST(AboutSwitches, TheAnswerFollowsTheFinalStates)
{
    GpuSwitches s;
    SetGpuSwitchesFromText(s, "x\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt");
    EXPECT_EQ(AboutResult(s), 3);
    s.openCL = true;
    EXPECT_EQ(AboutResult(s), 4);
    s.openCL = false;
    s.cuda = false;
    EXPECT_EQ(AboutResult(s), 1);
}
