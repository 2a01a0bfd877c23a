#include "ui/SkinUIBase.h"

#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include <wx/accel.h>
#include <wx/checkbox.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/tglbtn.h>

#include "host/Utilities.h"
#include "ui/ParamControls.h"
#include "ui/ParamEvents.h"
#include "ui/Viewer.h"

namespace VQ::Host::Param {

namespace {

wxString Tr(const char* text) { return wxGetTranslation(wxString::FromUTF8(text)); }

bool IsLiveKeyRecord(int i) { return i >= kFormDarkColor && i <= kFormRangeVal; }

} // namespace

wxBEGIN_EVENT_TABLE_TEMPLATE1(SkinUIBase, Window, Window)
    VQ_EVT_PARAM_BEFORE_CHANGE(wxID_ANY, SkinUIBase<Window>::OnParamBeforeChange)
    VQ_EVT_PARAM_CHANGING(wxID_ANY, SkinUIBase<Window>::OnParamChanging)
    VQ_EVT_PARAM_CHANGED(wxID_ANY, SkinUIBase<Window>::OnParamChanged)
    EVT_BUTTON(kIdSnapshotSave, SkinUIBase<Window>::OnSnapshotStoreEvent)
    EVT_TOGGLEBUTTON(kIdSnapshotView, SkinUIBase<Window>::OnSnapshotSelectEvent)
    EVT_BUTTON(kIdSnapshotLoad, SkinUIBase<Window>::OnSnapshotClearEvent)
    EVT_COMMAND(wxID_ANY, EVT_PREVIEW_PICK, SkinUIBase<Window>::OnPreviewPick)
wxEND_EVENT_TABLE()

template <class Window>
SkinUIBase<Window>::SkinUIBase(Parameters* parameters, wxWindow* parent, wxWindowID id, const wxString& title,
                       const wxPoint& pos, const wxSize& size, long style, const wxArrayString* layerNames)
    : Window(parameters, parent, id, title, pos, size, style), editedSet_(parameters)
{
    snapshotRecord = MakeInt(Label("Snapshot"), 0, 0, 3, 0);
    presetViewRecord = MakeInt(Label("Preset View"), 1, 0, 1, 0);
    showMessage = [this](const wxString& text, const wxString& caption) {
        wxMessageBox(text, caption, wxOK, this);
    };

    Parameters& p = *editedSet_;
    // The window always starts with the automatic mask and set-up on, whatever
    // the stored settings say: the first image is analysed.
    p.SetBool(true, kFormAutoMask);
    p.SetBool(true, kFormAutoSetup);

    wxSizer* column = BuildParameterColumn(layerNames);
    BuildFramePanel(this, column, true, true);

    if (GetPreview()) {
        const std::vector<wxAcceleratorEntry> keys = GetPreview()->WindowAccelerators();
        this->SetAcceleratorTable(wxAcceleratorTable(static_cast<int>(keys.size()), keys.data()));
    }

    presetList = wxDynamicCast(this->FindWindow(kIdPresetList), wxListCtrl);
    if (presetList) {
        presetList->SetBackgroundColour(wxColour(64, 64, 64, wxALPHA_OPAQUE));
        presetList->SetTextColour(*wxWHITE);
        AttachValidators(p[kFormPreset], kFormPreset, presetList, nullptr);
        // A click on the preset already chosen selects nothing new, so the
        // list tells nobody: it applies the preset again (the sliders may
        // have moved since). The list's items live in a child window, which
        // gets the clicks (the second of two quick ones as a double click).
        for (wxWindow* inner : presetList->GetChildren()) {
            inner->Bind(wxEVT_LEFT_DOWN, &SkinUIBase::OnPresetListClick, this);
            inner->Bind(wxEVT_LEFT_DCLICK, &SkinUIBase::OnPresetListClick, this);
        }
    }

    viewButton = wxDynamicCast(this->FindWindow(kIdSnapshotView), wxToggleButton);

    BindRadioGroup(snapshotRecord, kSnapshotRecordIndex,
                   {nullptr, this->FindWindow(kIdSnapshot1), this->FindWindow(kIdSnapshot2), this->FindWindow(kIdSnapshot3)});
    if (wxWindow* first = this->FindWindow(kIdSnapshot1))
        if (auto* v = dynamic_cast<RadioValidator*>(first->GetValidator()))
            v->SetDeselectValue(0, true);

    BindRadioGroup(presetViewRecord, kPresetViewRecordIndex,
                   {this->FindWindow(kIdPresetSmallIcons), this->FindWindow(kIdPresetLargeIcons)});

    useGpuCheck = wxDynamicCast(this->FindWindow(kIdUseGpu), wxCheckBox);
    if (useGpuCheck)
        AttachValidators(p[kFormUseGPU], kFormUseGPU, useGpuCheck, nullptr);
}

template <class Window>
SkinUIBase<Window>::~SkinUIBase() = default;

template <class Window>
void SkinUIBase<Window>::OnPresetListClick(wxMouseEvent& event)
{
    event.Skip();
    if (!presetList)
        return;
    int flags = 0;
    const long item = presetList->HitTest(event.GetPosition(), flags);
    if (item < 0 || !(flags & wxLIST_HITTEST_ONITEM) ||
        !(presetList->GetItemState(item, wxLIST_STATE_SELECTED) & wxLIST_STATE_SELECTED))
        return;
    // After the list has handled the click (which keeps the selection).
    this->CallAfter([this, item] {
        if (!presetList || !(presetList->GetItemState(item, wxLIST_STATE_SELECTED) & wxLIST_STATE_SELECTED))
            return;
        if (auto* v = dynamic_cast<ParamValidator*>(presetList->GetValidator()))
            v->Recommit();
    });
}

template <class Window>
wxSizer* SkinUIBase<Window>::BuildParameterColumn(const wxArrayString* layerNames)
{
    Parameters& p = *editedSet_;
    // The column lives in a panel of its own that scrolls: on a screen too
    // short for the whole column it is given less height and scrolls,
    // rather than the layout squeezing its last controls to nothing.
    columnPanel_ = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxTAB_TRAVERSAL,
                                        "parameterColumn");
    wxWindow* const panel = columnPanel_;
    auto* column = new wxBoxSizer(wxVERTICAL);
    auto addBox = [&](const char* label) {
        auto* box = new wxStaticBoxSizer(wxVERTICAL, panel, Tr(label));
        column->Add(box, 0, wxEXPAND | wxALL, 0);
        return box;
    };
    auto grid = [] { return new wxFlexGridSizer(0, 3, 0, 0); };
    auto addRow = [&](wxSizer* g, int index, const char* label = nullptr) {
        AddParamRow(panel, p[index], index, g, nullptr, label ? Tr(label) : wxString());
    };
    // A lone control: its label and slider stay out of the layout, so they
    // are not kept either.
    auto control = [&](int index, const char* label = nullptr) -> wxWindow* {
        wxStaticText* l = nullptr;
        wxWindow* c = nullptr;
        wxSlider* s = nullptr;
        CreateParamControl(panel, p[index], index, &l, &c, &s, nullptr, label ? Tr(label) : wxString());
        if (l)
            l->Destroy();
        if (s)
            s->Hide();
        return c;
    };
    struct Row {
        int index;
        const char* label = nullptr;
    };
    // A box of slider rows, with an optional lone control beneath them.
    auto addGridBox = [&](const char* title, std::initializer_list<Row> rows, long gridFlags, int below = -1,
                          const char* belowLabel = nullptr) {
        auto* box = addBox(title);
        auto* g = grid();
        for (const Row& row : rows)
            addRow(g, row.index, row.label);
        box->Add(g, 0, gridFlags, 0);
        if (below >= 0)
            if (wxWindow* c = control(below, belowLabel))
                box->Add(c, 0, wxALL, 5);
    };

    addGridBox("Smoothing Controls", {{kFormSmoothingAmount}, {kFormBlurring}, {kFormContrast}},
               wxALL | wxALIGN_CENTER);
    {
        auto* box = addBox("Main Controls");
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        autoMaskControl = control(kFormAutoMask);
        if (autoMaskControl)
            row->Add(autoMaskControl, 0, wxALL, 5);
        row->Add(20, 2, 0, wxEXPAND | wxALL, 5);
        if (wxWindow* showMask = control(kFormShowMask))
            row->Add(showMask, 0, wxALL, 5);
        box->Add(row, 0, wxEXPAND | wxALL, 0);
    }
    {
        auto* box = addBox("Manual Mask Controls");
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        auto* set = new wxToggleButton(panel, wxID_ANY, Tr("Set Skin Color"), wxDefaultPosition, wxDefaultSize, 0,
                                       wxDefaultValidator, "check");
        auto* add = new wxToggleButton(panel, wxID_ANY, Tr("Add Skin Color"), wxDefaultPosition, wxDefaultSize, 0,
                                       wxDefaultValidator, "check");
        row->Add(set, 0, wxALL | wxALIGN_CENTER, 5);
        row->Add(add, 0, wxALL | wxALIGN_CENTER, 5);
        box->Add(row, 0, wxEXPAND | wxALL, 0);
        setSkinColourButton = set;
        addSkinColourButton = add;
        // The buttons stand for Set Color (1) and Add Color (2); releasing the
        // pressed one returns to no picking.
        BindRadioGroup(p[kFormMode], kFormMode, {nullptr, set, add});
        if (auto* v = dynamic_cast<RadioValidator*>(set->GetValidator()))
            v->SetDeselectValue(0, true);
    }
    {
        auto* box = addBox("Advanced Mask Controls");
        auto* g = grid();
        for (const int index : {kFormRangeHue, kFormRangeSat, kFormRangeVal})
            addRow(g, index);
        // Where the deliverable knows layers (the plug-in's document), the
        // mask can come from one of them.
        if (layerNames && !layerNames->empty())
            maskInputControl = AddParamRow(panel, p[kFormMaskInput], kFormMaskInput, g, layerNames);
        box->Add(g, 0, wxALL, 0);
    }
    addGridBox("Image Controls",
               {{kFormGrain}, {kFormSharpenAmount, "Sharpening Amount"}, {kFormShineAmount, "Remove Shine"}}, wxALL,
               kFormSharpenMask, "Use Mask For Sharpening");
    addGridBox("Color Correction Controls", {{kFormCcHueAngle}, {kFormCcSat}, {kFormCcBrightness}}, wxALL,
               kFormCcUseMask, "Use Mask For Color Correction");
    // The panel asks for the whole column; a window too short for it gives
    // the panel less (the sizers clamp what does not fit), and the panel
    // scrolls over the column laid out whole.
    columnPanel_->SetSizer(column);
    columnPanel_->SetScrollRate(0, 10);
    columnPanel_->SetMinSize(column->GetMinSize());
    auto* holder = new wxBoxSizer(wxVERTICAL);
    holder->Add(columnPanel_, 0, 0, 0);
    return holder;
}

template <class Window>
SkinPreview* SkinUIBase<Window>::GetPreview() { return wxDynamicCast(this->FindWindow(kIdPreview), SkinPreview); }

template <class Window>
void SkinUIBase<Window>::RefreshPreview()
{
    if (SkinPreview* preview = GetPreview())
        preview->UpdateCursor();
}

template <class Window>
void SkinUIBase<Window>::ClearPreviewState()
{
    if (IsGpuAvailable())
        return;
    if (useGpuCheck) {
        useGpuCheck->SetValue(false);
        useGpuCheck->Disable();
    }
    Parameter& useGpu = (*editedSet_)[kFormUseGPU];
    if (!usersGpuChoice_)
        usersGpuChoice_ = useGpu.value().AsBool();
    useGpu.value().StoreBool(false);
}

template <class Window>
void SkinUIBase<Window>::StartWithImage()
{
    this->Layout();
    RunAutoSetup();
    PopulatePresets();
}

template <class Window>
void SkinUIBase<Window>::SendParamEvent(wxEventType type, int index, long extra)
{
    wxCommandEvent event(type, index);
    event.SetEventObject(this);
    event.SetInt(index);
    event.SetClientData(&(*editedSet_)[index]);
    event.SetExtraLong(extra);
    event.ResumePropagation(wxEVENT_PROPAGATE_MAX);
    this->GetEventHandler()->ProcessEvent(event);
}

template <class Window>
void SkinUIBase<Window>::OnParamBeforeChange(wxCommandEvent& event)
{
    const int index = event.GetInt();
    if (index == kFormMode)
        return;
    if (index == kFormAutoMask) {
        // Switching the automatic mask on rewrites the smoothing amount and
        // the skin colours and ranges: one undo step brings them all back.
        Parameters& p = *editedSet_;
        Parameters::UpdateScope scope(p);
        for (int i : {kFormSmoothingAmount, kFormDarkColor, kFormLightColor, kFormRangeHue, kFormRangeSat,
                      kFormRangeVal, kFormAutoMask})
            p.RecordUndo(i);
        return;
    }
    this->OnParameterBeforeChange(event);
}

template <class Window>
void SkinUIBase<Window>::OnParamChanging(wxCommandEvent& event)
{
    // Only the key and colour-correction records are cheap enough to follow
    // a drag live; everything else waits for the release.
    const int index = event.GetInt();
    if (IsLiveKeyRecord(index) || (index >= kFormCcHueAngle && index <= kFormCcBrightness))
        this->OnParameterChanged(event);
}

template <class Window>
void SkinUIBase<Window>::OnParamChanged(wxCommandEvent& event)
{
    const int index = event.GetInt();
    Parameters& p = *editedSet_;
    if (IsLiveKeyRecord(index)) {
        // A hand-made key overrides the automatic one.
        if (p.GetBool(kFormAutoMask)) {
            p.SetBool(false, kFormAutoMask);
            if (autoMaskControl && autoMaskControl->GetValidator())
                autoMaskControl->GetValidator()->TransferToWindow();
        }
        // The end of a drag whose steps were already shown, unless the
        // release itself moved the value.
        const long extra = event.GetExtraLong();
        if ((extra & kParamEventForced) && !(extra & kParamEventMoved))
            return;
        this->OnParameterChanged(event);
        return;
    }
    switch (index) {
    case kFormMode:
        return;
    case kFormAutoMask:
        try {
            if (p.GetBool(kFormAutoMask))
                RunAutoSetup();
            this->TransferDataToWindow();
            this->UpdateWindowUI();
        } catch (const char* text) {
            showMessage(wxString::FromUTF8(text), Tr("Message"));
        } catch (const std::string& text) {
            showMessage(wxString::FromUTF8(text), Tr("Message"));
        } catch (const std::exception& e) {
            showMessage(wxString::FromUTF8(e.what()), Tr("Message"));
        } catch (...) {
        }
        this->OnParameterChanged(event);
        return;
    case kSnapshotRecordIndex:
        OnSnapshotToggle(event);
        return;
    case kPresetViewRecordIndex:
        ApplyPresetView();
        return;
    default:
        this->OnParameterChanged(event);
    }
}

template <class Window>
void SkinUIBase<Window>::ApplyPresetView()
{
    if (!presetList)
        return;
    if (presetViewRecord.value().AsInt() != 0)
        presetList->SetWindowStyleFlag(wxLC_ICON | wxLC_ALIGN_TOP | wxLC_SINGLE_SEL);
    else
        presetList->SetWindowStyleFlag(wxLC_SMALL_ICON | wxLC_SINGLE_SEL);
    // The list keeps the cells it laid out for the other icon size until its
    // items change: they are put in again, each with its own image.
    struct Item {
        wxString text;
        int image;
    };
    std::vector<Item> items;
    for (long i = 0; i < presetList->GetItemCount(); ++i) {
        wxListItem info;
        info.SetId(i);
        info.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_IMAGE);
        presetList->GetItem(info);
        items.push_back({info.GetText(), info.GetImage()});
    }
    const long selected = presetList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    {
        wxEventBlocker quiet(presetList);
        presetList->DeleteAllItems();
        for (size_t i = 0; i < items.size(); ++i)
            presetList->InsertItem(static_cast<long>(i), items[i].text, items[i].image);
        if (selected >= 0)
            presetList->SetItemState(selected, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }
    presetList->Refresh(true);
}

template <class Window>
void SkinUIBase<Window>::OnPreviewPick(wxCommandEvent& event)
{
    const auto* pick = static_cast<const PreviewPick*>(event.GetClientData());
    if (!pick)
        return;
    Parameters& p = *editedSet_;
    const double softness[3] = {p.GetNumber(kFormRangeHue) / 100.0, p.GetNumber(kFormRangeSat) / 100.0,
                                p.GetNumber(kFormRangeVal) / 100.0};
    const PickedColours picked =
        ApplyPickToColours(p.GetColour(kFormDarkColor), p.GetColour(kFormLightColor), softness, p.GetInt(kFormMode), *pick);
    const bool changes = pick->valid && (pick->phase == kPickPress || pick->phase == kPickDrag);

    p.BeginUpdate();
    struct End {
        Parameters& p;
        ~End() { p.EndUpdate(); }
    } end{p};
    for (int index : {kFormDarkColor, kFormLightColor}) {
        if (pick->phase == kPickPress)
            SendParamEvent(EVT_PARAM_BEFORE_CHANGE, index, 0);
        if (changes)
            p.SetColour(index == kFormDarkColor ? picked.dark : picked.light, index);
        if (pick->phase == kPickRelease)
            SendParamEvent(EVT_PARAM_CHANGED, index, 1);
        else
            SendParamEvent(EVT_PARAM_CHANGING, index, 0);
    }
    this->TransferDataToWindow();
    this->UpdateWindowUI();
}

template class SkinUIBase<ParamFrame>;
template class SkinUIBase<ParamDialog>;

} // namespace VQ::Host::Param
