/*
 * Turns a batch's progress into a gauge inside a modal dialog. RunBatchWithDialog hangs callbacks
 * on the host, and each progress callback queues a button-click event carrying a private id. The
 * dialog's event loop hands that event to OnProgressUpdate, which ends the dialog or moves the
 * gauge by what GaugeFor decides.
 */
#include "app/wx/ProgressDialog.h"

#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace VQ::Host::App {

GaugeStep GaugeFor(uint64_t done, uint64_t total, int& position)
{
    if (total == 0)
        return done > 0 ? GaugeStep::Pulse : GaugeStep::None;
    // At or past the total the gauge keeps its last position; closing is left to the finish code.
    if (done >= total)
        return GaugeStep::None;
    // Thousandths match the gauge's range: 1 of 4 gives 250. position is written on this path
    // only.
    position = static_cast<int>(static_cast<float>(done) / static_cast<float>(total) * 1000.0f);
    return GaugeStep::Set;
}

ProgressDialog::ProgressDialog(Host* host, wxWindow* parent, wxWindowID id, const wxString& title)
    : wxDialog(parent, id, title, wxDefaultPosition, wxDefaultSize, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      host_(host)
{
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* label = new wxStaticText(this, wxID_ANY, wxGetTranslation("Rendering..."), wxDefaultPosition,
                                   wxDefaultSize, 0, "staticText");
    gauge_ = new wxGauge(this, wxID_ANY, 1000, wxDefaultPosition, wxSize(100, -1), wxGA_HORIZONTAL,
                         wxDefaultValidator, "gauge");
    row->Add(label, 0, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL | wxALL, 5);
    row->Add(gauge_, 0, wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL | wxALL, 5);
    column->Add(row, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    if (wxSizer* buttons = CreateButtonSizer(wxCANCEL))
        column->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 5);
    SetSizerAndFit(column);
    // Bound to the one id, so a click on Cancel does not land in this handler.
    Bind(wxEVT_COMMAND_BUTTON_CLICKED, &ProgressDialog::OnProgressUpdate, this, kProgressUpdateId);
    Bind(wxEVT_CLOSE_WINDOW, &ProgressDialog::OnClose, this);
}

void ProgressDialog::OnProgressUpdate(wxCommandEvent&)
{
    const int finish = host_->finishCode.load();
    // EndModal is valid only during ShowModal; otherwise a finished batch still falls through to
    // the gauge.
    if (finish != 0 && IsModal()) {
        EndModal(finish == 1 ? 1 : 0);
        return;
    }
    const uint64_t done = host_->Done(), total = host_->Total();
    // Several queued events can read the same pair; repeats neither pulse nor redraw.
    if (done == lastDone_ && total == lastTotal_)
        return;
    lastDone_ = done, lastTotal_ = total;
    int position = 0;
    switch (GaugeFor(done, total, position)) {
    case GaugeStep::Pulse:
        gauge_->Pulse();
        break;
    case GaugeStep::Set:
        gauge_->SetValue(position);
        break;
    case GaugeStep::None:
        break;
    }
}

void ProgressDialog::OnClose(wxCloseEvent&)
{
    // Set first so that a dialog closed while not modal also reports 0.
    SetReturnCode(0);
    if (IsModal())
        EndModal(0);
}

void NotifyProgressDialog(ProgressDialog* dialog)
{
    if (dialog)
        wxQueueEvent(dialog, new wxCommandEvent(wxEVT_COMMAND_BUTTON_CLICKED, kProgressUpdateId));
}

void RunBatchWithDialog(Host& host, wxWindow* parent)
{
    ProgressDialog dialog(&host, parent, wxID_ANY, wxGetTranslation("Progress"));
    host.notifyProgress = [&dialog] { NotifyProgressDialog(&dialog); };
    host.refreshProgress = [&dialog](uint64_t, uint64_t) { NotifyProgressDialog(&dialog); };
    host.runModal = [&dialog] {
        // Queued before ShowModal blocks, so the modal loop runs it; the hook is tested again
        // because it may have been cleared meanwhile.
        if (progressDialogShown)
            dialog.CallAfter([&dialog] {
                if (progressDialogShown)
                    progressDialogShown(dialog);
            });
        dialog.ShowModal();
    };
    host.RunBatch();
    // The callbacks refer to the local dialog, so they are dropped before it is destroyed.
    host.notifyProgress = nullptr;
    host.refreshProgress = nullptr;
    host.runModal = nullptr;
}

} // namespace VQ::Host::App
