#include "ui/ParamEvents.h"

#include <wx/window.h>

namespace VQ::Host::Param {

// Defined in one unit so that the toolkit's counter hands them out in this
// order during static initialisation.
wxDEFINE_EVENT(EVT_PARAM_EDITED, wxCommandEvent);
wxDEFINE_EVENT(EVT_PARAM_CHANGED, wxCommandEvent);
wxDEFINE_EVENT(EVT_PARAM_CHANGING, wxCommandEvent);
wxDEFINE_EVENT(EVT_PARAM_BEFORE_CHANGE, wxCommandEvent);

bool SendCommandEvent(wxWindow* window, wxEventType type, int64_t integer, void* clientData, long extraLong)
{
    if (!window)
        return false;
    wxCommandEvent event(type, window->GetId());
    event.SetEventObject(window);
    // The event's integer is a C int in the toolkit; indices and the
    // pseudo-indices fit it.
    event.SetInt(static_cast<int>(integer));
    event.SetClientData(clientData);
    event.SetExtraLong(extraLong);
    event.ResumePropagation(wxEVENT_PROPAGATE_MAX);
    return window->GetEventHandler()->ProcessEvent(event);
}

} // namespace VQ::Host::Param
