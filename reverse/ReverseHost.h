// What the reversal engine needs from the window that hosts it; tests implement it in code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reverse {

// A stable identifier of one file-list entry; never reused while the list lives.
using EntryId = std::uint64_t;

struct EntryState {
    std::filesystem::path path;
    bool selected = false;
};

class ReverseHost {
public:
    virtual ~ReverseHost() = default;

    // The per-file line (lblReverseProgressGIFTips) and the per-frame line
    // (lblReverseProgressFrameTips). Texts are UTF-8.
    virtual void SetFileProgress(const std::string& text) = 0;
    virtual void SetFrameProgress(const std::string& text) = 0;

    // Handles pending window messages (repaint, clicks, Cancel Reverse).
    virtual void ProcessMessages() = 0;

    // Modal information box with an OK button.
    virtual void ShowInformation(const std::string& text) = 0;
    // Modal confirmation box with Yes and No; true when Yes was pressed.
    virtual bool Confirm(const std::string& question) = 0;
    // Folder chooser (folders only, nothing preselected, no button for making
    // folders) with this caption; nullopt when cancelled.
    virtual std::optional<std::filesystem::path> ChooseFolder(const std::string& caption) = 0;

    // The list's entries in list order, and how many are selected now.
    virtual std::vector<EntryId> EntryIds() const = 0;
    virtual int SelectedCount() const = 0;
    // The entry's path and current selection; nullopt once it was deleted.
    virtual std::optional<EntryState> Entry(EntryId id) const = 0;

    // Told when a run starts and ends walking, so the host can refuse a
    // second Reverse Selected meanwhile.
    virtual void SetRunActive(bool active) = 0;
};

}  // namespace reverse
