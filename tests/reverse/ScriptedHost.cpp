/*
 * Plays the user's part of a run from a script instead of a window. Actions wait in one of two
 * trigger maps, move to pending_ once their line text or frame count is reported, and run at the
 * following ProcessMessages call. Progress, message, question and run-state callbacks also add a
 * word to calls, which shows their order relative to one another; list edits and list queries
 * leave no trace there.
 */
#include "ScriptedHost.h"

#include <algorithm>

namespace enginetest {

reverse::EntryId ScriptedHost::AddEntry(const std::filesystem::path& path, bool selected) {
    // Ids count up and are not reused, so the id of a deleted entry matches no later row.
    const reverse::EntryId id = nextId_++;
    rows_.push_back({id, {path, selected}});
    return id;
}

void ScriptedHost::DeleteEntry(reverse::EntryId id) {
    std::erase_if(rows_, [id](const Row& row) { return row.id == id; });
}

void ScriptedHost::SelectEntry(reverse::EntryId id, bool selected) {
    for (Row& row : rows_)
        if (row.id == id) row.state.selected = selected;
}

void ScriptedHost::When(const std::string& line, std::function<void()> action) {
    triggers_.emplace(line, std::move(action));
}

void ScriptedHost::LineShown(const std::string& text) {
    // Triggers fire once: the actions are moved out, then their entries erased, so showing the
    // same text again queues nothing. Actions sharing a text keep the order in which they were
    // added.
    auto [first, last] = triggers_.equal_range(text);
    for (auto it = first; it != last; ++it) pending_.push_back(std::move(it->second));
    triggers_.erase(first, last);
}

void ScriptedHost::SetFileProgress(const std::string& text) {
    calls.push_back("line");
    fileLine = text;
    fileLines.push_back(text);
    LineShown(text);
}

void ScriptedHost::SetFrameProgress(const std::string& text) {
    calls.push_back("frame");
    frameLine = text;
    frameLines.push_back(text);
    LineShown(text);
}

void ScriptedHost::WhenFrame(std::uint32_t done, std::function<void()> action) {
    frameTriggers_.emplace(done, std::move(action));
}

// Counts as frame 0, so a file of 20 frames, each reported once, leaves 21 "frame" entries in
// calls.
void ScriptedHost::FramesStarted(std::uint32_t total) { FrameDone(0, total); }

void ScriptedHost::FrameDone(std::uint32_t done, std::uint32_t total) {
    calls.push_back("frame");
    frameCounts.push_back({done, total});
    auto [first, last] = frameTriggers_.equal_range(done);
    for (auto it = first; it != last; ++it) pending_.push_back(std::move(it->second));
    frameTriggers_.erase(first, last);
}

void ScriptedHost::ProcessMessages() {
    calls.push_back("messages");
    ++processMessagesCalls;
    // Actions may queue further actions; those wait for the next call.
    std::vector<std::function<void()>> now;
    // Emptying pending_ before the loop lets an action report progress and append to it without
    // invalidating the iteration.
    now.swap(pending_);
    for (auto& action : now) action();
}

void ScriptedHost::ShowInformation(const std::string& text) {
    calls.push_back("information");
    information.push_back(text);
}

bool ScriptedHost::Confirm(const std::string& question) {
    calls.push_back("confirm");
    questions.push_back(question);
    // Queued answers are used up front first: with {false} queued, the first question gets No and
    // the second Yes.
    if (confirmAnswers.empty()) return true;
    const bool answer = confirmAnswers.front();
    confirmAnswers.pop_front();
    return answer;
}

std::optional<std::filesystem::path> ScriptedHost::ChooseFolder(const std::string& caption) {
    calls.push_back("folder");
    folderCaptions.push_back(caption);
    return folderAnswer;
}

std::vector<reverse::EntryId> ScriptedHost::EntryIds() const {
    std::vector<reverse::EntryId> ids;
    for (const Row& row : rows_) ids.push_back(row.id);
    return ids;
}

int ScriptedHost::SelectedCount() const {
    return static_cast<int>(
        std::count_if(rows_.begin(), rows_.end(), [](const Row& row) { return row.state.selected; }));
}

// Hands out a copy of the state, so later selection changes don't reach it; a deleted or unknown
// id gives nullopt.
std::optional<reverse::EntryState> ScriptedHost::Entry(reverse::EntryId id) const {
    for (const Row& row : rows_)
        if (row.id == id) return row.state;
    return std::nullopt;
}

void ScriptedHost::SetRunActive(bool active) {
    calls.push_back(active ? "active" : "inactive");
    runActiveCalls.push_back(active);
}

}  // namespace enginetest
