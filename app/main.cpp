// The program's entry: the toolkit runs SkinApp. A missing display is told in
// one line before the toolkit would fail with its own, less helpful, text.
#include <wx/app.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>

#include "app/ui/SkinApp.h"

wxIMPLEMENT_APP_NO_MAIN(SkinApp);

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "velura: no display; start it in a desktop session or under xvfb-run (xvfb-run -a velura ...)\n");
        return 2;
    }
    // Debug assertions are for developers, not photographers; informational
    // log messages still reach the log.
    SkinApp::rawArguments.assign(argv + 1, argv + argc);
    wxDisableAsserts();
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
