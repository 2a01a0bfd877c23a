/*
 * Builds the main frame's menu bar and icon bundle and runs the open-images dialog. One table of
 * formats feeds the dialog's filter, first as a single entry for all images and then format by
 * format. ChooseImageFiles gives that filter to an installed hook or, without one, to the
 * toolkit's dialog; both ways answer a list of paths. The hook is shared state behind a mutex.
 */
#include "app/ui/AppMenus.h"

#include <wx/filedlg.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/mstream.h>

#include <mutex>

namespace VQ::Host::App {

namespace {

const unsigned char kIconPng[] = {
#include "VeluraIcon.inc"
};

std::mutex hookLock;
FileDialogHook dialogHook;

struct FilterEntry {
    const char* name;
    const char* patterns;
};

const FilterEntry kFilterEntries[] = {
    {"BMP files", "*.bmp"},
    {"GIF files", "*.gif"},
    {"IFF files", "*.iff"},
    {"JPEG files", "*.jpg;*.jpeg"},
    {"PCX files", "*.pcx"},
    // Black-and-white anymaps open too: the dialog shows them with the rest.
    {"PNM files", "*.pbm;*.pgm;*.pnm;*.ppm"},
    {"PNG files", "*.png"},
    {"PSD files", "*.psb;*.psd"},
    {"Targa files", "*.tga"},
    {"TIFF files", "*.tif;*.tiff"},
};

// The label keeps the familiar lower-case list; the patterns GTK matches
// carry both cases.
wxString BothCases(const wxString& patterns)
{
    // "*.jpg;*.jpeg" becomes "*.jpg;*.JPG;*.jpeg;*.JPEG". The '\0' switches off wxSplit's escape
    // character, and a pattern without lower-case letters is added once.
    wxString out;
    for (const wxString& p : wxSplit(patterns, ';', '\0')) {
        if (!out.empty())
            out += ';';
        out += p;
        if (p.Upper() != p)
            out += ';' + p.Upper();
    }
    return out;
}

} // namespace

wxMenuBar* BuildMenuBar()
{
    auto* help = new wxMenu;
    help->Append(wxID_ABOUT, "&About", "Show about dialog");
    auto* file = new wxMenu;
    file->Append(wxID_OPEN, "&Open\tCtrl-O", "Open images");
    file->Append(wxID_EXIT, "E&xit\tCtrl-X", "Quit this program");
    auto* edit = new wxMenu;
    auto* bar = new wxMenuBar;
    // The bar takes ownership of each menu appended to it, so the menus are not deleted here.
    bar->Append(file, "&File");
    bar->Append(edit, "&Edit");
    bar->Append(help, "&Help");
    return bar;
}

wxIconBundle ProgramIcons()
{
    wxIconBundle icons;
    // The PNG handler must be registered before the image is decoded; the test avoids adding a
    // second one.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
        wxImage::AddHandler(new wxPNGHandler);
    wxMemoryInputStream stream(kIconPng, sizeof kIconPng);
    wxImage image(stream, wxBITMAP_TYPE_PNG);
    if (!image.IsOk())
        return icons;
    for (int size : {256, 48, 32, 24, 16}) {
        // Each size is scaled from the full picture, not from the size before it, so losses do not
        // add up.
        wxImage scaled = size == image.GetWidth() ? image : image.Scale(size, size, wxIMAGE_QUALITY_HIGH);
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(scaled));
        icons.AddIcon(icon);
    }
    return icons;
}

wxString ImageFileFilter()
{
    wxString all;
    for (const FilterEntry& e : kFilterEntries) {
        if (!all.empty())
            all += ';';
        all += e.patterns;
    }
    // wxWidgets reads the filter as pairs of label and patterns split by '|', for example "BMP
    // files (*.bmp)|*.bmp;*.BMP".
    wxString filter = "Image files (" + all + ")|" + BothCases(all);
    for (const FilterEntry& e : kFilterEntries)
        filter += wxString("|") + e.name + " (" + e.patterns + ")|" + BothCases(e.patterns);
    return filter;
}

void SetFileDialogHook(FileDialogHook hook)
{
    std::lock_guard<std::mutex> lock(hookLock);
    dialogHook = std::move(hook);
}

std::vector<std::string> ChooseImageFiles(wxWindow* parent, const wxString& message, const wxString& defaultFolder,
                                          const wxString& defaultFile)
{
    const wxString filter = ImageFileFilter();
    FileDialogHook hook;
    {
        std::lock_guard<std::mutex> lock(hookLock);
        // The hook is copied under the lock and called after its release, so a hook can call
        // SetFileDialogHook without a deadlock.
        hook = dialogHook;
    }
    if (hook)
        return hook(FileDialogRequest{parent, message, defaultFolder, defaultFile, filter, kOpenImagesStyle});

    wxFileDialog dialog(parent, message, defaultFolder, defaultFile, filter, kOpenImagesStyle, wxDefaultPosition,
                        wxDefaultSize, "filedlg");
    dialog.SetFilterIndex(0);
    std::vector<std::string> chosen;
    if (dialog.ShowModal() != wxID_OK)
        return chosen;
    wxArrayString paths;
    dialog.GetPaths(paths);
    for (const wxString& p : paths)
        chosen.push_back(p.utf8_string());
    return chosen;
}

} // namespace VQ::Host::App
