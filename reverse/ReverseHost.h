// What the engine needs from the program that hosts it: the single-file
// reversal reports frames as numbers and lets the host handle pending
// messages; the Reverse Selected run shows the window's lines, asks, tells
// and reads the file list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reverse {

// What ReverseGIF reports to while it works on one file: numbers, never
// text; each program words them its own way.
class ReverseHost {
public:
    virtual ~ReverseHost() = default;

    // The output will have total frames. Said once, as soon as the source is
    // opened (0 when it cannot be read).
    virtual void FramesStarted(std::uint32_t total) = 0;
    // Output frame done (1 to total, in order) is finished.
    virtual void FrameDone(std::uint32_t done, std::uint32_t total) = 0;

    // Called between steps: the window handles its pending messages there
    // (repaint, clicks, Cancel Reverse), the command line looks for a stop.
    virtual void ProcessMessages() = 0;
};

// A stable identifier of one file-list entry; never reused while the list lives.
using EntryId = std::uint64_t;

struct EntryState {
    std::filesystem::path path;
    bool selected = false;
};

// What the Reverse Selected run needs of the window: its two progress lines,
// its boxes and its list.
class RunHost {
public:
    virtual ~RunHost() = default;

    // The per-file line (lblReverseProgressGIFTips), UTF-8.
    virtual void SetFileProgress(const std::string& text) = 0;
    // The per-frame line (lblReverseProgressFrameTips), UTF-8.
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

    // Told when the run starts and ends walking, so the host can show the
    // command as unavailable meanwhile (the engine refuses it either way).
    virtual void SetRunActive(bool active) = 0;
};

}  // namespace reverse
