// The update check's round trip: request on the HTTP worker, hand-over
// through the state's lock and two flags, evaluation and questions on the
// user-interface thread when it is idle.
#include "ui/UpdateDialog.h"

#include <wx/app.h>

#include <cstdlib>
#include <mutex>

#include "host/HttpClient.h"

namespace VQ::About {

namespace {
constexpr uint32_t kOkBox = 1;
constexpr uint32_t kYesNoBox = 2;
constexpr int kAnswerYes = 1;

using Ticket = std::shared_ptr<UpdateCheckState>;
} // namespace

UpdateDialog::UpdateDialog(UpdateProduct product, DialogServices services, UpdateSettings settings)
    : product_(std::move(product)), services_(std::move(services)), settings_(std::move(settings)),
      state_(std::make_shared<UpdateCheckState>())
{
    showCheckForUpdate = !product_.productId.empty();
    state_->current = product_.version;
    state_->domain = settings_.domain;
}

UpdateDialog::~UpdateDialog()
{
    // An answer that arrives after the about box has gone finds the state
    // (kept by its ticket) but no one to tell.
    std::lock_guard lock(state_->lock);
    state_->completion = nullptr;
}

int UpdateDialog::Box(const std::string& text, const char* caption, uint32_t flags, const std::string& question)
{
    if (!services_.showMessageBox)
        return 0;
    return services_.showMessageBox(Window(), text.c_str(), caption, flags,
                                    question.empty() ? nullptr : question.c_str());
}

void UpdateDialog::Open(const std::string& url)
{
    if (services_.openUrl)
        services_.openUrl(url.c_str());
}

void UpdateDialog::OnFeedback()
{
    Open(settings_.webSite + "/support/feedback.php");
}

void UpdateDialog::StartUpdateCheck()
{
    {
        std::lock_guard lock(state_->lock);
        state_->completion = [this](bool succeeded) { OnCheckFinished(succeeded); };
    }
    auto* ticket = new Ticket(state_);
    if (VQ::HttpSendRequest(&UpdateDialog::OnUpdateResponse, ticket, settings_.server.c_str(), settings_.path.c_str(),
                            settings_.port, settings_.scheme.c_str(), nullptr) != 0)
        delete ticket; // never called back
}

void UpdateDialog::OnUpdateResponse(int32_t status, void* body, uint64_t length, void* userData)
{
    std::unique_ptr<Ticket> ticket(static_cast<Ticket*>(userData));
    UpdateCheckState& state = **ticket;
    std::lock_guard lock(state.lock);
    // Only this answer counts: a body kept from an earlier check does not
    // make a failed one a success.
    bool stored = false;
    if (status == 200 && body) {
        state.TakeBody(static_cast<char*>(body), length);
        stored = true;
    } else {
        std::free(body);
    }
    if (state.completion) {
        auto completion = std::move(state.completion);
        state.completion = nullptr;
        completion(stored);
    }
}

void UpdateDialog::OnCheckFinished(bool succeeded)
{
    succeeded_ = succeeded;
    resultReady_ = true;
    wxWakeUpIdle();
}

void UpdateDialog::PollUpdateResult()
{
    if (!resultReady_.exchange(false))
        return;
    if (!succeeded_) {
        Box("Unable to contact " + settings_.domain, "Update", kOkBox);
        return;
    }
    // The texts are copied out under the lock: the questions below wait for
    // the user, and the HTTP worker must not wait with them.
    bool ok = false;
    std::string upgradeMessage, updateMessage, updateAddress, upgradeQuestion, updateQuestion;
    {
        std::lock_guard lock(state_->lock);
        ok = ParseReleases(*state_, product_.productId.c_str(), product_.hostSuffix.c_str());
        upgradeMessage = state_->upgradeMessage;
        updateMessage = state_->updateMessage;
        updateAddress = state_->updateAddress;
        upgradeQuestion = state_->upgradeQuestion;
        updateQuestion = state_->updateQuestion;
    }
    if (!ok) {
        Box("Error reading from " + settings_.domain, "Update", kOkBox);
        return;
    }
    // The release notes come from the server, of any length: each question
    // goes apart, to stay in sight below them.
    if (!upgradeMessage.empty() && Box(upgradeMessage, "Upgrade", kYesNoBox, upgradeQuestion) == kAnswerYes)
        Open(settings_.webSite + "/");
    if (!updateAddress.empty()) {
        if (Box(updateMessage, "Update", kYesNoBox, updateQuestion) == kAnswerYes)
            Open(updateAddress);
    } else {
        Box(updateMessage, "Update", kOkBox);
    }
}

} // namespace VQ::About
