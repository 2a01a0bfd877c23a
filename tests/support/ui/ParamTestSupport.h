// Shared pieces of the parameter-control and parameter-frame window tests:
// a recorder of the parameter events that reach a window, toolkit asserts
// turned into test failures, and the event sequences a user's gestures
// produce.
#pragma once
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/debug.h>
#include <wx/slider.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include <string>
#include <vector>

#include "host/Parameters.h"
#include "ui/ParamEvents.h"

namespace VQ::Testing {

struct ParamEventRecord {
    wxEventType type;
    int index;
    long extra;
    void* record;
    // The record's value when the event arrived.
    VQ::Host::Param::ParameterValue value;
};

class ParamEventRecorder {
public:
    void Attach(wxWindow* window)
    {
        using namespace VQ::Host::Param;
        for (wxEventType t : {static_cast<wxEventType>(EVT_PARAM_BEFORE_CHANGE),
                              static_cast<wxEventType>(EVT_PARAM_CHANGING), static_cast<wxEventType>(EVT_PARAM_CHANGED),
                              static_cast<wxEventType>(EVT_PARAM_EDITED)})
            window->Bind(wxEventTypeTag<wxCommandEvent>(t), [this](wxCommandEvent& e) {
                ParamEventRecord r{e.GetEventType(), e.GetInt(), e.GetExtraLong(), e.GetClientData(), {}};
                if (r.record)
                    r.value = static_cast<VQ::Host::Param::Parameter*>(r.record)->value();
                events.push_back(r);
                e.Skip();
            });
    }
    size_t Count(wxEventType t) const
    {
        size_t n = 0;
        for (const auto& e : events)
            n += e.type == t;
        return n;
    }
    std::vector<wxEventType> Types() const
    {
        std::vector<wxEventType> t;
        for (const auto& e : events)
            t.push_back(e.type);
        return t;
    }
    void Clear() { events.clear(); }

    std::vector<ParamEventRecord> events;
};

// A toolkit assert would open a modal box that nobody answers: fail instead.
inline void FailOnToolkitAsserts()
{
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& msg) {
        ADD_FAILURE() << "toolkit assert " << file.utf8_string() << ":" << line << " " << func.utf8_string() << " "
                      << cond.utf8_string() << " " << msg.utf8_string();
    });
}

inline void SendScroll(wxSlider* slider, wxEventType type, int position)
{
    slider->SetValue(position);
    wxScrollEvent e(type, slider->GetId(), position, wxHORIZONTAL);
    e.SetEventObject(slider);
    slider->GetEventHandler()->ProcessEvent(e);
}

// Types into a text box and presses Enter.
inline void EnterText(wxTextCtrl* text, const wxString& value)
{
    text->ChangeValue(value);
    wxCommandEvent e(wxEVT_TEXT_ENTER, text->GetId());
    e.SetEventObject(text);
    e.SetString(value);
    text->GetEventHandler()->ProcessEvent(e);
}

// Types into a text box and moves the focus elsewhere.
inline void LeaveText(wxTextCtrl* text, const wxString& value)
{
    text->ChangeValue(value);
    wxFocusEvent e(wxEVT_KILL_FOCUS, text->GetId());
    e.SetEventObject(text);
    text->GetEventHandler()->ProcessEvent(e);
}

} // namespace VQ::Testing
