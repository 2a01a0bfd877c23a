// The command events by which a control bound to a parameter record tells
// the window that owns it about the record: about to change (the record
// still holds the old value, so it can be recorded for undo), changing
// during a drag, changed, or edited by a custom control.
//
// Payload: the event's integer is the record's index in its set, or a
// pseudo-index from 1000000 up for records that live outside the set; the
// client data is the record's address; the extra long carries the flags
// below.
#pragma once
#include <wx/event.h>

#include <cstdint>

class wxWindow;

namespace VQ::Host::Param {

wxDECLARE_EVENT(EVT_PARAM_EDITED, wxCommandEvent);
wxDECLARE_EVENT(EVT_PARAM_CHANGED, wxCommandEvent);
wxDECLARE_EVENT(EVT_PARAM_CHANGING, wxCommandEvent);
wxDECLARE_EVENT(EVT_PARAM_BEFORE_CHANGE, wxCommandEvent);

// Extra-long bits of a parameter event.
// Set on the CHANGED that closes a slider drag: what the drag showed through
// its CHANGING events is already on screen.
constexpr long kParamEventForced = 0x1;
// Set together with kParamEventForced when that closing event itself moved
// the value (the release reported another position than the last drag step),
// so the preview the drag left behind is stale and must be rendered again.
constexpr long kParamEventMoved = 0x2;

// Pseudo-indices of records that live outside the edited set.
constexpr uint64_t kZoomRecordIndex = 1000000;
constexpr uint64_t kFormRecordIndex1 = 1000001;
constexpr uint64_t kFormRecordIndex2 = 1000002;

// Builds a command event of the type with the window's id and the window as
// its object, lets it climb up to the top-level window and processes it at
// once, before returning. Answers whether a handler processed it.
bool SendCommandEvent(wxWindow* window, wxEventType type, int64_t integer, void* clientData, long extraLong);

} // namespace VQ::Host::Param

// Static event-table entries for the four event types.
#define VQ_EVT_PARAM_EDITED(id, fn) \
    wx__DECLARE_EVT1(VQ::Host::Param::EVT_PARAM_EDITED, id, wxCommandEventHandler(fn))
#define VQ_EVT_PARAM_CHANGED(id, fn) \
    wx__DECLARE_EVT1(VQ::Host::Param::EVT_PARAM_CHANGED, id, wxCommandEventHandler(fn))
#define VQ_EVT_PARAM_CHANGING(id, fn) \
    wx__DECLARE_EVT1(VQ::Host::Param::EVT_PARAM_CHANGING, id, wxCommandEventHandler(fn))
#define VQ_EVT_PARAM_BEFORE_CHANGE(id, fn) \
    wx__DECLARE_EVT1(VQ::Host::Param::EVT_PARAM_BEFORE_CHANGE, id, wxCommandEventHandler(fn))
