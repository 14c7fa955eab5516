// The reversal engine's state (FrameSource, FrameCount, PngEncoderClsid,
// ReverseCancelled), ReverseGIF and the Reverse Selected run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "imaging/base/Error.h"
#include "imaging/base/MemoryBudget.h"
#include "imaging/base/SourceDamage.h"
#include "imaging/base/Guid.h"
#include "reverse/FrameOrder.h"
#include "reverse/ReverseHost.h"

// The engine's own pieces stay out of the hosts' sight: only the engine's
// sources include them.
namespace imaging {
class FrameFile;
class GifDecoder;
class ScratchFolder;
struct AnimationWriteSettings;
enum class AnimationFormat;
}  // namespace imaging

namespace reverse {

class ReversalSource;
class ReversalSink;
class OutputFile;
struct FilePacing;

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
    std::optional<imaging::SourceDamage> damage;
    bool lossySource = false;  // the source was stored lossy (a lossy WebP): an exact copy grows
    std::optional<imaging::AnimationFormat> format;  // ReverseFile: the format its content was found to be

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
    // A damaged source (SourceDamage) fails as Damaged, leaving nothing,
    // instead of being reversed as a viewer shows it.
    bool refuseDamaged = false;
    // A cancel stops a file also while its output is finished (the last
    // frame compressed, the file written), as a stop of the command line
    // must; otherwise (the window) a file whose every frame is in is
    // written, and the cancel takes effect before the next file.
    bool cancelStopsFinish = false;
};

// The time the engine measures a time limit with.
using EngineClock = std::function<std::chrono::steady_clock::time_point()>;

class ReverseEngine {
public:
    // Creates the empty FrameSource and looks up the PNG encoder, as the main
    // window does when it is created.
    ReverseEngine();
    ~ReverseEngine();
    ReverseEngine(const ReverseEngine&) = delete;
    ReverseEngine& operator=(const ReverseEngine&) = delete;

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
                              const std::filesystem::path& outputFolder,
                              FrameOrder order = FrameOrder::Reversed,
                              const std::filesystem::path& namedAfter = {});
    ReverseResult ReverseFile(ReverseHost& host, const std::filesystem::path& sourcePath,
                              const std::filesystem::path& outputFolder, FrameOrder order,
                              const std::filesystem::path& namedAfter,
                              const imaging::AnimationWriteSettings& settings);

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

    const imaging::GifDecoder& Source() const { return *FrameSource; }
    // Whether the GIF reversed last had no image at all, and so was written
    // as one empty frame of its screen.
    bool SourceWithoutImage() const;
    std::uint32_t Frames() const { return FrameCount; }
    const imaging::Guid& PngEncoder() const { return PngEncoderClsid; }

    void SetFrameFileHooks(FrameFileHooks hooks) { frameFileHooks_ = std::move(hooks); }
    void SetLimits(FileLimits limits) { limits_ = std::move(limits); }
    // Keeps the order to a span of each file's frames, the others in place;
    // a file the span does not fit fails with a reason naming shownAs
    // ("--frames 10-20"). None unless set, and the window sets none.
    void SetFrameSpan(std::optional<FrameSpan> span, std::string shownAs = {}) {
        span_ = span;
        spanShownAs_ = std::move(shownAs);
    }
    // The steady clock unless set; tests give a clock they move themselves,
    // so a time limit is tested by counting, not by waiting.
    void SetClock(EngineClock clock) { clock_ = std::move(clock); }
    // The budget each file's working memory is reserved from:
    // MemoryBudget::Process() unless set (tests give a small one). It must
    // outlive the engine's use of it.
    void SetMemoryBudget(imaging::MemoryBudget& budget) { memory_ = &budget; }

private:
    // The adapters of the two roads a file can take (defined beside their
    // roads): a GIF goes through the decoder, the frame file and the GIF
    // writer; APNG and WebP through the animation frames and their writers.
    class GifFrameSource;
    class GifFrameSink;
    class AnimationFrameSource;
    class AnimationFrameSink;

    // One file's request, as the driver takes it.
    struct FileRequest {
        std::filesystem::path sourcePath;
        std::filesystem::path outputFolder;
        FrameOrder order = FrameOrder::Reversed;
        std::filesystem::path namedAfter;  // empty unless the source is a copy
    };
    // The one driver every format goes through: opens the source and
    // announces its frames, names the output, walks the frames in the
    // order's sequence from source to sink, stops on a cancel or a limit,
    // refuses damage when asked to, and gives the finished output its name.
    // working: where the file's working memory is reserved, declared by the
    // road before its source and sink, so the memory is given back only once
    // they are gone.
    ReverseResult Reverse(ReverseHost& host, ReversalSource& source, ReversalSink& sink,
                          const FileRequest& request, imaging::MemoryReservation& working);
    // Its steps. Opens the source and tells the host the output's frame
    // count (0 when it cannot be read); false when a cancel stopped it.
    bool OpenSource(ReverseHost& host, ReversalSource& source, const ReversalSink& sink,
                    const FileRequest& request);
    // Reserves the working memory the source's road needs, as a whole,
    // waiting while other files hold it; fails the file at once when it
    // cannot fit even alone (MemoryLimitPassed). False when a cancel came
    // while it waited.
    bool ReserveWorkingMemory(ReverseHost& host, const ReversalSource& source, const ReversalSink& sink,
                              imaging::MemoryReservation& working);
    // The output's path and permissions, once its name is known to fit the folder.
    OutputFile PlanOutput(const FileRequest& request) const;
    // Prepares the source and hands every frame to the sink in the order's
    // sequence; false when a cancel stopped it.
    bool WalkFrames(ReverseHost& host, ReversalSource& source, ReversalSink& sink, OutputFile& output,
                    FrameOrder order);
    // How a source's long steps hand the host its messages and learn of a stop.
    FilePacing PacingFor(ReverseHost& host, const ReversalSink& sink);
    // Whether a source's failure is a cancel on request; a passed limit
    // fails the file with its own reason.
    bool Stopped(const imaging::ImagingError& failure, const ReversalSink& sink);
    // Runs one step of the source or the sink: false when a cancel on
    // request stopped it; a passed limit or any other failure throws.
    bool StepDone(const ReversalSink& sink, const std::function<void()>& step);
    // The frames of a request's source, counted along its first frame dimension.
    std::uint32_t CountFrames() const;
    // The private folder this file's frames go through: the run's shared one
    // while a FolderScope lives, else a new one kept in own.
    const imaging::ScratchFolder& PrivateFolder(const std::filesystem::path& tempFolder,
                                                std::unique_ptr<imaging::ScratchFolder>& own);
    // Lets the host handle pending messages, and notes when; a file past its
    // time limit is noted in limitPassed_.
    void HandleMessages(ReverseHost& host);
    // The same only when the last time is a while ago: within a frame whose
    // pieces each take long (huge canvases), so the window never stands
    // still for long, without a cost per frame for small ones.
    void HandleMessagesIfDue(ReverseHost& host);
    // Notes an output grown past its limit in limitPassed_.
    void NoteOutputLimit(std::uint64_t outputBytes);
    // Ends the file (ImagingError) once it passed a limit.
    void FailIfLimitPassed(std::uint64_t outputBytes);
    // The span the order keeps to in the file in hand: none when none was
    // set or when it does not fit the file (which then fails).
    std::optional<FrameSpan> SpanInHand() const {
        return span_ && SpanFits(*span_, FrameCount) ? span_ : std::nullopt;
    }
    std::chrono::steady_clock::time_point Now() const {
        return clock_ ? clock_() : std::chrono::steady_clock::now();
    }

    std::unique_ptr<imaging::GifDecoder> FrameSource;  // the source GIF being reversed, frame by frame
    std::uint32_t FrameCount = 0;                      // its frames along the time dimension
    imaging::Guid PngEncoderClsid;  // the identifier of the PNG encoder the frames are saved with
    bool ReverseCancelled = false;  // set by Cancel Reverse; looked at between frames
    bool finishing_ = false;        // the sink finishes the output: see FileLimits::cancelStopsFinish
    bool runActive_ = false;
    std::chrono::steady_clock::time_point messagesHandled_;
    FrameFileHooks frameFileHooks_;
    FileLimits limits_;
    std::optional<FrameSpan> span_;
    std::string spanShownAs_;
    EngineClock clock_;
    imaging::MemoryBudget* memory_ = &imaging::MemoryBudget::Process();
    std::chrono::steady_clock::time_point fileStarted_;
    std::optional<imaging::Error> limitPassed_;  // why the file in hand must stop, seen where no throw can go
    int folderScopes_ = 0;
    std::unique_ptr<imaging::ScratchFolder> sharedFolder_;  // kept while a FolderScope lives
    std::filesystem::path sharedFolderIn_;                  // the temporary folder it was made in
};

}  // namespace reverse
