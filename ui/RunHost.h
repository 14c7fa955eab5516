// Stands between a Reverse Selected run and the window that hosts it. Once the
// window is being closed, the run is answered quietly: no information box,
// No to every question, no folder, so it ends without showing anything and
// the window can close after it.
#pragma once

#include "reverse/ReverseHost.h"

namespace ui {

class RunHost : public reverse::RunHost {
public:
    explicit RunHost(reverse::RunHost& window) : window_(window) {}

    void SetClosing(bool closing) { closing_ = closing; }
    bool Closing() const { return closing_; }

    void SetFileProgress(const std::string& text) override { window_.SetFileProgress(text); }
    void SetFrameProgress(const std::string& text) override { window_.SetFrameProgress(text); }
    void ProcessMessages() override { window_.ProcessMessages(); }
    void ShowInformation(const std::string& text) override {
        if (!closing_) window_.ShowInformation(text);
    }
    bool Confirm(const std::string& question) override { return !closing_ && window_.Confirm(question); }
    std::optional<std::filesystem::path> ChooseFolder(const std::string& caption) override {
        if (closing_) return std::nullopt;
        return window_.ChooseFolder(caption);
    }
    std::vector<reverse::EntryId> EntryIds() const override { return window_.EntryIds(); }
    int SelectedCount() const override { return window_.SelectedCount(); }
    std::optional<reverse::EntryState> Entry(reverse::EntryId id) const override { return window_.Entry(id); }
    void SetRunActive(bool active) override { window_.SetRunActive(active); }

private:
    reverse::RunHost& window_;
    bool closing_ = false;
};

}  // namespace ui
