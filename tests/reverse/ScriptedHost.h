// A RunHost written in code: records every line and box, answers from a
// script, and runs scripted actions (a click, a deletion) while messages are handled.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "reverse/ReverseHost.h"

namespace enginetest {

// A count the engine reported: {0, total} when it started a file, then
// {done, total} after each frame.
struct FrameCount {
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    bool operator==(const FrameCount&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const FrameCount& count) {
        return out << count.done << " of " << count.total;
    }
};

// Also the host of ReverseGIF alone, which reports counts instead of lines.
class ScriptedHost : public reverse::RunHost, public reverse::ReverseHost {
public:
    // The list.
    reverse::EntryId AddEntry(const std::filesystem::path& path, bool selected = true);
    void DeleteEntry(reverse::EntryId id);
    void SelectEntry(reverse::EntryId id, bool selected);

    // Answers. Confirmations say Yes unless an answer is queued; the folder
    // chooser returns folderAnswer.
    std::deque<bool> confirmAnswers;
    std::optional<std::filesystem::path> folderAnswer;

    // When a progress line is set to exactly this text, action runs at the next
    // ProcessMessages call, the way a click made meanwhile is handled then.
    void When(const std::string& line, std::function<void()> action);
    // The same when ReverseGIF reports done frames (0: when it reports the total).
    void WhenFrame(std::uint32_t done, std::function<void()> action);

    // What the engine did.
    std::string fileLine;
    std::string frameLine;
    std::vector<std::string> fileLines;   // every text of the per-file line, in order
    std::vector<std::string> frameLines;  // every text of the per-frame line, in order
    std::vector<FrameCount> frameCounts;  // every count ReverseGIF reported, in order
    // The last count reported ({0, 0} before any).
    FrameCount LastCount() const { return frameCounts.empty() ? FrameCount{} : frameCounts.back(); }
    std::vector<std::string> information;
    std::vector<std::string> questions;
    std::vector<std::string> folderCaptions;
    std::vector<bool> runActiveCalls;
    // Every call, in order: "line", "frame", "messages", "information", ...
    std::vector<std::string> calls;
    int processMessagesCalls = 0;

    void SetFileProgress(const std::string& text) override;
    void SetFrameProgress(const std::string& text) override;
    void FramesStarted(std::uint32_t total) override;
    void FrameDone(std::uint32_t done, std::uint32_t total) override;
    void ProcessMessages() override;
    void ShowInformation(const std::string& text) override;
    bool Confirm(const std::string& question) override;
    std::optional<std::filesystem::path> ChooseFolder(const std::string& caption) override;
    std::vector<reverse::EntryId> EntryIds() const override;
    int SelectedCount() const override;
    std::optional<reverse::EntryState> Entry(reverse::EntryId id) const override;
    void SetRunActive(bool active) override;

private:
    void LineShown(const std::string& text);

    struct Row {
        reverse::EntryId id;
        reverse::EntryState state;
    };
    std::vector<Row> rows_;
    reverse::EntryId nextId_ = 100;
    std::multimap<std::string, std::function<void()>> triggers_;
    std::multimap<std::uint32_t, std::function<void()>> frameTriggers_;
    std::vector<std::function<void()>> pending_;
};

}  // namespace enginetest
