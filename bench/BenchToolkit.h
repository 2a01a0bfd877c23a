// The toolkit started once for every benchmark that drives a window; false
// without a display (xvfb-run), where those benchmarks report an error.
#pragma once
#include <wx/app.h>
#include <wx/init.h>

#include <cstdlib>

namespace VQ::Bench {

class BenchApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

inline bool ToolkitReady()
{
    static const bool ready = [] {
        if (!std::getenv("DISPLAY"))
            return false;
        wxApp::SetInstance(new BenchApp);
        int argc = 1;
        char name[] = "velura_bench";
        char* argv[] = {name, nullptr};
        if (!wxEntryStart(argc, argv))
            return false;
        wxTheApp->CallOnInit();
        return true;
    }();
    return ready;
}

} // namespace VQ::Bench
