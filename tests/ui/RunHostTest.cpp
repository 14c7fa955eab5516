// The window's run host: everything passes through until the window closes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reverse/ReverseHost.h"
#include "ui/RunHost.h"

namespace {

using std::filesystem::path;

// Records what reaches the window behind the guard.
class RecordingHost : public reverse::RunHost {
public:
    std::vector<std::string> shown;
    // Counted because this host answers every question with yes: an unchanged count shows that a
    // refusal came from the guard.
    int questions = 0;
    int folders = 0;
    std::string fileLine;
    bool active = false;
    void SetFileProgress(const std::string& text) override { fileLine = text; }
    // Neither frame lines nor message pumping is checked here, so both do nothing.
    void SetFrameProgress(const std::string&) override {}
    void ProcessMessages() override {}
    void ShowInformation(const std::string& text) override { shown.push_back(text); }
    bool Confirm(const std::string&) override {
        ++questions;
        return true;
    }
    std::optional<std::filesystem::path> ChooseFolder(const std::string&) override {
        ++folders;
        return path("/out");
    }
    std::vector<reverse::EntryId> EntryIds() const override { return {7, 9}; }
    int SelectedCount() const override { return 2; }
    std::optional<reverse::EntryState> Entry(reverse::EntryId id) const override {
        // The path ends in the id, so the result shows which entry was asked for: id 9 gives /e/9.
        return reverse::EntryState{path("/e") / std::to_string(id), true};
    }
    void SetRunActive(bool a) override { active = a; }
};

TEST(RunHostTest, PassesEverythingThroughUntilTheWindowCloses) {
    RecordingHost window;
    ui::RunHost host(window);
    host.ShowInformation("Reverse Successfully");
    EXPECT_TRUE(host.Confirm("Reverse selected item?"));
    EXPECT_EQ(host.ChooseFolder("Select Directory"), path("/out"));
    host.SetRunActive(true);
    EXPECT_EQ(host.EntryIds(), (std::vector<reverse::EntryId>{7, 9}));
    EXPECT_EQ(host.Entry(9)->path, path("/e/9"));
    EXPECT_EQ(window.shown, std::vector<std::string>{"Reverse Successfully"});

    // From here the guard answers by itself: Confirm gives false and ChooseFolder gives nothing,
    // although the window behind it would give true and /out.
    host.SetClosing(true);
    host.ShowInformation("Reverse Cancel");
    EXPECT_FALSE(host.Confirm("Reverse selected item?"));
    EXPECT_EQ(host.ChooseFolder("Select Directory"), std::nullopt);
    host.SetFileProgress("Reverse Progress:2/2   /e/9");
    // Forwarded even while closing: active became true above, so the false checked below shows
    // that this call got through.
    host.SetRunActive(false);
    EXPECT_EQ(window.shown.size(), 1u) << "no box once the window is closing";
    // One question and one folder chooser, both from before SetClosing.
    EXPECT_EQ(window.questions, 1);
    EXPECT_EQ(window.folders, 1);
    EXPECT_EQ(window.fileLine, "Reverse Progress:2/2   /e/9") << "progress still shows";
    EXPECT_FALSE(window.active);
}

}  // namespace
