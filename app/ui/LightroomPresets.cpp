/*
 * Finds Lightroom's preset folder and, if the user agrees, copies the editor preset into it.
 * OfferLightroomPreset gives up early when the folder is missing, when a stored "Never" is found
 * or when the preset is already there; otherwise it asks. The question goes through a replaceable
 * function guarded by a mutex, with a dialog as the default.
 */
#include "app/ui/LightroomPresets.h"

#include <wx/msgdlg.h>
#include <wx/stockitem.h>
#include <wx/string.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/core/AppHost.h"
#include "app/core/AppParameters.h"
#include "ui/MessageBox.h"
#include "host/Utilities.h"

namespace VQ::Host::App {

namespace {

std::mutex questionLock;
LightroomQuestion question;

int AskWithDialog(wxWindow* parent, const wxString& text, const wxString& caption)
{
    // The labels stand for the Yes, No and Cancel buttons in that order, so "Never" is answered as
    // wxID_CANCEL.
    const wxString labels[3] = {wxGetStockLabel(wxID_YES), wxGetStockLabel(wxID_NO),
                                wxString::FromUTF8(VQ::Translate("Never"))};
    // The whole text is the question: it is shown as one, beside the buttons.
    return VQ::RunQuestionDialog(parent, wxString(), text, caption, wxYES_NO | wxCANCEL | wxYES_DEFAULT, &labels);
}

int Ask(wxWindow* parent, const wxString& text, const wxString& caption)
{
    LightroomQuestion ask;
    {
        std::lock_guard<std::mutex> lock(questionLock);
        // Copied so that the lock is free while the question is open; SetLightroomQuestion would
        // otherwise wait until the user answers.
        ask = question;
    }
    return ask ? ask(parent, text, caption) : AskWithDialog(parent, text, caption);
}

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

} // namespace

std::string LightroomPresetFolder()
{
    // Relative values of XDG_CONFIG_HOME are invalid by the base-directory
    // rules and fall back to the home folder's default.
    std::string base = Env("XDG_CONFIG_HOME");
    if (base.empty() || base.front() != '/') {
        const std::string home = Env("HOME");
        if (home.empty())
            return {};
        base = home + "/.config";
    }
    // With HOME=/home/user and no XDG_CONFIG_HOME this gives
    // /home/user/.config/Adobe/Lightroom/External Editor Presets.
    return (std::filesystem::path(base) / "Adobe" / "Lightroom" / "External Editor Presets").string();
}

void SetLightroomQuestion(LightroomQuestion q)
{
    std::lock_guard<std::mutex> lock(questionLock);
    question = std::move(q);
}

void OfferLightroomPreset(Host& host, wxWindow* parent, const std::string& fileName)
{
    OfferLightroomPreset(host, parent, fileName, VQ::GetProgramFolder());
}

void OfferLightroomPreset(Host& host, wxWindow* parent, const std::string& fileName, const std::string& sourceFolder)
{
    namespace fs = std::filesystem;
    const std::string folder = LightroomPresetFolder();
    // Taking an error code keeps these file calls from throwing on a failed lookup; a folder that
    // cannot be examined counts as missing.
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec))
        return;

    std::unique_ptr<Parameters> answer = host.NewParameters();
    if (!answer)
        return;
    // A set of one boolean, at index 0: true means the question may still be asked, false means
    // "Never".
    Param::Parameter record = Param::MakeBool(Param::LabelPair{}, true, 0, kLightroomAnswerCode);
    record.key = kLightroomAnswerKey;
    answer->Add(record);
    // Without a settings store and a key nothing is loaded or saved, so "Never" is forgotten when
    // this call ends.
    const bool persists = host.registry && !host.registryKey.empty();
    if (persists)
        Parameters::LoadFromRegistry(*answer, *host.registry, host.registryKey);

    const fs::path source = fs::path(sourceFolder) / fileName;
    const fs::path target = fs::path(folder) / fileName;
    if (!answer->GetBool(0) || fs::exists(target, ec))
        return;

    const int reply = Ask(parent, wxString::FromUTF8(VQ::Translate("Do you want to install an editor preset for Lightroom?")),
                          wxString::FromUTF8(VQ::Translate("Lightroom")));
    if (reply == wxID_YES) {
        // A failed copy must not leave half a preset that would stop the
        // question from coming back.
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            fs::remove(target, ec);
            VQ::ShowMessageBox(parent, VQ::Translate("Unable to copy preset").c_str(), VQ::Translate("Error").c_str(), 1);
        }
    } else if (reply != wxID_NO) {
        answer->SetBool(false, 0);
    }
    // The value was true when the question was asked, so false here means "Never" was just chosen.
    // Yes and No store nothing, and after No the question can come back at the next start.
    if (!answer->GetBool(0) && persists)
        Parameters::SaveToRegistry(*answer, *host.registry, host.registryKey);
}

} // namespace VQ::Host::App
