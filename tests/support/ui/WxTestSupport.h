// Helpers for tests that drive real windows.
#pragma once
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/utils.h>

#include <chrono>
#include <functional>
#include <thread>

namespace VQ::Testing {

// Runs the toolkit's pending events and idle handlers once.
inline void PumpEvents()
{
    if (wxTheApp) {
        wxTheApp->ProcessPendingEvents();
        wxYield();
        wxTheApp->ProcessIdle();
    }
}

// Pumps events until done() answers true or the time runs out; answers
// done()'s last value. For waits on another thread, never for timing.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return done();
        PumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace VQ::Testing
