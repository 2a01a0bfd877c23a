// The plug-in's modal windows on a real display: the runner starts the
// toolkit once for the process, answers OK or Cancel, hands the host-call
// lock to a worker while the window runs, gives the editor's window back,
// and takes part in the start selector through the test editor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <stdexcept>
#include <thread>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/frame.h>

#include "editor/TestEditor.h"
#include "host/Exception.h"
#include "ps/DescriptorKeys.h"
#include "ps/ModalWindow.h"
#include "ps/PluginEntry.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"
#include "ps/SkinDialog.h"
#include "skin/SkinParameters.h"
#include "support/OpenCLTestSupport.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/ui/WxTestSupport.h"
#include "ui/ParamControls.h"
#include "ui/ParamEvents.h"

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::Descriptor;
using VQ::Testing::TestEditor;

namespace {

// A dialog that ends itself with answer as soon as its loop runs; check
// runs inside the loop first.
wxDialog* Answering(wxWindow* parent, int answer, std::function<void(wxDialog&)> check = {})
{
    auto* d = new wxDialog(parent, wxID_ANY, "Velura");
    new wxButton(d, wxID_OK, "OK");
    d->CallAfter([d, answer, check] {
        if (check)
            check(*d);
        d->EndModal(answer);
    });
    return d;
}

TEST(ModalWindow, OkIsTrueAndCancelFalse)
{
    Host host;
    FilterRecord record{};
    host.filterRecord = &record;
    for (const int answer : {wxID_OK, wxID_CANCEL}) {
        bool yielding = false;
        const bool ok = RunModalWindow(host, nullptr, [&](Host& h, void*, wxWindow* parent) {
            EXPECT_EQ(&h, &host);
            EXPECT_NE(parent, nullptr) << "a stand-in parents the window";
            return Answering(parent, answer, [&](wxDialog&) { yielding = host.lock.InYieldMode(); });
        });
        EXPECT_EQ(ok, answer == wxID_OK);
        EXPECT_TRUE(yielding) << "the lock yields while the window runs";
        EXPECT_FALSE(host.lock.InYieldMode());
    }
}

// The editor's window is the parent, disabled while the window runs and
// enabled again afterwards, also after an exception.
TEST(ModalWindow, TheEditorsWindowIsGivenBack)
{
    ASSERT_TRUE(EnsureWindowToolkit());
    auto* editorWindow = new wxFrame(nullptr, wxID_ANY, "Editor");
    editorWindow->Show();
    Host host;
    FilterRecord record{};
    record.platformData = editorWindow;
    host.filterRecord = &record;
    bool enabledDuring = true;
    EXPECT_TRUE(RunModalWindow(host, nullptr, [&](Host&, void*, wxWindow* parent) {
        EXPECT_EQ(parent, editorWindow);
        return Answering(parent, wxID_OK, [&](wxDialog&) { enabledDuring = editorWindow->IsThisEnabled(); });
    }));
    EXPECT_FALSE(enabledDuring);
    EXPECT_TRUE(editorWindow->IsThisEnabled());
    EXPECT_THROW(RunModalWindow(host, nullptr,
                                [&](Host&, void*, wxWindow*) -> wxDialog* { throw std::runtime_error("factory"); }),
                 std::runtime_error);
    EXPECT_TRUE(editorWindow->IsThisEnabled());
    EXPECT_FALSE(host.lock.InYieldMode());
    delete editorWindow;
}

// A worker (the preview thread) asks for the lock while the window runs;
// the editor's thread hands it over when it yields.
TEST(ModalWindow, AWorkerGetsTheLockWhileTheWindowRuns)
{
    Host host;
    FilterRecord record{};
    host.filterRecord = &record;
    std::atomic<bool> done{false};
    std::thread worker;
    const bool ok = RunModalWindow(host, nullptr, [&](Host&, void*, wxWindow* parent) {
        auto* d = new wxDialog(parent, wxID_ANY, "Velura");
        d->Bind(wxEVT_IDLE, [&, d](wxIdleEvent& e) {
            host.lock.Yield();
            if (done && d->IsModal())
                d->EndModal(wxID_OK);
            else
                e.RequestMore();
        });
        d->CallAfter([&] {
            worker = std::thread([&] {
                HostCallLock::Guard guard(&host.lock);
                done = true;
            });
        });
        return d;
    });
    worker.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(done);
}

// The start selector with a dialog: OK renders, Cancel answers -128 and
// leaves the document.
class WithDialog : public Host {
public:
    bool ShowParameterDialog(VQ::Host::Param::Parameters*) override
    {
        ++shown;
        return RunModalWindow(*this, nullptr,
                              [](Host&, void*, wxWindow* parent) { return Answering(parent, answer); });
    }
    void Render(VQ::Host::Param::Parameters*, const Layer& input, Layer& output, const Layer&,
                const std::vector<Layer*>*) override
    {
        output.CopyOverlap(input);
        for (int32_t y = output.rect.y0; y < output.rect.y1; ++y)
            for (int32_t x = output.rect.x0; x < output.rect.x1; ++x)
                *output.PixelAddress(x, y, 0) = 255 - *output.PixelAddress(x, y, 0);
    }
    static inline int answer = wxID_OK;
    static inline int shown = 0;
};

void Entry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    WithDialog host;
    host.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    host.Dispatch(selector);
}

TEST(ModalWindow, StartRendersOnOkAndKeepsTheDocumentOnCancel)
{
    for (const int answer : {wxID_OK, wxID_CANCEL}) {
        Document doc;
        doc.width = 12;
        doc.height = 7;
        doc.pixels.assign(12 * 7 * 3, 40);
        TestEditor editor(doc);
        editor.silentRuns = false;
        editor.windowAnswer = 0;  // the dialog answers itself
        WithDialog::answer = answer;
        WithDialog::shown = 0;
        const int16_t result = editor.RunFilter(Entry);
        EXPECT_EQ(WithDialog::shown, 1);
        if (answer == wxID_OK) {
            EXPECT_EQ(result, 0) << editor.ErrorString();
            EXPECT_EQ(*doc.At(3, 2, 0), 215);
            EXPECT_EQ(*doc.At(3, 2, 1), 40);
        } else {
            EXPECT_EQ(result, userCanceledErr);
            EXPECT_EQ(*doc.At(3, 2, 0), 40);
        }
    }
}

// The about selector through the built plug-in's road: the box shows the
// product's text and OK closes it.
TEST(ModalWindow, TheAboutBoxShowsTheProductsText)
{
    // The GPU lines open the drivers' devices, whose settings live here.
    VQ::Testing::TempFolder folder;
    VQ::Testing::ScopedEnv data{"VELURA_LOCAL_DATA_DIR", folder.Path() + "/data"};
    std::string shown;
    ModalAnswerHook() = [&](wxDialog& d) {
        if (auto* text = d.FindWindow("staticText"))
            shown = text->GetLabel().utf8_string();
        return wxID_OK;
    };
    Document doc;
    doc.width = doc.height = 4;
    doc.pixels.assign(48, 0);
    TestEditor editor(doc);
    editor.windowAnswer = 0;
    editor.Run(PluginSelectorCallback, filterSelectorAbout);
    ModalAnswerHook() = nullptr;
    EXPECT_EQ(editor.result, 0);
    EXPECT_EQ(shown.rfind("Velura Legacy 6.0.2\nSkin smoothing\n\nTessaray\n\nOpenCL: ", 0), 0u) << shown;
    EXPECT_NE(shown.find("\n\nCUDA: "), std::string::npos) << shown;
}

// With an OpenCL device usable (PoCL, named as a user without a GPU would
// name it) the about box shows the OpenCL switch on and no CUDA switch;
// unticking it writes "Enabled" off into the OpenCL settings file and the
// text says so at once.
TEST(ModalWindow, TheAboutBoxSwitchesOpenClOffInItsSettingsFile)
{
    if (!VQ::Testing::HasCpuDevice())
        GTEST_SKIP() << "no CPU OpenCL device (pocl-opencl-icd)";
    VQ::Testing::TempFolder folder;
    VQ::Testing::ScopedEnv data{"VELURA_LOCAL_DATA_DIR", folder.Path() + "/data"};
    VQ::Testing::ScopedEnv cache{"XDG_CACHE_HOME", folder.Path() + "/cache"};
    VQ::Testing::ScopedEnv device{"VELURA_OPENCL_DEVICE", "cpu"};
    std::string before, after;
    bool openClOn = false, cudaSwitch = true;
    ModalAnswerHook() = [&](wxDialog& d) {
        auto* text = d.FindWindow("staticText");
        before = text->GetLabel().utf8_string();
        cudaSwitch = d.FindWindow(7001) != nullptr;
        if (auto* box = dynamic_cast<wxCheckBox*>(d.FindWindow(7000))) {
            openClOn = box->GetValue();
            box->SetValue(false);
            wxCommandEvent click(wxEVT_CHECKBOX, 7000);
            click.SetEventObject(box);
            d.GetEventHandler()->ProcessEvent(click);
        }
        after = text->GetLabel().utf8_string();
        return wxID_OK;
    };
    Document doc;
    doc.width = doc.height = 4;
    doc.pixels.assign(48, 0);
    TestEditor editor(doc);
    editor.windowAnswer = 0;
    editor.Run(PluginSelectorCallback, filterSelectorAbout);
    ModalAnswerHook() = nullptr;
    EXPECT_EQ(editor.result, 0);
    EXPECT_TRUE(openClOn);
    EXPECT_FALSE(cudaSwitch);
    EXPECT_NE(before.find("\n\nOpenCL: Enabled.\n"), std::string::npos) << before;
    EXPECT_NE(after.find("\n\nOpenCL: Disabled OpenCL device: See VQ_OpenCL_Devices.txt"), std::string::npos)
        << after;
    EXPECT_NE(VQ::Testing::ReadText(folder.Path() + "/data/Tessaray/VQ_OpenCL_Devices.txt").find("\tEnabled = No\n"),
              std::string::npos);
}

} // namespace

// The skin window as the plug-in's parameter dialog, through the test editor
// and the plug-in's own selector road.
namespace {

void Shipped(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    RunSelector(&PluginSelectorCallback, selector, record, data, result);
}

// A noisy 8-bit RGB document: smoothing changes it visibly.
Document Noisy(int32_t width, int32_t height)
{
    Document doc;
    doc.width = width;
    doc.height = height;
    doc.pixels.resize(size_t(width) * size_t(height) * 3);
    uint32_t state = 12345;
    for (size_t i = 0; i < doc.pixels.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const int base = i % 3 == 0 ? 200 : i % 3 == 1 ? 150 : 120;
        doc.pixels[i] = uint8_t(base - 20 + int((state >> 24) % 41));
    }
    return doc;
}

uint64_t FirstPlaneSum(const Document& doc)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < doc.pixels.size(); i += 3)
        sum += doc.pixels[i];
    return sum;
}

// Sends what a slider sends when the user lets go of it.
void ChangeByHand(SkinDialog& dialog, int index, double value)
{
    VQ::Host::Param::Parameters& set = *dialog.EditedSet();
    set.SetNumber(value, index);
    // The control shows what the hand left it at.
    dialog.TransferDataToWindow();
    wxCommandEvent event(VQ::Host::Param::EVT_PARAM_CHANGED, index);
    event.SetInt(index);
    event.SetClientData(&set[index]);
    dialog.GetEventHandler()->ProcessEvent(event);
}

struct DialogRun : ::testing::Test {
    std::vector<std::string> boxes;
    void SetUp() override
    {
        ASSERT_TRUE(EnsureWindowToolkit());
        Host::messageBox = [](const char* text, const char* caption, void*) {
            Current()->boxes.push_back(std::string(caption) + ": " + text);
        };
        Current() = this;
    }
    void TearDown() override
    {
        ModalAnswerHook() = nullptr;
        Host::messageBox = nullptr;
        Current() = nullptr;
    }
    static DialogRun*& Current()
    {
        static DialogRun* current = nullptr;
        return current;
    }
};

} // namespace

TEST_F(DialogRun, PreviewsTheDocumentRendersAChangeAndOkRendersTheDialogsSettings)
{
    Document doc = Noisy(120, 80);
    const std::vector<uint8_t> before = doc.pixels;
    const uint64_t sourceSum = FirstPlaneSum(doc);
    TestEditor editor(doc);
    editor.silentRuns = false;
    editor.windowAnswer = 0;
    editor.offerDisplay = true;
    double chosen = -1;
    uint64_t renderedSum = 0, changedSum = 0;
    ModalAnswerHook() = [&](wxDialog& d) {
        auto* dialog = dynamic_cast<SkinDialog*>(&d);
        EXPECT_NE(dialog, nullptr);
        if (!dialog)
            return int(wxID_CANCEL);
        EXPECT_EQ(dialog->GetWindowStyleFlag() & kSkinDialogStyle, kSkinDialogStyle);
        // The document as it is comes first, then its render.
        EXPECT_TRUE(VQ::Testing::PumpUntil([&] { return !editor.displayed.empty(); }));
        if (editor.displayed.empty())
            return int(wxID_CANCEL);
        const auto first = editor.displayed.front();
        EXPECT_EQ(first.sum, sourceSum);
        EXPECT_EQ(first.source.bottom - first.source.top, 80);
        EXPECT_EQ(first.source.right - first.source.left, 120);
        EXPECT_NE(first.context, nullptr) << "the panel's drawing context";
        EXPECT_EQ(first.masks, 1) << "no selection: only the preview's transparency";
        auto lastSum = [&] { return editor.displayed.back().sum; };
        EXPECT_TRUE(VQ::Testing::PumpUntil([&] { return lastSum() != sourceSum; }));
        renderedSum = lastSum();
        // A slider moved by hand renders again.
        const double now = dialog->EditedSet()->GetNumber(VQ::Skin::kSmoothingAmount);
        chosen = now > 50 ? 5 : 95;
        ChangeByHand(*dialog, VQ::Skin::kSmoothingAmount, chosen);
        EXPECT_TRUE(VQ::Testing::PumpUntil([&] { return lastSum() != renderedSum && lastSum() != sourceSum; }));
        changedSum = lastSum();
        // The window logic of the application: the preset list and a
        // stored snapshot.
        EXPECT_NE(dialog->presetList, nullptr);
        if (dialog->presetList) {
            EXPECT_GE(dialog->presetList->GetItemCount(), 1) << "at least None";
        }
        dialog->snapshotRecord.value().StoreInt(1);
        wxCommandEvent store(wxEVT_BUTTON, VQ::Host::Param::kIdSnapshotSave);
        dialog->OnSnapshotStore(store);
        EXPECT_TRUE(dialog->viewer.HasSnapshot(1));
        dialog->snapshotRecord.value().StoreInt(0);
        EXPECT_TRUE(dialog->GetPlugin()->autoMaskDone) << "the automatic set-up ran for the document";
        return int(wxID_OK);
    };
    ASSERT_EQ(editor.RunFilter(Shipped), 0) << editor.ErrorString();
    EXPECT_NE(renderedSum, changedSum);
    EXPECT_NE(doc.pixels, before) << "OK renders the document";
    // The handle keeps the dialog's settings for the next run.
    const std::vector<uint8_t> handle = editor.ParameterBytes();
    ASSERT_GE(handle.size(), 8u);
    double smoothing = 0;
    std::memcpy(&smoothing, handle.data(), 8);
    EXPECT_EQ(smoothing, chosen);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
}

TEST_F(DialogRun, CancelLeavesTheDocumentAndTheHandle)
{
    Document doc = Noisy(64, 48);
    const std::vector<uint8_t> before = doc.pixels;
    TestEditor editor(doc);
    editor.silentRuns = false;
    editor.windowAnswer = 0;
    editor.offerDisplay = true;
    ModalAnswerHook() = [&](wxDialog& d) {
        if (auto* dialog = dynamic_cast<SkinDialog*>(&d))
            ChangeByHand(*dialog, VQ::Skin::kSmoothingAmount, 3);
        return int(wxID_CANCEL);
    };
    EXPECT_EQ(editor.RunFilter(Shipped), userCanceledErr);
    EXPECT_EQ(doc.pixels, before);
    const std::vector<uint8_t> handle = editor.ParameterBytes();
    ASSERT_GE(handle.size(), 8u);
    double smoothing = 0;
    std::memcpy(&smoothing, handle.data(), 8);
    EXPECT_NE(smoothing, 3);
}

// Without the channel ports the editor cannot magnify the preview: the
// zoom stops at 100 %. Without a display procedure nothing is drawn and
// nothing is reported.
TEST_F(DialogRun, ZoomStopsAtTheFullSizeWithoutChannelPortsAndNoDisplayMeansNoDrawing)
{
    for (const bool ports : {false, true}) {
        SCOPED_TRACE(ports ? "channel ports" : "no channel ports");
        Document doc = Noisy(40, 30);
        TestEditor editor(doc);
        editor.silentRuns = false;
        editor.windowAnswer = 0;
        editor.offerChannelPorts = ports;
        double top = 0, reached = 0;
        ModalAnswerHook() = [&](wxDialog& d) {
            auto* dialog = dynamic_cast<SkinDialog*>(&d);
            if (!dialog)
                return int(wxID_CANCEL);
            top = dialog->viewer.zoom.slots[VQ::Host::Param::Parameter::kMax].d[0];
            for (int i = 0; i < 12; ++i)
                dialog->viewer.ZoomIn();
            reached = dialog->viewer.zoom.value().d[0];
            VQ::Testing::PumpUntil([&] { return false; }, std::chrono::milliseconds(300));
            return int(wxID_CANCEL);
        };
        EXPECT_EQ(editor.RunFilter(Shipped), userCanceledErr);
        EXPECT_EQ(top, ports ? 800 : 100);
        EXPECT_LE(reached, top);
        if (!ports) {
            EXPECT_EQ(reached, 100);
        }
        EXPECT_TRUE(editor.displayed.empty());
        EXPECT_TRUE(boxes.empty());
    }
}

// A document with a selection: the preview reads it beside the source and
// hands it to the editor's display as the pixel map's first mask.
TEST_F(DialogRun, TheSelectionIsThePreviewsMask)
{
    Document doc = Noisy(50, 40);
    doc.selection.assign(size_t(50) * 40, 0);
    for (int32_t y = 10; y < 30; ++y)
        for (int32_t x = 5; x < 45; ++x)
            doc.selection[size_t(y) * 50 + size_t(x)] = 255;
    TestEditor editor(doc);
    editor.silentRuns = false;
    editor.windowAnswer = 0;
    editor.offerDisplay = true;
    ModalAnswerHook() = [&](wxDialog&) {
        VQ::Testing::PumpUntil([&] { return !editor.displayed.empty(); });
        return int(wxID_CANCEL);
    };
    EXPECT_EQ(editor.RunFilter(Shipped), userCanceledErr);
    ASSERT_FALSE(editor.displayed.empty());
    // The selection first, then the preview's own transparency plane.
    EXPECT_EQ(editor.displayed.front().masks, 2);
}

// A colour button of the dialog asks the editor's picker: a pick of
// (255, 128, 0) gives the colour (1, 128/255, 0), a cancelled pick keeps
// the colour.
TEST_F(DialogRun, AColourButtonAsksTheEditorsPicker)
{
    struct Case {
        bool cancels;
        double r, g, b;
    };
    for (const Case c : {Case{false, 1.0, 128 / 255.0, 0.0}, Case{true, -1, -1, -1}}) {
        SCOPED_TRACE(c.cancels ? "cancelled" : "picked");
        Document doc = Noisy(30, 20);
        TestEditor editor(doc);
        editor.silentRuns = false;
        editor.windowAnswer = 0;
        editor.offerPicker = true;
        editor.pickerCancels = c.cancels;
        editor.picked[0] = 255;
        editor.picked[1] = 128;
        editor.picked[2] = 0;
        double before[3] = {0, 0, 0}, after[3] = {0, 0, 0};
        ModalAnswerHook() = [&](wxDialog& d) {
            // The skin form shows no colour record itself; a colour button
            // of the dialog behaves as every one does while it runs.
            auto* button = new VQ::Host::Param::ColorButton(&d, wxID_ANY);
            button->red = 0.25, button->green = 0.5, button->blue = 0.75;
            before[0] = button->red, before[1] = button->green, before[2] = button->blue;
            button->ChooseColour();
            after[0] = button->red, after[1] = button->green, after[2] = button->blue;
            return int(wxID_CANCEL);
        };
        EXPECT_EQ(editor.RunFilter(Shipped), userCanceledErr);
        ASSERT_EQ(editor.pickerPrompts.size(), 1u);
        EXPECT_EQ(editor.pickerPrompts[0], "Choose Color");
        for (int i = 0; i < 3; ++i) {
            const double expected = c.cancels ? before[i] : (i == 0 ? c.r : i == 1 ? c.g : c.b);
            EXPECT_NEAR(after[i], expected, 1e-9) << i;
        }
    }
}

// Colour buttons show grey swatches while the dialog runs over a grey
// document, and colours again afterwards and over a colour document.
TEST_F(DialogRun, GreySwatchesForAGreyDocumentOnly)
{
    for (const bool grey : {true, false}) {
        SCOPED_TRACE(grey ? "grey" : "RGB");
        Document doc = Noisy(30, 20);
        if (grey) {
            doc.mode = plugInModeGrayScale;
            doc.planes = 1;
            doc.pixels.resize(size_t(30) * 20);
        }
        TestEditor editor(doc);
        editor.silentRuns = false;
        editor.windowAnswer = 0;
        bool during = !grey;
        ModalAnswerHook() = [&](wxDialog&) {
            during = VQ::Host::Param::ColorButton::greySwatches;
            return int(wxID_CANCEL);
        };
        EXPECT_EQ(editor.RunFilter(Shipped), userCanceledErr) << editor.ErrorString();
        EXPECT_EQ(during, grey);
        EXPECT_FALSE(VQ::Host::Param::ColorButton::greySwatches);
    }
}

// The mask-layer choice of the dialog: "None", then the layers the editor
// lists for the document; a chosen layer masks the render by its
// luminance (white smooths, black keeps the document), and OK renders the
// document through it.
namespace {

// An 8-bit RGB layer of the document's size, white where inside says so and
// black elsewhere.
Document MaskImage(int32_t width, int32_t height, const std::function<bool(int32_t x, int32_t y)>& inside)
{
    Document image;
    image.width = width;
    image.height = height;
    image.pixels.resize(size_t(width) * size_t(height) * 3);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t p = 0; p < 3; ++p)
                *image.At(x, y, p) = inside(x, y) ? 255 : 0;
    return image;
}

std::vector<std::string> Choices(wxWindow* control)
{
    std::vector<std::string> items;
    if (auto* choice = dynamic_cast<wxChoice*>(control))
        for (unsigned i = 0; i < choice->GetCount(); ++i)
            items.push_back(choice->GetString(i).utf8_string());
    return items;
}

// Picks item of a choice as a hand does.
void Pick(wxWindow* control, int item)
{
    auto* choice = dynamic_cast<wxChoice*>(control);
    ASSERT_NE(choice, nullptr);
    choice->SetSelection(item);
    wxCommandEvent event(wxEVT_CHOICE, choice->GetId());
    event.SetEventObject(choice);
    event.SetInt(item);
    choice->GetEventHandler()->ProcessEvent(event);
}

} // namespace

TEST_F(DialogRun, WithoutLayersTheMaskInputOffersNoneAndTheBackground)
{
    for (const bool ports : {false, true}) {
        SCOPED_TRACE(ports ? "channel ports, no layers" : "no document information");
        Document doc = Noisy(30, 20);
        TestEditor editor(doc);
        editor.silentRuns = false;
        editor.windowAnswer = 0;
        editor.offerChannelPorts = ports;
        std::vector<std::string> items;
        ModalAnswerHook() = [&](wxDialog& d) {
            if (auto* dialog = dynamic_cast<SkinDialog*>(&d))
                items = Choices(dialog->maskInputControl);
            return int(wxID_CANCEL);
        };
        EXPECT_EQ(editor.RunFilter(Shipped), userCanceledErr);
        EXPECT_EQ(items, (std::vector<std::string>{"None", "Background"}));
    }
}

TEST_F(DialogRun, TheMaskInputOffersTheDocumentsLayersAndTheChosenOneMasksTheRender)
{
    constexpr int32_t W = 64, H = 40;
    // Layer 1 is white left of column 24, layer 2 below row 25: a choice
    // that reads the wrong layer masks the wrong part.
    const auto left = [](int32_t x, int32_t) { return x < 24; };
    const auto low = [](int32_t, int32_t y) { return y >= 25; };
    struct Case {
        int item;
        std::function<bool(int32_t, int32_t)> smoothed;
    };
    const Case cases[] = {
        {0, [](int32_t, int32_t) { return true; }},
        {1, left},
        {2, low},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        Document doc = Noisy(W, H);
        const Document before = doc;
        TestEditor editor(doc);
        editor.silentRuns = false;
        editor.windowAnswer = 0;
        editor.offerChannelPorts = true;
        // The first with a UTF-16 name, the second with its plain name only.
        editor.layers.push_back({"ignored", u"Haut\u00e4", MaskImage(W, H, left)});
        editor.layers.push_back({"Old", u"", MaskImage(W, H, low)});
        std::vector<std::string> items;
        int chosen = -1;
        ModalAnswerHook() = [&](wxDialog& d) {
            auto* dialog = dynamic_cast<SkinDialog*>(&d);
            if (!dialog)
                return int(wxID_CANCEL);
            items = Choices(dialog->maskInputControl);
            Pick(dialog->maskInputControl, c.item);
            chosen = dialog->EditedSet()->GetInt(VQ::Skin::kMask);
            return int(wxID_OK);
        };
        ASSERT_EQ(editor.RunFilter(Shipped), 0) << editor.ErrorString();
        EXPECT_EQ(items, (std::vector<std::string>{"None", "Haut\xc3\xa4", "Old"}));
        EXPECT_EQ(chosen, c.item);
        // Inside the mask nearly every pixel of the noise is smoothed; outside
        // it the document keeps every byte.
        size_t inside = 0, insideChanged = 0, outsideChanged = 0;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                bool changed = false;
                for (int32_t p = 0; p < 3; ++p)
                    changed |= *doc.At(x, y, p) != before.pixels[(size_t(y) * W + size_t(x)) * 3 + size_t(p)];
                if (c.smoothed(x, y)) {
                    ++inside;
                    insideChanged += changed;
                } else {
                    outsideChanged += changed;
                }
            }
        EXPECT_GE(insideChanged * 10, inside * 9) << insideChanged << " of " << inside;
        EXPECT_EQ(outsideChanged, 0u);
        EXPECT_TRUE(boxes.empty()) << boxes.front();
    }
}

// The automatic set-up (as switching the automatic mask on runs it) while
// a preview render is in flight: the dialog's thread holds the host-call
// lock and stops the render, the render thread holds the viewer lock and
// calls the editor, and the set-up's parallel loops hand the host-call lock
// to their workers. Every set-up finishes, and the preview renders again
// after it. (Under the thread checker the locks must come in one order.)
TEST_F(DialogRun, TheAutomaticSetUpRunsWhileAPreviewRenders)
{
    Document doc = Noisy(720, 480);
    TestEditor editor(doc);
    editor.silentRuns = false;
    editor.windowAnswer = 0;
    editor.offerDisplay = true;
    int setUps = 0;
    ModalAnswerHook() = [&](wxDialog& d) {
        auto* dialog = dynamic_cast<SkinDialog*>(&d);
        if (!dialog)
            return int(wxID_CANCEL);
        EXPECT_TRUE(VQ::Testing::PumpUntil([&] { return !editor.displayed.empty(); }));
        auto& viewer = dialog->viewer;
        // The render thread holds the viewer lock for a batch of jobs.
        auto rendering = [&] {
            std::unique_lock<std::recursive_mutex> hold(viewer.viewerLock, std::try_to_lock);
            return !hold.owns_lock();
        };
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const size_t shown = editor.displayed.size();
            ChangeByHand(*dialog, VQ::Skin::kSmoothingAmount, i % 2 ? 20 : 80);
            VQ::Testing::PumpUntil([&] { return rendering() || editor.displayed.size() > shown; });
            // The set-up clears the done flags itself, under the viewer lock:
            // written here, the flag would race the render thread's read.
            dialog->RunAutoSetup();
            EXPECT_TRUE(dialog->GetPlugin()->autoMaskDone);
            ++setUps;
            const size_t after = editor.displayed.size();
            ChangeByHand(*dialog, VQ::Skin::kSmoothingAmount, i % 2 ? 70 : 30);
            EXPECT_TRUE(VQ::Testing::PumpUntil([&] { return editor.displayed.size() > after; },
                                               std::chrono::seconds(120)));
        }
        return int(wxID_CANCEL);
    };
    EXPECT_EQ(editor.RunFilter(Shipped), userCanceledErr);
    EXPECT_EQ(setUps, 3);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
}

// "Use GPU" is unticked and greyed for a run without a device, but what the
// editor keeps (the parameters handle, the recorded action, the registry) is
// the user's choice: on by default, off once unticked while a device was
// there.
TEST_F(DialogRun, UseGpuIsKeptAsTheUserChoseItNotAsARunWithoutADeviceHadIt)
{
    ASSERT_TRUE(VQ::Testing::HasCpuDevice()) << "PoCL (pocl-opencl-icd) is not installed";
    VQ::Testing::GpuSettingsHome gpuHome;  // the GPU layer's settings and caches
    struct Case {
        bool device;
        bool untick;
        bool kept;
    };
    for (const Case& c : {Case{true, true, false}, Case{false, false, true}}) {
        SCOPED_TRACE(c.device ? "a device, unticked" : "no device");
        VQ::Testing::ScopedEnv device("VELURA_OPENCL_DEVICE", c.device ? "cpu" : nullptr);
        Document doc = Noisy(64, 48);
        TestEditor editor(doc);
        editor.silentRuns = false;
        editor.windowAnswer = 0;
        editor.offerDisplay = true;
        editor.offerScripting = true;
        bool shown = true, enabled = !c.device, rendered = true;
        ModalAnswerHook() = [&](wxDialog& d) {
            auto* dialog = dynamic_cast<SkinDialog*>(&d);
            if (!dialog || !dialog->useGpuCheck)
                return int(wxID_CANCEL);
            shown = dialog->useGpuCheck->GetValue();
            enabled = dialog->useGpuCheck->IsEnabled();
            if (c.untick) {
                dialog->EditedSet()->SetBool(false, VQ::Skin::kUseGPU);
                dialog->TransferDataToWindow();
            }
            rendered = dialog->EditedSet()->GetBool(VQ::Skin::kUseGPU);
            return int(wxID_OK);
        };
        ASSERT_EQ(editor.RunFilter(Shipped), 0) << editor.ErrorString();
        EXPECT_EQ(shown, c.device);
        EXPECT_EQ(enabled, c.device);
        EXPECT_FALSE(rendered) << "the run itself went without the GPU";
        const std::vector<uint8_t> handle = editor.ParameterBytes();
        ASSERT_GT(handle.size(), 533u);
        EXPECT_EQ(handle[533], c.kept ? 1 : 0) << "the handle's useGPU";
        const Descriptor recorded = editor.Recorded();
        const auto* action = recorded.Find(FourCC("VlGP"));
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->integer, c.kept ? 1 : 0);
        ASSERT_EQ(editor.scripting.registry.count("Tessaray Velura"), 1u);
        const auto* stored = editor.scripting.registry["Tessaray Velura"].Find(FourCC("VlGP"));
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->integer, c.kept ? 1 : 0);
        EXPECT_TRUE(boxes.empty()) << boxes.front();
    }
}
