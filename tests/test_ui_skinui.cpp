// The skin window's logic on a real display: snapshot buttons and their undo
// steps, the preset choice as one undo step, the preset list with thumbnails
// rendered on the preview thread, and the automatic set-up.
#include <gtest/gtest.h>

#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/tglbtn.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/ui/AppViewer.h"
#include "ui/MessageBox.h"
#include "ui/SkinPreview.h"
#include "test_ui_skinui_fixture.h"

using namespace VQ::Host::Param;
using namespace VQ::Skin;
using VQ::Testing::PumpEvents;
using VQ::Testing::PumpUntil;

namespace {

void ClickToggle(wxWindow* w)
{
    auto* b = wxDynamicCast(w, wxToggleButton);
    ASSERT_NE(b, nullptr);
    b->SetValue(!b->GetValue());
    wxCommandEvent e(wxEVT_TOGGLEBUTTON, b->GetId());
    e.SetEventObject(b);
    e.SetInt(b->GetValue());
    b->GetEventHandler()->ProcessEvent(e);
    PumpEvents();
}

void ClickButton(wxWindow* w)
{
    wxCommandEvent e(wxEVT_BUTTON, w->GetId());
    e.SetEventObject(w);
    w->GetEventHandler()->ProcessEvent(e);
    PumpEvents();
}

bool Pressed(wxWindow* w) { return wxDynamicCast(w, wxToggleButton)->GetValue(); }

// Every record's value, to compare whole sets.
std::vector<ParameterValue> Values(const Parameters& p)
{
    std::vector<ParameterValue> v;
    for (size_t i = 0; i < p.Count(); ++i)
        v.push_back(p[i].value());
    return v;
}

} // namespace

struct SkinWindow : VQ::Testing::SkinWindowFixture {
    wxWindow* Id(int id) { return window->FindWindow(id); }
    // Records set straight in the set are shown in their controls, as the
    // program's own changes are: a text box that loses the focus (another
    // window on the display may take it) commits the text it shows.
    void ShowEdits() { TransferAndRequestRefresh(window); }
    struct Buttons {
        bool save, view, load, viewPressed;
        bool operator==(const Buttons&) const = default;
    };
    Buttons State()
    {
        return {Id(10006)->IsEnabled(), Id(10007)->IsEnabled(), Id(10008)->IsEnabled(), Pressed(Id(10007))};
    }
};

std::ostream& operator<<(std::ostream& o, const SkinWindow::Buttons& b)
{
    return o << "save " << b.save << " view " << b.view << " load " << b.load << " pressed " << b.viewPressed;
}

TEST_F(SkinWindow, SnapshotButtonsFollowTheSelectedSlot)
{
    using B = Buttons;
    Open({});
    EXPECT_EQ(State(), (B{false, false, false, false}));

    // An empty slot: Save only, View left unpressed.
    ClickToggle(Id(10009));
    EXPECT_EQ(window->snapshotRecord.value().AsInt(), 1);
    EXPECT_EQ(State(), (B{true, false, false, false}));

    Set().SetNumber(10, kSmoothingAmount);
    ShowEdits();
    ClickButton(Id(10006));
    EXPECT_TRUE(window->viewer.HasSnapshot(1));
    EXPECT_EQ(State(), (B{true, true, true, false}));

    // Releasing the pressed slot selects the live settings.
    ClickToggle(Id(10009));
    EXPECT_EQ(window->snapshotRecord.value().AsInt(), 0);
    EXPECT_EQ(State(), (B{false, false, false, false}));

    // Choosing a stored slot presses View and shows that snapshot.
    ClickToggle(Id(10009));
    EXPECT_EQ(State(), (B{true, true, true, true}));
    EXPECT_EQ(window->viewer.current, 1u);
    ClickToggle(Id(10007));
    EXPECT_EQ(window->viewer.current, 0u);
    ClickToggle(Id(10007));
    EXPECT_EQ(window->viewer.current, 1u);

    // Another slot, empty: Save only, the view back on the live settings.
    ClickToggle(Id(10010));
    EXPECT_EQ(window->snapshotRecord.value().AsInt(), 2);
    EXPECT_FALSE(Pressed(Id(10009)));
    EXPECT_EQ(State(), (B{true, false, false, false}));
    EXPECT_EQ(window->viewer.current, 0u);
}

TEST_F(SkinWindow, LoadPutsTheSnapshotIntoTheLiveSettingsAsOneUndoStep)
{
    Open({});
    Set().SetNumber(10, kSmoothingAmount);
    Set().SetNumber(3, kGrain);
    ShowEdits();
    ClickToggle(Id(10011));
    ClickButton(Id(10006));
    ASSERT_TRUE(window->viewer.HasSnapshot(3));

    Set().SetNumber(50, kSmoothingAmount);
    Set().SetNumber(7, kGrain);
    ShowEdits();
    const auto edited = Values(Set());
    const size_t before = Set().UndoList().size();
    ClickButton(Id(10008));
    EXPECT_DOUBLE_EQ(Set().GetNumber(kSmoothingAmount), 10);
    EXPECT_DOUBLE_EQ(Set().GetNumber(kGrain), 3);
    EXPECT_EQ(window->snapshotRecord.value().AsInt(), 0);
    for (int id : {10009, 10010, 10011})
        EXPECT_FALSE(Pressed(Id(id))) << id;
    EXPECT_EQ(State(), (Buttons{false, false, false, false}));
    EXPECT_EQ(window->viewer.current, 0u);

    ASSERT_EQ(Set().UndoList().size(), before + 1);
    ASSERT_TRUE(Set().Undo());
    EXPECT_EQ(Values(Set()), edited);
}

TEST_F(SkinWindow, SaveWithoutASlotStoresNothing)
{
    Open({});
    ClickButton(Id(10006));
    for (int i = 1; i <= 3; ++i)
        EXPECT_FALSE(window->viewer.HasSnapshot(i));
}

struct SkinWindowWithImage : SkinWindow {
    VQ::Testing::TempFolder images;
    std::string portrait;
    void OpenPortrait(const std::vector<std::string>& presets)
    {
        UsePresets(presets);
        portrait = images.File("portrait.png");
        std::filesystem::copy_file(VQ::Testing::SamplePortrait(), portrait);
        Open({portrait});
    }
};

TEST_F(SkinWindowWithImage, AutomaticSetUpRunsOnceAndRewritesTheSkinColours)
{
    OpenPortrait({});
    const ColourValue odd{0.0, 0.0, 1.0};
    Set().SetColour(odd, kDarkColor);
    Set().SetColour(odd, kLightColor);
    window->StartWithImage();
    EXPECT_TRUE(messages.empty()) << messages.front();
    const ColourValue dark = Set().GetColour(kDarkColor), light = Set().GetColour(kLightColor);
    EXPECT_FALSE(dark == odd);
    EXPECT_FALSE(light == odd);
    // A skin colour: red above blue.
    EXPECT_GT(dark.r, dark.b);
    EXPECT_GT(light.r, light.b);
    EXPECT_TRUE(plugin->autoMaskDone);
    EXPECT_TRUE(plugin->autoSetupDone);

    // A later preparation of the same image leaves the colours alone...
    Set().SetColour(odd, kDarkColor);
    plugin->PrepareRender(&Set(), plugin->GetImageBounds());
    plugin->PrepareRegion(&Set(), plugin->GetImageBounds());
    EXPECT_EQ(Set().GetColour(kDarkColor), odd);

    // ...while switching the automatic mask on runs the analysis again.
    Set().SetBool(true, kAutoMask);
    wxCommandEvent e(EVT_PARAM_CHANGED, window->GetId());
    e.SetInt(kAutoMask);
    e.SetEventObject(window);
    window->GetEventHandler()->ProcessEvent(e);
    EXPECT_EQ(Set().GetColour(kDarkColor), dark);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SkinWindowWithImage, PresetListQueuesAThumbnailPerPresetAndFillsIt)
{
    OpenPortrait({"Light Smoothing", "Warm Skin"});
    window->Layout();
    window->RunAutoSetup();
    std::vector<std::pair<std::string, int>> pending;
    {
        // The preview thread renders under the viewer lock, and sleeps until
        // the list filling wakes it: holding the lock shows the queue as the
        // filling left it.
        std::lock_guard<std::recursive_mutex> hold(window->viewer.viewerLock);
        window->PopulatePresets();
        pending = window->PendingThumbnailList();
    }
    EXPECT_EQ(pending, (std::vector<std::pair<std::string, int>>{{"Light Smoothing", 1}, {"Warm Skin", 2}}));
    wxListCtrl* list = window->presetList;
    ASSERT_EQ(list->GetItemCount(), 3);
    EXPECT_EQ(list->GetItemText(0), "None");
    EXPECT_EQ(list->GetItemText(1), "Light Smoothing");
    EXPECT_EQ(list->GetItemText(2), "Warm Skin");

    const auto& g = window->CurrentThumbnailGeometry();
    EXPECT_EQ(g.width, 160);
    EXPECT_EQ(g.height, 160);
    int w = 0, h = 0;
    ASSERT_NE(list->GetImageList(wxIMAGE_LIST_NORMAL), nullptr);
    list->GetImageList(wxIMAGE_LIST_NORMAL)->GetSize(0, w, h);
    EXPECT_EQ(wxSize(w, h), wxSize(160, 160));
    list->GetImageList(wxIMAGE_LIST_SMALL)->GetSize(0, w, h);
    EXPECT_EQ(wxSize(w, h), wxSize(32, 32));
    EXPECT_EQ(list->GetImageList(wxIMAGE_LIST_NORMAL)->GetImageCount(), 3);

    // The preview thread renders both; the list takes them on this thread.
    ASSERT_TRUE(PumpUntil([&] { return window->ThumbnailsApplied() == 2; }, std::chrono::seconds(60)));
    EXPECT_EQ(window->PendingThumbnails(), 0u);
    // The smoothed thumbnail is no longer the unprocessed placeholder.
    const wxImage none = list->GetImageList(wxIMAGE_LIST_NORMAL)->GetBitmap(0).ConvertToImage();
    const wxImage smooth = list->GetImageList(wxIMAGE_LIST_NORMAL)->GetBitmap(1).ConvertToImage();
    ASSERT_EQ(none.GetSize(), smooth.GetSize());
    EXPECT_NE(0, memcmp(none.GetData(), smooth.GetData(), size_t(none.GetWidth()) * none.GetHeight() * 3));
    // The thumbnails kept the window's render scale.
    EXPECT_FLOAT_EQ(plugin->renderScale.load(), 1.0f);
}

TEST_F(SkinWindowWithImage, FillingTheListAgainStartsOver)
{
    OpenPortrait({"Soft Glow", "Warm Skin"});
    window->PopulatePresets();
    // At once again, thumbnails of the first filling possibly still queued.
    window->PopulatePresets();
    ASSERT_EQ(window->presetList->GetItemCount(), 3);
    ASSERT_TRUE(PumpUntil([&] { return window->PendingThumbnails() == 0 && window->ThumbnailsApplied() >= 2; },
                          std::chrono::seconds(60)));
    PumpUntil([&] { return window->ThumbnailsApplied() >= 4; }, std::chrono::milliseconds(300));
    EXPECT_GE(window->ThumbnailsApplied(), 2u);
    EXPECT_LE(window->ThumbnailsApplied(), 4u);
    EXPECT_EQ(window->presetList->GetImageList(wxIMAGE_LIST_NORMAL)->GetImageCount(), 3);
}

TEST_F(SkinWindowWithImage, ClosingWhileThumbnailsArePendingStopsTheThreadFirst)
{
    OpenPortrait({"Soft Glow", "Warm Skin", "Strong Smoothing"});
    window->PopulatePresets();
    // Gone at once, thumbnails still queued or rendering: the preview thread
    // ends before the thumbnail state it works on.
    window->Destroy();
    window = nullptr;
    PumpEvents();
    PumpEvents();
    EXPECT_EQ(plugin->viewerProgress, nullptr);
}

TEST_F(SkinWindowWithImage, ChoosingAPresetIsOneUndoStep)
{
    OpenPortrait({"Strong Smoothing"});
    window->StartWithImage();
    wxListCtrl* list = window->presetList;
    ASSERT_EQ(list->GetItemCount(), 2);
    const auto before = Values(Set());
    const size_t steps = Set().UndoList().size();

    list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    wxListEvent e(wxEVT_LIST_ITEM_SELECTED, list->GetId());
    e.SetEventObject(list);
    e.m_itemIndex = 1;
    list->GetEventHandler()->ProcessEvent(e);
    PumpEvents();
    EXPECT_EQ(Set().GetText(kPreset), "Strong Smoothing");
    EXPECT_NE(Values(Set()), before);
    ASSERT_EQ(Set().UndoList().size(), steps + 1);
    ASSERT_TRUE(Set().Undo());
    EXPECT_EQ(Values(Set()), before);
}

TEST_F(SkinWindowWithImage, AStartWithoutAnImageLeavesTheListEmpty)
{
    UsePresets({"Warm Skin"});
    Open({});
    window->PopulatePresets();
    EXPECT_EQ(window->presetList->GetItemCount(), 0);
    EXPECT_EQ(window->PendingThumbnails(), 0u);
}

TEST_F(SkinWindowWithImage, AVeryWideImageGetsThumbnailsOfOnePixelHeight)
{
    UsePresets({"Warm Skin"});
    // 4000 x 20: a thumbnail of 160 / width would be 160 x 0.
    wxImage wide(4000, 20);
    for (int x = 0; x < 4000; ++x)
        for (int y = 0; y < 20; ++y)
            wide.SetRGB(x, y, 200, 150, uint8_t(x % 256));
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    const std::string path = images.File("wide.png");
    ASSERT_TRUE(wide.SaveFile(path, wxBITMAP_TYPE_PNG));
    Open({path});
    window->PopulatePresets();
    const auto& g = window->CurrentThumbnailGeometry();
    EXPECT_EQ(g.width, 160);
    EXPECT_EQ(g.height, 1);
    EXPECT_EQ(g.smallWidth, 32);
    EXPECT_EQ(g.smallHeight, 1);
    ASSERT_EQ(window->presetList->GetItemCount(), 2);
    ASSERT_TRUE(PumpUntil([&] { return window->ThumbnailsApplied() == 1; }, std::chrono::seconds(60)));
}

TEST_F(SkinWindow, TheGpuOptionFollowsWhetherAContextCanBeHad)
{
    Open({});
    Set()[kUseGPU].value().StoreBool(true);
    window->useGpuCheck->SetValue(true);
    const bool available = window->IsGpuAvailable();
    window->ClearPreviewState();
    // Without a context the option is unticked, disabled and off; with one
    // it is left as it was.
    EXPECT_EQ(window->useGpuCheck->GetValue(), available);
    EXPECT_EQ(window->useGpuCheck->IsEnabled(), available);
    EXPECT_EQ(Set().GetBool(kUseGPU), available);
}

// The application's own viewer under the same window: the first image is set
// up, the preview renders on the preview thread and the thumbnails follow
// while it has nothing else to do.
TEST(SkinWindowAppViewer, PreviewAndThumbnailsShareThePreviewThread)
{
    VQ::Testing::TempFolder docs, publicDocs, images;
    const auto folder = docs.path() / "Tessaray" / "Velura Presets";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::path(VELURA_RESOURCES_DIR) / "presets" / "Soft Glow.txt",
                               folder / "Soft Glow.txt");
    ::setenv("VELURA_DOCUMENTS_DIR", docs.Path().c_str(), 1);
    ::setenv("VELURA_PUBLIC_DOCUMENTS_DIR", publicDocs.Path().c_str(), 1);
    const std::string portrait = images.File("portrait.png");
    std::filesystem::copy_file(VQ::Testing::SamplePortrait(), portrait);

    auto plugin = std::make_unique<VQ::Host::App::SkinPluginApp>();
    plugin->AddImage(portrait);
    plugin->ResizeParameterSets();
    plugin->CurrentParameters()->SetBool(false, kUseGPU);
    using Window = VQ::Host::App::SkinUI<VQ::Host::App::SkinPluginApp, VQ::Host::App::Viewer>;
    auto* window = new Window(plugin->CurrentParameters(), plugin.get(), nullptr, wxID_ANY, "Velura",
                              wxDefaultPosition, wxSize(1000, 700));
    std::vector<std::string> boxes;
    window->showAutoSetupMessage = [&](const wxString& text, const wxString&) { boxes.push_back(text.ToStdString()); };
    window->viewer.showMessage = [&](const std::string& text, const std::string&) { boxes.push_back(text); };
    EXPECT_TRUE(window->viewer.IsThreaded());
    EXPECT_EQ(window->viewer.busyCursor, 1);
    window->StartWithImage();
    window->Show();
    EXPECT_TRUE(PumpUntil([&] { return window->ThumbnailsApplied() == 1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(PumpUntil([&] { return window->viewer.snapshots[0].changed == 0 && !window->viewer.IsBusy(); },
                          std::chrono::seconds(60)));
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_EQ(window->presetList->GetItemCount(), 2);
    window->viewer.StopRenderThread(false);
    window->Destroy();
    PumpEvents();
    PumpEvents();
    plugin.reset();
}

// Without a hook of its own the window's boxes are the application's message
// box, which tests answer through its presenter.
TEST(SkinWindowBoxes, TheSetUpBoxIsTheApplicationsMessageBox)
{
    VQ::Testing::TempFolder docs, publicDocs;
    ::setenv("VELURA_DOCUMENTS_DIR", docs.Path().c_str(), 1);
    ::setenv("VELURA_PUBLIC_DOCUMENTS_DIR", publicDocs.Path().c_str(), 1);
    auto plugin = std::make_unique<VQ::Host::App::SkinPluginApp>();
    plugin->AddImage(VQ::Testing::SamplePortrait());
    plugin->ResizeParameterSets();
    auto* window = new VQ::Testing::TestSkinWindow(plugin->CurrentParameters(), plugin.get(), nullptr, wxID_ANY,
                                                   "Velura");
    struct Shown {
        wxWindow* parent;
        std::string text, caption;
        long style;
    };
    std::vector<Shown> shown;
    VQ::SetMessageBoxPresenter([&](wxWindow* parent, const wxString& text, const wxString& caption, long style) {
        shown.push_back({parent, text.ToStdString(), caption.ToStdString(), style});
        return int(wxID_OK);
    });
    plugin->AddMessage("first");
    plugin->AddMessage("second");
    window->RunAutoSetup();
    VQ::SetMessageBoxPresenter(nullptr);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].parent, window);
    EXPECT_EQ(shown[0].text, "first\nsecond");
    EXPECT_EQ(shown[0].caption, "Velura Error");
    EXPECT_TRUE(shown[0].style & wxOK);
    window->Destroy();
    PumpEvents();
    PumpEvents();
    plugin.reset();
}
