// The engine's one driver: every file, whatever its format, is opened,
// counted, named, walked in the order's sequence and named again once
// complete here; the format's source and sink do the rest.
#include "ReverseEngine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "OutputPlan.h"
#include "ReversalRoad.h"
#include "imaging/base/Error.h"
#include "imaging/base/ProgressClock.h"
#include "imaging/base/TestPoint.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/files/PrivateNames.h"
#include "imaging/files/TempFiles.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/png/EncoderRegistry.h"

namespace reverse {
namespace {

using imaging::Error;
using imaging::ErrorCode;
using imaging::ImagingError;

// Ends one file's reversal with this error.
[[noreturn]] void Fail(Error error) { throw ImagingError(std::move(error)); }

const std::filesystem::path kPrivateFolderPrefix{imaging::PrivateNames::kFolderPrefix};

// Marks the sink's finish for the life of a scope, on every way out.
class FinishingScope {
public:
    explicit FinishingScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~FinishingScope() { flag_ = false; }
    FinishingScope(const FinishingScope&) = delete;
    FinishingScope& operator=(const FinishingScope&) = delete;

private:
    bool& flag_;
};

}  // namespace

ReverseEngine::FolderScope::FolderScope(ReverseEngine& engine) : engine_(engine) { ++engine_.folderScopes_; }

ReverseEngine::FolderScope::~FolderScope() {
    if (--engine_.folderScopes_ == 0) engine_.sharedFolder_.reset();
}

ReverseEngine::ReverseEngine() : FrameSource(std::make_unique<imaging::GifDecoder>()) {
    imaging::GetEncoderClsid("image/png", PngEncoderClsid);
}

ReverseEngine::~ReverseEngine() = default;

ReverseResult ReverseEngine::Reverse(ReverseHost& host, ReversalSource& source, ReversalSink& sink,
                                     const FileRequest& request, imaging::MemoryReservation& working) {
    FrameCount = 0;
    fileStarted_ = messagesHandled_ = Now();
    limitPassed_.reset();
    const auto ended = [this, &request](ReverseOutcome outcome) {
        ReverseResult result;
        result.outcome = outcome;
        result.frames = OutputFrameCount(FrameCount, request.order, SpanInHand());
        return result;
    };
    try {
        if (!OpenSource(host, source, sink, request)) return ended(ReverseOutcome::Cancelled);
        if (span_ && !SpanInHand())
            Fail(Error(ErrorCode::FramesOutsideSource).Values(FrameCount).Detail(spanShownAs_));
        OutputFile output = PlanOutput(request);
        if (!ReserveWorkingMemory(host, source, sink, working)) return ended(ReverseOutcome::Cancelled);
        if (!WalkFrames(host, source, sink, output, request.order)) return ended(ReverseOutcome::Cancelled);
        source.EndWalk();
        // Every frame was presented: the damage the source met is all there is.
        ReverseResult done = ended(ReverseOutcome::Written);
        done.damage = source.Damage();
        if (done.damage && limits_.refuseDamaged) {
            done.outcome = ReverseOutcome::Failed;
            done.error = Error(ErrorCode::Damaged, request.sourcePath);
            return done;
        }
        // The file appears under its name only when complete, so a failure
        // or a kill never leaves half an output or destroys an earlier one.
        // A long finish (the last frame compressed) still sees a limit,
        // and a cancel where the host asks for it.
        const bool finished = StepDone(sink, [this, &sink, &output] {
            const FinishingScope finishing(finishing_);
            sink.Finish(output);
        });
        if (!finished) return ended(ReverseOutcome::Cancelled);
        FailIfLimitPassed(sink.EncodedBytes());
        output.Name();
        done.output = output.Path();
        return done;
    } catch (...) {
        ReverseResult failed = ended(ReverseOutcome::Failed);
        failed.error = imaging::ErrorFromCurrentException();
        return failed;
    }
}

FilePacing ReverseEngine::PacingFor(ReverseHost& host, const ReversalSink& sink) {
    const auto keepGoing = [this, &sink] {
        NoteOutputLimit(sink.EncodedBytes());
        const bool cancelled = ReverseCancelled && (!finishing_ || limits_.cancelStopsFinish);
        return !cancelled && !limitPassed_;
    };
    return FilePacing{[this, &host, keepGoing] {
                          HandleMessages(host);
                          return keepGoing();
                      },
                      [this, &host, keepGoing] {
                          HandleMessagesIfDue(host);
                          return keepGoing();
                      }};
}

bool ReverseEngine::Stopped(const imaging::ImagingError& failure, const ReversalSink& sink) {
    if (failure.error().code != ErrorCode::Cancelled) return false;
    if (ReverseCancelled) return true;
    // Not a cancel, so a limit: the file fails with its reason.
    FailIfLimitPassed(sink.EncodedBytes());
    return false;
}

bool ReverseEngine::StepDone(const ReversalSink& sink, const std::function<void()>& step) {
    try {
        step();
    } catch (const ImagingError& e) {
        if (Stopped(e, sink)) return false;
        throw;
    }
    return true;
}

bool ReverseEngine::OpenSource(ReverseHost& host, ReversalSource& source, const ReversalSink& sink,
                               const FileRequest& request) {
    // The frame count is told once, as soon as the source is opened: 0 when
    // it cannot be read.
    std::optional<Error> unreadable;
    try {
        FrameCount = source.Open(request.sourcePath, PacingFor(host, sink));
    } catch (...) {
        unreadable = imaging::ErrorFromCurrentException();
    }
    host.FramesStarted(OutputFrameCount(FrameCount, request.order, SpanInHand()));
    if (!unreadable) return true;
    if (ReverseCancelled) return false;
    if (limitPassed_) Fail(*limitPassed_);
    Fail(*unreadable);
}

bool ReverseEngine::ReserveWorkingMemory(ReverseHost& host, const ReversalSource& source,
                                         const ReversalSink& sink, imaging::MemoryReservation& working) {
    const std::uint64_t need = source.WorkingBytes();
    const auto tooLarge = [this] {
        return Error(ErrorCode::MemoryLimitPassed).Values(static_cast<long long>(memory_->Limit() >> 20));
    };
    if (need > SIZE_MAX) Fail(tooLarge());
    // Waiting costs nothing but time; a stop or a time limit still ends it
    // within a look.
    switch (working.GrowWaiting(static_cast<std::size_t>(need), PacingFor(host, sink).keepGoingIfDue)) {
        case imaging::MemoryBudget::WaitResult::Reserved:
            return true;
        case imaging::MemoryBudget::WaitResult::TooLarge:
            Fail(tooLarge());
        case imaging::MemoryBudget::WaitResult::Stopped:
            break;
    }
    if (ReverseCancelled) return false;
    FailIfLimitPassed(sink.EncodedBytes());
    return false;
}

OutputFile ReverseEngine::PlanOutput(const FileRequest& request) const {
    // The output's name is known now; a name the output folder cannot take
    // is no reason to decode every frame first. A source read from a copy
    // (a pipe spooled) is named after the name the user gave it, and its
    // output gets the permissions of a new file.
    const bool copy = !request.namedAfter.empty();
    std::filesystem::path outputPath =
        OutputPath(copy ? request.namedAfter : request.sourcePath, request.outputFolder, request.order);
    if (outputPath.filename().native().size() > imaging::MaxNameLength(request.outputFolder))
        Fail(Error(ErrorCode::OutputNameTooLong, outputPath));
    const unsigned permissions =
        copy ? imaging::PermissionsFor(imaging::FileAccess::Shared) : OutputPermissions(request.sourcePath);
    return OutputFile(request.outputFolder, std::move(outputPath), permissions);
}

bool ReverseEngine::WalkFrames(ReverseHost& host, ReversalSource& source, ReversalSink& sink,
                               OutputFile& output, FrameOrder order) {
    if (!StepDone(sink, [&source] { source.Prepare(); })) return false;
    const std::optional<FrameSpan> span = SpanInHand();
    const std::uint32_t outputFrames = OutputFrameCount(FrameCount, order, span);
    sink.Begin(output, outputFrames);
    for (std::uint32_t k = 0; k < outputFrames; ++k) {
        // The frame in hand is always finished; a cancel is seen only here.
        if (ReverseCancelled) return false;
        const std::uint32_t i = SourceFrameOf(k, FrameCount, order, span);
        // Any other failure (a source that changed since it was indexed:
        // the file fails rather than mixing two versions) is the file's.
        if (!StepDone(sink, [&source, i] { source.Present(i); })) return false;
        FailIfLimitPassed(sink.EncodedBytes());
        // Every output frame is shown as long as its source frame was; a
        // writer's long step stops as the source's do.
        if (!StepDone(sink, [&sink, i] { sink.Add(i); })) return false;
        imaging::TestPoint("frame-added");
        HandleMessages(host);
        FailIfLimitPassed(sink.EncodedBytes());
        host.FrameDone(k + 1, outputFrames);
    }
    return true;
}

bool ReverseEngine::SourceWithoutImage() const { return FrameSource->WithoutImage(); }

std::uint32_t ReverseEngine::CountFrames() const {
    // Frames are counted along the source's first frame dimension, time for a GIF.
    const unsigned dimensionCount = FrameSource->GetFrameDimensionsCount();
    if (dimensionCount == 0) return 0;
    std::vector<imaging::Guid> dimensions(dimensionCount);
    FrameSource->GetFrameDimensionsList(dimensions.data(), dimensionCount);
    return FrameSource->GetFrameCount(dimensions.front());
}

const imaging::ScratchFolder& ReverseEngine::PrivateFolder(const std::filesystem::path& tempFolder,
                                                           std::unique_ptr<imaging::ScratchFolder>& own) {
    // The temporary folder is shared with every user. Frames are written
    // into a folder of this call that only we can enter, so no link planted
    // by someone else is ever followed, no one else reads our frames, and
    // two running copies never read each other's pictures. Such folders
    // that killed runs left behind go first.
    const auto makeFolder = [&tempFolder](std::unique_ptr<imaging::ScratchFolder>& folder) {
        imaging::ScratchFolder::RemoveAbandoned(tempFolder, kPrivateFolderPrefix);
        try {
            folder = std::make_unique<imaging::ScratchFolder>(tempFolder, kPrivateFolderPrefix);
        } catch (const std::system_error& e) {
            Fail(Error(ErrorCode::TempFolderWrite, tempFolder).System(e.code()));
        }
    };
    if (folderScopes_ == 0) {
        makeFolder(own);
        return *own;
    }
    // A folder kept from an earlier file serves while it is still there
    // and the temporary folder is still where it was made.
    std::error_code gone;
    if (sharedFolder_ &&
        (sharedFolderIn_ != tempFolder ||
         !std::filesystem::is_directory(std::filesystem::symlink_status(sharedFolder_->Path(), gone))))
        sharedFolder_.reset();
    if (!sharedFolder_) {
        makeFolder(sharedFolder_);
        sharedFolderIn_ = tempFolder;
    }
    return *sharedFolder_;
}

void ReverseEngine::HandleMessages(ReverseHost& host) {
    host.ProcessMessages();
    messagesHandled_ = Now();
    if (limits_.maxTime && !limitPassed_ && messagesHandled_ - fileStarted_ > *limits_.maxTime)
        limitPassed_ = Error(ErrorCode::TimeLimitPassed).Detail(limits_.maxTimeShownAs);
}

void ReverseEngine::HandleMessagesIfDue(ReverseHost& host) {
    // The same interval as every progress clock of the imaging layer.
    if (Now() - messagesHandled_ >= imaging::kProgressInterval) HandleMessages(host);
}

void ReverseEngine::NoteOutputLimit(std::uint64_t outputBytes) {
    // The output is watched as it grows: a frame still being encoded counts
    // at the next look, and the finished file's size at the last.
    if (!limitPassed_ && limits_.maxOutputBytes && outputBytes > *limits_.maxOutputBytes)
        limitPassed_ = Error(ErrorCode::OutputLimitPassed).Detail(limits_.maxOutputShownAs);
}

void ReverseEngine::FailIfLimitPassed(std::uint64_t outputBytes) {
    NoteOutputLimit(outputBytes);
    if (limitPassed_) Fail(*limitPassed_);
}

// OutputFile

OutputFile::OutputFile(std::filesystem::path folder, std::filesystem::path path, unsigned permissions)
    : folder_(std::move(folder)), path_(std::move(path)), permissions_(permissions) {}

OutputFile::~OutputFile() = default;

std::FILE* OutputFile::Stream() {
    if (!pending_) {
        try {
            pending_ = std::make_unique<imaging::PendingFile>(folder_, permissions_);
        } catch (const std::system_error& e) {
            Fail(Error(ErrorCode::OutputFolderWrite, folder_).System(e.code()));
        }
    }
    return pending_->Stream();
}

void OutputFile::Name() {
    std::error_code error;
    Stream();
    if (!pending_->Commit(path_, error)) {
        if (error == std::errc::filename_too_long) Fail(Error(ErrorCode::OutputNameTooLong, path_));
        Fail(Error(ErrorCode::OutputFolderWrite, folder_).System(error));
    }
    imaging::TestPoint("output-named");
}

}  // namespace reverse
