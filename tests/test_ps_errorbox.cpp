// A failure the editor cannot show (no error string in its record, as on
// every about selector) reaches the user in the toolkit's own message box,
// captioned "Error", over the editor's window when the record names one.
// The box is the real one: the toolkit's modal-dialog hook answers it from
// inside its ShowModal, so nothing of the plug-in's road is replaced.
#include <gtest/gtest.h>

#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "editor/TestEditor.h"
#include "host/Exception.h"
#include "ps/ModalWindow.h"
#include "ps/PsHost.h"
#include "ps/PsLayer.h"

using namespace VQ::Host::PS;
using VQ::Testing::Document;
using VQ::Testing::TestEditor;

namespace {

struct Box {
    std::string caption, text;
    long style = 0;
    wxWindow* parent = nullptr;
};

// Records every modal dialog the toolkit is asked to show and answers OK.
class BoxWatcher : public wxModalDialogHook {
public:
    std::vector<Box> boxes;
    BoxWatcher() { Register(); }
    ~BoxWatcher() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override
    {
        Box box;
        if (auto* m = dynamic_cast<wxMessageDialogBase*>(dialog)) {
            box.caption = m->GetCaption().utf8_string();
            box.text = m->GetMessage().utf8_string();
            box.style = m->GetMessageDialogStyle();
        }
        box.parent = dialog->GetParent();
        boxes.push_back(box);
        return wxID_OK;
    }
    void Exit(wxDialog*) override {}
};

// A host whose about operation and render fail with a text.
struct FailingHost : Host {
    void About() override { throw VQ::Exception("The about box cannot open."); }
    void Render(VQ::Host::Param::Parameters*, const Layer&, Layer&, const Layer&, const std::vector<Layer*>*) override
    {
        throw VQ::Exception("No faces found.");
    }
};

void Entry(int16_t selector, void* record, intptr_t* data, int16_t* result)
{
    FailingHost host;
    host.Attach(record, selector == filterSelectorAbout, data, result, "Tessaray Velura");
    host.Dispatch(selector);
}

Document Flat()
{
    Document doc;
    doc.width = 21;
    doc.height = 13;
    doc.pixels.assign(21 * 13 * 3, 77);
    return doc;
}

struct ErrorBox : ::testing::Test {
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display (xvfb-run -a ...)";
        ASSERT_EQ(Host::messageBox, nullptr) << "the production road has no hook of the plug-in's";
        ASSERT_TRUE(EnsureWindowToolkit());
    }
};

TEST_F(ErrorBox, TheAboutSelectorsFailureShowsOverTheEditorsWindow)
{
    auto* editorWindow = new wxFrame(nullptr, wxID_ANY, "Editor");
    editorWindow->Show();
    BoxWatcher watcher;
    AboutRecord about{editorWindow, nullptr, nullptr};
    intptr_t data = 0;
    int16_t result = 0;
    Entry(filterSelectorAbout, &about, &data, &result);
    EXPECT_EQ(result, userCanceledErr) << "the editor shows nothing more";
    ASSERT_EQ(watcher.boxes.size(), 1u);
    const Box& box = watcher.boxes[0];
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.text, "The about box cannot open.");
    EXPECT_EQ(box.style & (wxOK | wxICON_ERROR | wxSTAY_ON_TOP), wxOK | wxICON_ERROR) << "owned, not above all";
    EXPECT_EQ(box.parent, editorWindow);
    editorWindow->Destroy();
}

// A filter selector without an error string: the render's text in the box,
// above every window since the record names none, and the run cancelled.
TEST_F(ErrorBox, AFilterRunWithoutAnErrorStringShowsTheText)
{
    BoxWatcher watcher;
    Document doc = Flat();
    TestEditor editor(doc);
    editor.offerErrorString = false;
    EXPECT_EQ(editor.RunFilter(Entry), userCanceledErr);
    ASSERT_EQ(watcher.boxes.size(), 1u);
    const Box& box = watcher.boxes[0];
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.text, "No faces found.");
    EXPECT_EQ(box.style & (wxOK | wxICON_ERROR | wxSTAY_ON_TOP), wxOK | wxICON_ERROR | wxSTAY_ON_TOP);
    EXPECT_EQ(box.parent, nullptr);
    EXPECT_EQ(editor.errorText[0], 0);
}

// With an error string the text goes there and no box opens.
TEST_F(ErrorBox, WithAnErrorStringNoBoxOpens)
{
    BoxWatcher watcher;
    Document doc = Flat();
    TestEditor editor(doc);
    EXPECT_EQ(editor.RunFilter(Entry), errReportString);
    EXPECT_EQ(editor.ErrorString(), "No faces found.");
    EXPECT_TRUE(watcher.boxes.empty());
}

} // namespace
