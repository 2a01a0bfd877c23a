#include "app/wx/ShellFoldersWx.h"

#include <wx/stdpaths.h>

#include "host/Utilities.h"

namespace VQ::App {

std::string ToolkitDocumentsFolder()
{
    return std::string(wxStandardPaths::Get().GetDocumentsDir().utf8_str());
}

void UseToolkitDocumentsFolder() { VQ::SetDocumentsFolderProvider(&ToolkitDocumentsFolder); }

} // namespace VQ::App
