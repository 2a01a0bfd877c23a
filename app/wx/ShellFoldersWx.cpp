#include "app/wx/ShellFoldersWx.h"

#include <wx/app.h>
#include <wx/stdpaths.h>

#include "host/Utilities.h"

namespace VQ::App {

std::string ToolkitDocumentsFolder()
{
    // The toolkit's paths belong to a running application object; before
    // one exists the lookup falls back to the XDG folders.
    if (!wxApp::GetInstance())
        return std::string();
    return std::string(wxStandardPaths::Get().GetDocumentsDir().utf8_str());
}

void UseToolkitDocumentsFolder() { VQ::SetDocumentsFolderProvider(&ToolkitDocumentsFolder); }

} // namespace VQ::App
