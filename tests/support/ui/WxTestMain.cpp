// The entry of every test program that opens windows: the toolkit starts once
// for the whole program on the X display the test command provides (a virtual
// one under xvfb-run), then GoogleTest runs. Listing the tests needs no
// display, so the build can discover them without one. PoCL's kernel cache
// is named before any test runs (the windows' renders may reach PoCL).
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/PoclCache.h"

namespace {

class TestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

bool OnlyListing(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    VQ::Testing::KeepPoclCacheFixed();
    // GoogleTest takes its own flags out of argv: look first.
    const bool listing = OnlyListing(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    if (listing)
        return RUN_ALL_TESTS();
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "These tests open windows: run them with a display (xvfb-run -a ...).\n");
        return 1;
    }
    wxApp::SetInstance(new TestApp);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    if (!wxEntryStart(wxArgc, wxArgv)) {
        std::fprintf(stderr, "The toolkit could not start on DISPLAY=%s.\n", std::getenv("DISPLAY"));
        return 1;
    }
    wxTheApp->CallOnInit();
    const int result = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
