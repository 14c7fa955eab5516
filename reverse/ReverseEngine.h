// The reversal engine's state (FrameSource, FrameCount, PngEncoderClsid,
// ReverseCancelled), ReverseGIF and the Reverse Selected run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ReverseHost.h"
#include "imaging/anim/Animation.h"
#include "imaging/base/Error.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/gifwrite/GifWriter.h"
#include "imaging/base/Guid.h"
#include "imaging/files/TempFiles.h"

namespace reverse {

// The order output frames take from the source's N frames.
enum class FrameOrder {
    Reversed,   // N-1, N-2, ..., 0: the window's reversal, "Reverse-<name>"
    Boomerang,  // 0, 1, ..., N-1, N-2, ..., 1: forwards then back, "Boomerang-<name>"
};

// The output's file name for a source: the prefix of the order, then the
// source's file name (name and extension, no folders).
std::filesystem::path OutputFileName(const std::filesystem::path& sourcePath, FrameOrder order);

// How many frames the output of an N-frame source has, and which source frame
// output frame k shows.
std::uint32_t OutputFrameCount(std::uint32_t frameCount, FrameOrder order);
std::uint32_t SourceFrameOf(std::uint32_t outputFrame, std::uint32_t frameCount, FrameOrder order);

// How the reversal of one file ended.
enum class ReverseOutcome {
    Written,    // the output is complete under its name
    Cancelled,  // stopped part-way through; nothing was written
    Failed,     // see the error; nothing was written
};

struct ReverseResult {
    ReverseOutcome outcome = ReverseOutcome::Failed;
    std::filesystem::path output;         // the file written, when Written
    std::uint32_t frames = 0;             // the output's frames (0 when the source could not be read)
    std::optional<imaging::Error> error;  // why, when Failed
    // Damage the source has, read past as a viewer does (Written), or that
    // failed it (Failed with Damaged, when FileLimits::refuseDamaged).
    std::optional<imaging::GifDamage> damage;

    // Not failed: written, or cancelled on request.
    explicit operator bool() const { return outcome != ReverseOutcome::Failed; }
    bool Written() const { return outcome == ReverseOutcome::Written; }
    bool Cancelled() const { return outcome == ReverseOutcome::Cancelled; }
    // The sentence a user reads for the failure, the paths in it worded as
    // the program shows paths; empty unless Failed.
    std::string Reason(imaging::PathWording pathText = imaging::PathText) const {
        return error ? imaging::Describe(*error, pathText) : std::string();
    }
};

// Called with the private file of one frame just before the frame is saved
// into it, and just before it is read back. Empty in the program; tests use it
// to make either step fail the way a full disk or a meddling process would.
// The engine keeps its frame files open from frame to frame, and lets go of
// the file before calling a hook, so the step after it uses whatever the hook
// left under the file's name.
struct FrameFileHooks {
    std::function<void(const std::filesystem::path& frameFile)> beforeSave;
    std::function<void(const std::filesystem::path& frameFile)> beforeReadBack;
    // After each read-back, with the file still open (what it cost so far).
    std::function<void(const imaging::FrameFile& frameFile)> afterReadBack;
};

// Limits a host may set on each file, for files it did not make (uploads,
// where a few kilobytes can ask for hours of work): none unless set, and the
// window sets none. A file that passes one fails with the reason naming it,
// and nothing of it is left.
struct FileLimits {
    std::optional<std::chrono::nanoseconds> maxTime;  // from the file's start to its output
    std::optional<std::uint64_t> maxOutputBytes;      // the output file's size
    std::string maxTimeShownAs;                       // the limit as the reason names it ("--max-time 2")
    std::string maxOutputShownAs;
    // A damaged source (GifDamage) fails as Damaged, leaving nothing,
    // instead of being reversed as a viewer shows it.
    bool refuseDamaged = false;
};

// The time the engine measures a time limit with.
using EngineClock = std::function<std::chrono::steady_clock::time_point()>;

class ReverseEngine {
public:
    // Creates the empty FrameSource and looks up the PNG encoder, as the main
    // window does when it is created.
    ReverseEngine();

    // Reverses one file into OutputFolder/Reverse-<file name>. Frames done
    // and pending messages go through host. A cancel part-way through writes
    // nothing. With FrameOrder::Boomerang the same road writes
    // OutputFolder/Boomerang-<file name>, and the frames counted are the
    // output's. namedAfter: for a source read from a copy (a pipe spooled to
    // a temporary file), the name the user gave it; the output is named
    // after that and made with the permissions a new file gets.
    ReverseResult ReverseGIF(ReverseHost& host, const std::filesystem::path& sourcePath,
                             const std::filesystem::path& outputFolder,
                             FrameOrder order = FrameOrder::Reversed,
                             const std::filesystem::path& namedAfter = {});

    // The command line's road: the file's format is found by its content.
    // A GIF goes the road above; an animated PNG or WebP is reversed into a
    // file of its own format (same name rule), walked backwards in bounded
    // memory; settings apply to those. Anything else fails as ReverseGIF says.
    ReverseResult ReverseFile(ReverseHost& host, const std::filesystem::path& sourcePath,
                              const std::filesystem::path& outputFolder, FrameOrder order = FrameOrder::Reversed,
                              const std::filesystem::path& namedAfter = {},
                              const imaging::AnimationWriteSettings& settings = {});

    // While one lives, the files the engine reverses share one private folder
    // in the temporary folder, made when the first needs it and removed when
    // the scope ends, instead of one folder (and its lock) per file, which
    // costs more than reversing a small GIF. Scopes nest.
    class FolderScope {
    public:
        explicit FolderScope(ReverseEngine& engine);
        ~FolderScope();
        FolderScope(const FolderScope&) = delete;
        FolderScope& operator=(const FolderScope&) = delete;

    private:
        ReverseEngine& engine_;
    };

    // The whole Reverse Selected run over the host's list. Called again while
    // a run is in progress (from inside ProcessMessages), it does nothing.
    void ReverseSelected(RunHost& host);

    // True from the start of a Reverse Selected run to its end; the one guard
    // against a second run replacing the FrameSource still being read.
    bool RunActive() const { return runActive_; }
    void SetCancelled(bool cancelled) { ReverseCancelled = cancelled; }
    bool Cancelled() const { return ReverseCancelled; }

    const imaging::GifDecoder& Source() const { return FrameSource; }
    std::uint32_t Frames() const { return FrameCount; }
    const imaging::Guid& PngEncoder() const { return PngEncoderClsid; }

    void SetFrameFileHooks(FrameFileHooks hooks) { frameFileHooks_ = std::move(hooks); }
    void SetLimits(FileLimits limits) { limits_ = std::move(limits); }
    // The steady clock unless set; tests give a clock they move themselves,
    // so a time limit is tested by counting, not by waiting.
    void SetClock(EngineClock clock) { clock_ = std::move(clock); }

private:
    // Where one call passes its frames: a private folder in the temporary
    // folder for the frame file, and "temp.png" beside it.
    struct FramePaths {
        // Two frame files that take turns, so the one not being written
        // always holds the last frame handled.
        std::filesystem::path frameFiles[2];
        std::filesystem::path tempPng;
    };
    // Opens the source as FrameSource and counts its frames (FrameCount),
    // telling host the output's count. False when a cancel stopped it; an
    // unreadable source fails (ImagingError).
    bool OpenSource(ReverseHost& host, const std::filesystem::path& sourcePath, FrameOrder order);
    // FrameSource's frames along its first frame dimension.
    std::uint32_t CountFrames() const;
    // The private folder this file's frames go through: the run's shared one
    // while a FolderScope lives, else a new one kept in own.
    const imaging::ScratchFolder& PrivateFolder(const std::filesystem::path& tempFolder,
                                                std::optional<imaging::ScratchFolder>& own);
    // Writes the output and gives it its name in one step.
    void SaveOutput(imaging::GifWriter& OutputGif, const std::filesystem::path& outputFolder,
                    const std::filesystem::path& outputPath, unsigned permissions);
    // Appends the frames in the order's sequence (last to first for the
    // reversal); false when a cancel stopped it.
    bool BuildFrames(ReverseHost& host, imaging::GifWriter& OutputGif, const FramePaths& paths,
                     FrameOrder order);
    // Reads the presented frame back through the private frame file into
    // picture. holdsSaved: picture holds the frame saved before this one, as
    // the file it was read from held it when it was saved (then only what
    // changed since is read); set to whether that holds for this frame.
    void FrameThroughPng(imaging::FrameFile& frameFile, imaging::FramePicture& picture, bool& holdsSaved);
    // Lets the host handle pending messages, and notes when; a file past its
    // time limit is noted in limitPassed_.
    void HandleMessages(ReverseHost& host);
    // Ends the file (ImagingError) once it passed a limit.
    void FailIfLimitPassed(const imaging::GifWriter& output);
    void FailIfLimitPassed(std::uint64_t outputBytes);
    ReverseResult ReverseAnimation(ReverseHost& host, imaging::AnimationFormat format,
                                   const std::filesystem::path& sourcePath,
                                   const std::filesystem::path& outputFolder, FrameOrder order,
                                   const std::filesystem::path& namedAfter,
                                   const imaging::AnimationWriteSettings& settings);
    // A new hidden output file in the folder, and its naming once complete.
    static std::unique_ptr<imaging::PendingFile> NewOutput(const std::filesystem::path& outputFolder,
                                                           unsigned permissions);
    static void NameOutput(imaging::PendingFile& output, const std::filesystem::path& outputFolder,
                           const std::filesystem::path& outputPath);
    std::chrono::steady_clock::time_point Now() const {
        return clock_ ? clock_() : std::chrono::steady_clock::now();
    }
    // The same only when the last time is a while ago: within a frame whose
    // pieces each take long (huge canvases), so the window never stands
    // still for long, without a cost per frame for small ones.
    void HandleMessagesIfDue(ReverseHost& host);
    // Moves the last frame handled to "temp.png" in the temporary folder.
    static void PublishTempPng(const std::filesystem::path& frameFile, const std::filesystem::path& tempPng);

    imaging::GifDecoder FrameSource;  // the source GIF being reversed, frame by frame
    std::uint32_t FrameCount = 0;     // its frames along the time dimension
    imaging::Guid PngEncoderClsid;    // the identifier of the PNG encoder the frames are saved with
    bool ReverseCancelled = false;    // set by Cancel Reverse; looked at between frames
    bool runActive_ = false;
    std::chrono::steady_clock::time_point messagesHandled_;
    FrameFileHooks frameFileHooks_;
    FileLimits limits_;
    EngineClock clock_;
    std::chrono::steady_clock::time_point fileStarted_;
    std::optional<imaging::Error> limitPassed_;  // why the file in hand must stop, seen where no throw can go
    int folderScopes_ = 0;
    std::optional<imaging::ScratchFolder> sharedFolder_;  // kept while a FolderScope lives
    std::filesystem::path sharedFolderIn_;                // the temporary folder it was made in
};

}  // namespace reverse
