// The modal "Progress" dialog of the batch. Workers never touch it: they
// post an update event, and the handler reads the host's progress pair and
// finish code on the user-interface thread.
#pragma once
#include <wx/dialog.h>

#include <cstdint>
#include <functional>

#include "app/core/AppHost.h"

class wxGauge;

namespace VQ::Host::App {

// What the gauge shows for a progress pair: nothing, activity without a
// known total, or a position out of 1000.
enum class GaugeStep { None, Pulse, Set };
GaugeStep GaugeFor(uint64_t done, uint64_t total, int& position);

inline constexpr int kProgressUpdateId = 900001;

class ProgressDialog : public wxDialog {
public:
    wxGauge* Gauge() const { return gauge_; }
    ProgressDialog(Host* host, wxWindow* parent, wxWindowID id, const wxString& title);
    void OnProgressUpdate(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);

private:
    Host* host_;
    wxGauge* gauge_ = nullptr;
    uint64_t lastDone_ = 0, lastTotal_ = 0;
};

// Posts the update event; safe from any thread.
void NotifyProgressDialog(ProgressDialog* dialog);

// Called inside the dialog's modal loop once it runs, so that tests can
// answer the dialog; null in the application.
inline std::function<void(ProgressDialog&)> progressDialogShown;

// Runs the host's batch under the dialog, parented to parent; the dialog's
// Cancel and close box stop the batch before its next write.
void RunBatchWithDialog(Host& host, wxWindow* parent);

} // namespace VQ::Host::App
