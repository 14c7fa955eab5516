// A RunHost written in code: records every line and box, answers from a
// script, and runs scripted actions (a click, a deletion) while messages are handled.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reverse/ReverseHost.h"

namespace enginetest {

class ScriptedHost : public reverse::RunHost {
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

    // What the engine did.
    std::string fileLine;
    std::string frameLine;
    std::vector<std::string> fileLines;   // every text of the per-file line, in order
    std::vector<std::string> frameLines;  // every text of the per-frame line, in order
    std::vector<std::string> information;
    std::vector<std::string> questions;
    std::vector<std::string> folderCaptions;
    std::vector<bool> runActiveCalls;
    // Every call, in order: "line", "frame", "messages", "information", ...
    std::vector<std::string> calls;
    int processMessagesCalls = 0;

    void SetFileProgress(const std::string& text) override;
    void SetFrameProgress(const std::string& text) override;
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
    std::vector<std::function<void()>> pending_;
};

}  // namespace enginetest
