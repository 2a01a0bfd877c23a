#include "ps/AboutBox.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace VQ::Host::PS {

std::string AboutText(const std::string& name, const std::string& version, const std::string& description)
{
    return name + " " + version + "\n" + description + "\n\nTessaray";
}

wxDialog* CreateAboutWindow(Host&, const std::string& text, const std::string& title, wxWindow* parent)
{
    auto* dialog = new wxDialog(parent, wxID_ANY, wxString::FromUTF8(title));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(dialog, wxID_ANY, wxString::FromUTF8(text), wxDefaultPosition, wxDefaultSize, 0,
                                "about"),
               0, wxALL, 12);
    sizer->Add(dialog->CreateStdDialogButtonSizer(wxOK), 0, wxALL | wxALIGN_RIGHT, 8);
    dialog->SetSizerAndFit(sizer);
    return dialog;
}

} // namespace VQ::Host::PS
