// "Check for Update" and "Feedback" of the about box. The check fetches the
// maker's release list on the HTTP worker, hands the answer to the
// user-interface thread, which evaluates it when idle, and then only offers
// to open a page in the browser: it never downloads or runs anything itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/ReleaseList.h"
#include "ui/AboutDialog.h"

namespace VQ::About {

// What the check needs to know of the running product.
struct UpdateProduct {
    std::string productId;  // empty: no "Check for Update"
    std::string hostSuffix; // "_LR" in the application, "_PS" in the plug-in
    Version version;
};

template <class Plugin>
UpdateProduct ProductOf(const Plugin& plugin)
{
    return {plugin.GetProductId(), plugin.GetHostSuffix(), ParseVersionText(plugin.GetVersionString())};
}

class UpdateDialog : public Dialog {
public:
    UpdateDialog(UpdateProduct product, DialogServices services, UpdateSettings settings = DefaultUpdateSettings());
    ~UpdateDialog() override;

    void OnFeedback() override;
    void StartUpdateCheck() override;
    void PollUpdateResult() override;

    // The HTTP completion (worker thread); userData is the ticket made by
    // StartUpdateCheck, which keeps the state alive past the dialog.
    static void OnUpdateResponse(int32_t status, void* body, uint64_t length, void* userData);
    // The completion function's target (worker thread).
    void OnCheckFinished(bool succeeded);

    const UpdateProduct& Product() const { return product_; }
    const UpdateSettings& Settings() const { return settings_; }
    UpdateCheckState& State() { return *state_; }
    bool ResultReady() const { return resultReady_.load(); }

private:
    int Box(const std::string& text, const char* caption, uint32_t flags, const std::string& question = {});
    void Open(const std::string& url);

    UpdateProduct product_;
    DialogServices services_;
    UpdateSettings settings_;
    std::shared_ptr<UpdateCheckState> state_;
    std::atomic<bool> succeeded_{false};
    std::atomic<bool> resultReady_{false};
};

} // namespace VQ::About
