// The Reverse Selected run: confirmation, output folder, then ReverseGIF for
// every selected entry whose file exists, with progress lines and a closing box.
#include <optional>
#include <system_error>
#include <vector>

#include "OutputPlan.h"
#include "ReverseEngine.h"
#include "RunTexts.h"

namespace reverse {
namespace {

// True when the output of this entry would replace the file of an entry the
// walk has yet to reach.
bool ReplacesLaterSource(const std::filesystem::path& output, const RunHost& host,
                         const std::vector<EntryId>& entries, std::size_t index) {
    for (std::size_t later = index + 1; later < entries.size(); ++later) {
        const std::optional<EntryState> entry = host.Entry(entries[later]);
        if (!entry || !entry->selected || SourceRefusal(entry->path)) continue;
        if (OutputHolds(output, entry->path)) return true;
    }
    return false;
}

// The window's per-frame line, worded from the engine's counts: "Total 12
// Frames" when a file is opened, then "3/12Frame" as each frame is finished.
class FrameLines : public ReverseHost {
public:
    explicit FrameLines(RunHost& host) : host_(host) {}
    void FramesStarted(std::uint32_t total) override { host_.SetFrameProgress(TotalFramesText(total)); }
    void FrameDone(std::uint32_t done, std::uint32_t total) override {
        host_.SetFrameProgress(FramesDoneText(done, total));
    }
    void ProcessMessages() override { host_.ProcessMessages(); }

private:
    RunHost& host_;
};

// Sets a flag for the life of a scope, on every way out.
class FlagScope {
public:
    explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FlagScope() { flag_ = false; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    bool& flag_;
};

// The host shows the command as unavailable from the first entry to the closing box.
class WalkingScope {
public:
    explicit WalkingScope(RunHost& host) : host_(host) { host_.SetRunActive(true); }
    ~WalkingScope() { host_.SetRunActive(false); }
    WalkingScope(const WalkingScope&) = delete;
    WalkingScope& operator=(const WalkingScope&) = delete;

private:
    RunHost& host_;
};

}  // namespace

void ReverseEngine::ReverseSelected(RunHost& host) {
    // A second run started from inside the first one's pending messages would
    // replace the FrameSource still being read.
    if (runActive_) return;
    FlagScope running(runActive_);
    if (host.SelectedCount() == 0) {
        host.ShowInformation("please select item!");
        return;
    }
    if (!host.Confirm("Reverse selected item?")) return;
    const std::optional<std::filesystem::path> OutputFolder = host.ChooseFolder("Select Directory");
    if (!OutputFolder || OutputFolder->empty()) return;

    ReverseCancelled = false;
    const int selectedTotal = host.SelectedCount();
    // The walk keeps the identifiers it started with: an entry deleted meanwhile
    // is skipped, and entries added meanwhile are not visited.
    const std::vector<EntryId> entries = host.EntryIds();
    int position = 1;
    std::vector<FileFailure> failures;
    // Files reversed as a viewer shows them: damaged, listed after the failures.
    std::vector<FileDamage> damaged;
    // Two different files whose outputs share a name: only the first is
    // written, so that no result is silently replaced within the run.
    OutputClaims claims;
    bool cancelled = false;
    {
        WalkingScope walking(host);
        FrameLines frameLines(host);
        FolderScope folders(*this);
        for (std::size_t index = 0; index < entries.size(); ++index) {
            if (ReverseCancelled) break;
            host.ProcessMessages();
            // The selection is read as the walk reaches the entry: the user may change it meanwhile.
            const std::optional<EntryState> entry = host.Entry(entries[index]);
            if (!entry || !entry->selected) continue;
            // Only a regular file counts as existing: a named pipe or a device
            // with a .gif name is reported missing instead of blocking the run.
            if (SourceRefusal(entry->path)) {
                host.SetFileProgress(MissingFileText(entry->path));
                continue;
            }
            host.SetFileProgress(FileProgressText(position, selectedTotal, entry->path));
            ++position;
            const std::filesystem::path output = OutputPath(entry->path, *OutputFolder, FrameOrder::Reversed);
            if (ReplacesLaterSource(output, host, entries, index)) {
                failures.push_back({entry->path, RefusalText(Refusal::WouldOverwriteSelected)});
                continue;
            }
            if (const std::optional<Refusal> refusal = claims.Claim(entry->path, output)) {
                failures.push_back({entry->path, RefusalText(*refusal)});
                continue;
            }
            // A folder that takes no new file fails the file before its
            // first frame is decoded, not after its last.
            if (const std::error_code refused = FolderRefusesNewFiles(*OutputFolder)) {
                imaging::Error error(imaging::ErrorCode::OutputFolderWrite, *OutputFolder);
                error.System(refused);
                failures.push_back({entry->path, imaging::Describe(error, ShownPathText)});
                continue;
            }
            const ReverseResult result = ReverseGIF(frameLines, entry->path, *OutputFolder);
            // The paths in the reason are shown as the file's own path is.
            if (!result) failures.push_back({entry->path, result.Reason(ShownPathText)});
            if (result.Written() && result.damage) damaged.push_back({entry->path, *result.damage});
        }
        cancelled = ReverseCancelled;
    }
    host.ShowInformation(FinalMessage(cancelled, failures, damaged));
}

}  // namespace reverse
