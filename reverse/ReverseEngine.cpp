// ReverseGIF: one file decoded frame by frame from the last (or forwards and
// back for a boomerang), each frame passed through a PNG file in the temporary
// folder, written as a looping GIF.
#include "ReverseEngine.h"

#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "OutputPlan.h"
#include "RunTexts.h"
#include "common/UnitCommon.h"
#include "imaging/png/EncoderRegistry.h"
#include "imaging/base/Error.h"
#include "imaging/files/PlatformFiles.h"
#include "imaging/png/PngCodec.h"
#include "imaging/files/PrivateNames.h"
#include "imaging/files/TempFiles.h"
#include "imaging/base/TestPoint.h"

namespace reverse {
namespace {

using imaging::Error;
using imaging::ErrorCode;
using imaging::ImagingError;
using imaging::PrivateNames;

// Ends one file's reversal with this error.
[[noreturn]] void Fail(Error error) { throw ImagingError(std::move(error)); }


const std::filesystem::path kPrivateFolderPrefix{PrivateNames::kFolderPrefix};

}  // namespace

ReverseEngine::FolderScope::FolderScope(ReverseEngine& engine) : engine_(engine) { ++engine_.folderScopes_; }

ReverseEngine::FolderScope::~FolderScope() {
    if (--engine_.folderScopes_ == 0) engine_.sharedFolder_.reset();
}

std::filesystem::path OutputFileName(const std::filesystem::path& sourcePath, FrameOrder order) {
    std::filesystem::path name{order == FrameOrder::Boomerang ? PrivateNames::kBoomerangPrefix
                                                              : PrivateNames::kReversedPrefix};
    name += sourcePath.filename();
    return name;
}

std::uint32_t OutputFrameCount(std::uint32_t frameCount, FrameOrder order) {
    // The turning frames (first and last) are shown once per loop.
    if (order == FrameOrder::Boomerang && frameCount > 2) return 2 * frameCount - 2;
    return frameCount;
}

std::uint32_t SourceFrameOf(std::uint32_t outputFrame, std::uint32_t frameCount, FrameOrder order) {
    if (order == FrameOrder::Reversed) return frameCount - 1 - outputFrame;
    return outputFrame < frameCount ? outputFrame : 2 * frameCount - 2 - outputFrame;
}

ReverseEngine::ReverseEngine() { imaging::GetEncoderClsid("image/png", PngEncoderClsid); }

ReverseResult ReverseEngine::ReverseGIF(ReverseHost& host, const std::filesystem::path& sourcePath,
                                        const std::filesystem::path& outputFolder, FrameOrder order,
                                        const std::filesystem::path& namedAfter) {
    // FrameSource outlives the call, but its checkpoints, cached frames and open
    // file are given back on every way out, and it forgets the host.
    struct ReleaseFrameSource {
        imaging::GifDecoder& source;
        ~ReleaseFrameSource() {
            source.Release();
            source.SetProgressCallback({});
        }
    } release{FrameSource};
    FrameCount = 0;
    const auto failed = [this, order](Error why) {
        return ReverseResult{ReverseOutcome::Failed, {}, OutputFrameCount(FrameCount, order), std::move(why), {}};
    };

    try {
        const bool opened = OpenSource(host, sourcePath, order);
        const std::uint32_t outputFrames = OutputFrameCount(FrameCount, order);
        const ReverseResult cancelled{ReverseOutcome::Cancelled, {}, outputFrames, std::nullopt, {}};
        if (!opened) return cancelled;
        const unsigned outputPermissions = namedAfter.empty()
                                               ? OutputPermissions(sourcePath)
                                               : imaging::PermissionsFor(imaging::FileAccess::Shared);

        // The output's name is known now; a name the output folder cannot
        // take is no reason to decode every frame first.
        const std::filesystem::path outputPath =
            OutputPath(namedAfter.empty() ? sourcePath : namedAfter, outputFolder, order);
        if (outputPath.filename().native().size() > imaging::MaxNameLength(outputFolder))
            Fail(Error(ErrorCode::OutputNameTooLong, outputPath));

        const std::filesystem::path tempFolder = common::GetTempDirectory();
        std::optional<imaging::ScratchFolder> ownFolder;
        const imaging::ScratchFolder& privateFolder = PrivateFolder(tempFolder, ownFolder);
        const FramePaths paths{{privateFolder.Path() / PrivateNames::kFrameFiles[0],
                                privateFolder.Path() / PrivateNames::kFrameFiles[1]},
                               tempFolder / "temp.png"};
        imaging::GifWriter OutputGif(privateFolder.Path());
        OutputGif.PreferColourOrder(FrameSource.GlobalColours());
        if (!BuildFrames(host, OutputGif, paths, order)) return cancelled;
        // Every frame was decoded: the damage the decoder met is all there is.
        const std::optional<imaging::GifDamage> damage = FrameSource.Damage();
        if (damage && limits_.refuseDamaged) {
            ReverseResult refused = failed(Error(ErrorCode::Damaged, sourcePath));
            refused.damage = damage;
            return refused;
        }

        // Looping forever is what makes the result an animation and not a single pass.
        OutputGif.AddLoopExtension(0);
        SaveOutput(OutputGif, outputFolder, outputPath, outputPermissions);
        return ReverseResult{ReverseOutcome::Written, outputPath, outputFrames, std::nullopt, damage};
    } catch (const std::exception&) {
        return failed(imaging::ErrorFromCurrentException());
    }
}

bool ReverseEngine::OpenSource(ReverseHost& host, const std::filesystem::path& sourcePath, FrameOrder order) {
    // The old decoder goes first, so two files are never held at once.
    FrameSource = imaging::GifDecoder();
    // Indexing a long file takes a while; the window stays alive and a
    // cancel (or a limit) can stop it.
    fileStarted_ = messagesHandled_ = Now();
    limitPassed_.reset();
    FrameSource = imaging::GifDecoder(sourcePath, [this, &host] {
        HandleMessages(host);
        return !ReverseCancelled && !limitPassed_;
    });
    FrameCount = CountFrames();
    host.FramesStarted(OutputFrameCount(FrameCount, order));
    if (FrameSource.HasImage()) return true;
    if (ReverseCancelled) return false;
    if (limitPassed_) Fail(*limitPassed_);
    Fail(FrameSource.OpenFailure().value_or(Error(ErrorCode::Other)));
}

std::uint32_t ReverseEngine::CountFrames() const {
    // Frames are counted along the source's first frame dimension, time for a GIF.
    const unsigned dimensionCount = FrameSource.GetFrameDimensionsCount();
    if (dimensionCount == 0) return 0;
    std::vector<imaging::Guid> dimensions(dimensionCount);
    FrameSource.GetFrameDimensionsList(dimensions.data(), dimensionCount);
    return FrameSource.GetFrameCount(dimensions.front());
}

const imaging::ScratchFolder& ReverseEngine::PrivateFolder(const std::filesystem::path& tempFolder,
                                                           std::optional<imaging::ScratchFolder>& own) {
    // The temporary folder is shared with every user. Frames are written
    // into a folder of this call that only we can enter, so no link planted
    // by someone else is ever followed, no one else reads our frames, and
    // two running copies never read each other's pictures. Such folders
    // that killed runs left behind go first.
    const auto makeFolder = [&tempFolder](std::optional<imaging::ScratchFolder>& folder) {
        imaging::ScratchFolder::RemoveAbandoned(tempFolder, kPrivateFolderPrefix);
        try {
            folder.emplace(tempFolder, kPrivateFolderPrefix);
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

void ReverseEngine::SaveOutput(imaging::GifWriter& OutputGif, const std::filesystem::path& outputFolder,
                               const std::filesystem::path& outputPath, unsigned permissions) {
    // The file appears under its name only when complete, so a failure
    // or a kill never leaves half a GIF or destroys an earlier one.
    const std::unique_ptr<imaging::PendingFile> output = NewOutput(outputFolder, permissions);
    OutputGif.SaveToStream(output->Stream(), outputPath);
    FailIfLimitPassed(OutputGif);
    NameOutput(*output, outputFolder, outputPath);
}

std::unique_ptr<imaging::PendingFile> ReverseEngine::NewOutput(const std::filesystem::path& outputFolder,
                                                               unsigned permissions) {
    try {
        return std::make_unique<imaging::PendingFile>(outputFolder, permissions);
    } catch (const std::system_error& e) {
        Fail(Error(ErrorCode::OutputFolderWrite, outputFolder).System(e.code()));
    }
}

void ReverseEngine::NameOutput(imaging::PendingFile& output, const std::filesystem::path& outputFolder,
                               const std::filesystem::path& outputPath) {
    std::error_code error;
    if (!output.Commit(outputPath, error)) {
        if (error == std::errc::filename_too_long) Fail(Error(ErrorCode::OutputNameTooLong, outputPath));
        Fail(Error(ErrorCode::OutputFolderWrite, outputFolder).System(error));
    }
    imaging::TestPoint("output-named");
}

bool ReverseEngine::BuildFrames(ReverseHost& host, imaging::GifWriter& OutputGif, const FramePaths& paths,
                                FrameOrder order) {
    // "temp.png" is left holding the last frame handled, however the walk
    // ends. It is put in place once, at the end: moving a file there for every
    // frame would make and destroy a file per frame, most of the cost of a
    // small frame.
    struct PublishLastFrame {
        const FramePaths& paths;
        const std::filesystem::path* last = nullptr;
        ~PublishLastFrame() {
            if (last) PublishTempPng(*last, paths.tempPng);
        }
    } publish{paths};
    // The two frame files stay open from the first frame to the last (and
    // are closed before the last one becomes temp.png).
    imaging::FrameFile frameFiles[2] = {imaging::FrameFile(paths.frameFiles[0]),
                                        imaging::FrameFile(paths.frameFiles[1])};
    // One working picture carries every frame: reading into buffers of the
    // right size needs no allocation and no clearing of megabytes per frame.
    imaging::FramePicture WorkBitmap;  // the frame's picture as read back, just before it is appended
    // Whether it holds the frame saved last as its file held it: then only
    // what changed since is read into it.
    bool workHoldsSaved = false;
    // The source frame added last: from a neighbour, the writer looks only
    // where the decoder says the two can differ.
    std::optional<std::uint32_t> previous;
    // A boomerang walks the decoder forwards and then back: each direction
    // costs about one decode per frame, and no composed frame is held.
    const std::uint32_t outputFrames = OutputFrameCount(FrameCount, order);
    // Only the pieces of a large frame take long enough to be worth a look
    // at the clock between them; small frames are done well within the time.
    constexpr std::uint64_t kLargeFrame = 256 * 1024;
    const bool largeFrames = static_cast<std::uint64_t>(FrameSource.Width()) *
                                 static_cast<std::uint64_t>(FrameSource.Height()) >=
                             kLargeFrame;
    for (std::uint32_t k = 0; k < outputFrames; ++k) {
        const std::uint32_t i = SourceFrameOf(k, FrameCount, order);
        // The frame in hand is always finished; a cancel is seen only here.
        if (ReverseCancelled) return false;
        try {
            FrameSource.SelectActiveFrame(imaging::FrameDimensionTime, i);
        } catch (const ImagingError& e) {
            // The decoder stops where a cancel or a limit asked it to; any
            // other failure (the source changed since it was indexed: the
            // file fails rather than mixing two versions) is the file's.
            if (e.error().code != ErrorCode::Cancelled) throw;
            if (ReverseCancelled) return false;
            FailIfLimitPassed(OutputGif);
            throw;
        }
        FailIfLimitPassed(OutputGif);
        if (largeFrames) HandleMessagesIfDue(host);
        FailIfLimitPassed(OutputGif);

        FrameThroughPng(frameFiles[k % 2], WorkBitmap, workHoldsSaved);
        publish.last = &paths.frameFiles[k % 2];
        if (largeFrames) HandleMessagesIfDue(host);
        FailIfLimitPassed(OutputGif);
        const imaging::FrameRect changed =
            previous ? FrameSource.ChangedArea(*previous, i)
                     : imaging::FrameRect{0, 0, WorkBitmap.width, WorkBitmap.height};
        // Every output frame is shown as long as its source frame was.
        OutputGif.Add(WorkBitmap, FrameSource.FrameDelay(i), changed);
        previous = i;

        imaging::TestPoint("frame-added");

        HandleMessages(host);
        FailIfLimitPassed(OutputGif);
        host.FrameDone(k + 1, outputFrames);
    }
    return true;
}

void ReverseEngine::HandleMessages(ReverseHost& host) {
    host.ProcessMessages();
    messagesHandled_ = Now();
    if (limits_.maxTime && !limitPassed_ && messagesHandled_ - fileStarted_ > *limits_.maxTime)
        limitPassed_ = Error(ErrorCode::TimeLimitPassed).Detail(limits_.maxTimeShownAs);
}

void ReverseEngine::HandleMessagesIfDue(ReverseHost& host) {
    constexpr auto kDue = std::chrono::milliseconds(25);
    if (Now() - messagesHandled_ >= kDue) HandleMessages(host);
}

void ReverseEngine::FailIfLimitPassed(const imaging::GifWriter& output) {
    // The output is watched as it grows: a frame still being encoded counts
    // at the next look, and the saved file's size at the last.
    FailIfLimitPassed(output.EncodedBytes());
}

void ReverseEngine::FailIfLimitPassed(std::uint64_t outputBytes) {
    if (!limitPassed_ && limits_.maxOutputBytes && outputBytes > *limits_.maxOutputBytes)
        limitPassed_ = Error(ErrorCode::OutputLimitPassed).Detail(limits_.maxOutputShownAs);
    if (limitPassed_) Fail(*limitPassed_);
}

void ReverseEngine::FrameThroughPng(imaging::FrameFile& frameFile, imaging::FramePicture& picture,
                                    bool& holdsSaved) {
    // A hook meddles with the file by its name: the open file is let go
    // first, so what the hook leaves under the name is what is used next.
    const auto meddle = [&frameFile](const std::function<void(const std::filesystem::path&)>& hook) {
        if (!hook) return;
        frameFile.Close();
        hook(frameFile.Path());
    };
    // The frame file is written over in place; a save that fails is never
    // followed by a read, so an older picture in it is never taken for this one.
    meddle(frameFileHooks_.beforeSave);
    std::error_code error;
    if (const std::optional<Error> saveFailure = FrameSource.Save(frameFile, PngEncoderClsid)) {
        frameFile.Close();
        std::filesystem::remove(frameFile.Path(), error);
        // The frame file's own name means nothing to the user; the system's reason does.
        Fail(Error(ErrorCode::FrameWrite, frameFile.Path().parent_path())
                 .System(imaging::SystemCause(*saveFailure)));
    }
    // The file is as the save left it unless something let go of it since
    // (a hook); only then can the rows that did not change be trusted to
    // hold what picture holds.
    const std::uint64_t saved = frameFile.Generation();
    const bool readsPart = holdsSaved;
    holdsSaved = false;
    meddle(frameFileHooks_.beforeReadBack);
    const bool untouched = frameFile.Generation() == saved;
    try {
        if (readsPart && untouched)
            imaging::ReadFramePng(frameFile, picture, FrameSource.SavedChange());
        else
            imaging::ReadFramePng(frameFile, picture);
        holdsSaved = untouched;
        if (frameFileHooks_.afterReadBack) frameFileHooks_.afterReadBack(frameFile);
    } catch (const ImagingError& e) {
        frameFile.Close();
        std::filesystem::remove(frameFile.Path(), error);
        Fail(Error(ErrorCode::FrameReadBack, frameFile.Path().parent_path()).Because(e.error()));
    }
}

void ReverseEngine::PublishTempPng(const std::filesystem::path& frameFile, const std::filesystem::path& tempPng) {
    std::error_code error;
    // Private even after it becomes temp.png in the shared folder.
    std::filesystem::permissions(frameFile,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, error);
    // The old one is removed first: renaming over an existing file makes some
    // file systems (ext4) write the new file to disk at once. A link planted
    // there is removed or replaced, never followed. When temp.png cannot be
    // replaced (another user's file in a folder with the sticky bit) the run
    // still counts: only the private files matter to the result.
    std::filesystem::remove(tempPng, error);
    std::filesystem::rename(frameFile, tempPng, error);
    if (error) std::filesystem::remove(frameFile, error);
}

}  // namespace reverse
