// Lightroom can hand its photographs to Velura as an external editor once an
// editor preset naming the program sits in Lightroom's preset folder. At each
// start the application offers to copy its preset there, until the preset is
// in place or the user answers "Never".
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class wxWindow;
class wxString;

namespace VQ::Host::App {

class Host;

inline constexpr const char* kLightroomPresetFile = "Velura.lrtemplate";
inline constexpr const char* kLightroomAnswerKey = "Install Lightroom";
inline constexpr int32_t kLightroomAnswerCode = 0x696E4C52;  // 'inLR'

// Lightroom's external-editor preset folder of the current user:
// $XDG_CONFIG_HOME (else ~/.config) + "Adobe/Lightroom/External Editor
// Presets". Empty when neither variable gives a folder.
std::string LightroomPresetFolder();

// The question "install a preset?" answers wxID_YES, wxID_NO or wxID_CANCEL
// (the "Never" button, Escape and the close box). Tests answer it here; an
// empty question restores the toolkit's dialog.
using LightroomQuestion = std::function<int(wxWindow* parent, const wxString& text, const wxString& caption)>;
void SetLightroomQuestion(LightroomQuestion question);

// Offers the preset file fileName, found in sourceFolder (the program's
// folder in the application), when Lightroom's folder exists and the preset
// is not in it yet. "Never" is kept in the host's settings store.
void OfferLightroomPreset(Host& host, wxWindow* parent, const std::string& fileName,
                          const std::string& sourceFolder);
void OfferLightroomPreset(Host& host, wxWindow* parent, const std::string& fileName);

} // namespace VQ::Host::App
