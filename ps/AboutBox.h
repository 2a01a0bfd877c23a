// The plug-in's about box: the product's name, version and description
// over the editor's window. The GPU switches come with the shared about
// dialog; until then the box shows the text alone.
#pragma once
#include <string>

class wxDialog;
class wxWindow;

namespace VQ::Host::PS {

class Host;

// The about box's text for a plug-in of that name, version and purpose.
std::string AboutText(const std::string& name, const std::string& version, const std::string& description);

// The window the modal runner shows; its label names the text "about".
wxDialog* CreateAboutWindow(Host& host, const std::string& text, const std::string& title, wxWindow* parent);

} // namespace VQ::Host::PS
