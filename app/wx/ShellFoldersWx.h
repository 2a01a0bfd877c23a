// Lets the known-folder lookup ask the toolkit for the user's documents
// folder (the folder presets are kept under).
#pragma once
#include <string>

namespace VQ::App {

std::string ToolkitDocumentsFolder();
void UseToolkitDocumentsFolder();

} // namespace VQ::App
