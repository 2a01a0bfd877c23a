// The program's entry. Until the main window lands it only checks that a
// display is there, so that scripts/run.sh reports a missing one clearly.
#include <wx/app.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "velura: no display; start it under a desktop session or with xvfb-run\n");
        return 2;
    }
    wxInitializer init(argc, argv);
    return init.IsOk() ? 0 : 1;
}
