// The command line's road for animated PNG and WebP: the source's own format
// in and out, its frames walked backwards from checkpoints.
#include <memory>

#include "imaging/anim/AnimationFrames.h"
#include "imaging/files/PlatformFiles.h"
#include "reverse/OutputPlan.h"
#include "reverse/ReverseEngine.h"

namespace reverse {

using imaging::Error;
using imaging::ErrorCode;
using imaging::ImagingError;

// Chooses the road by the file's content, so a wrong extension does not mislead it. Both roads
// return the same kind of result, which goes back to the caller unchanged.
ReverseResult ReverseEngine::ReverseFile(ReverseHost& host, const std::filesystem::path& sourcePath,
                                         const std::filesystem::path& outputFolder, FrameOrder order,
                                         const std::filesystem::path& namedAfter,
                                         const imaging::AnimationWriteSettings& settings) {
    const std::optional<imaging::AnimationFormat> format = imaging::SniffFormat(sourcePath);
    // An empty format equals neither value, so unrecognised content falls through to the GIF road
    // and fails there with its reason. The settings reach only the animation road.
    if (format == imaging::AnimationFormat::Apng || format == imaging::AnimationFormat::WebP)
        return ReverseAnimation(host, *format, sourcePath, outputFolder, order, namedAfter, settings);
    return ReverseGIF(host, sourcePath, outputFolder, order, namedAfter);
}

// Opens the source, settles the output's name, composes frames on demand and feeds them to a
// writer on a still unnamed file, which is named last. Failures come back as a result instead of
// leaving as exceptions.
ReverseResult ReverseEngine::ReverseAnimation(ReverseHost& host, imaging::AnimationFormat format,
                                              const std::filesystem::path& sourcePath,
                                              const std::filesystem::path& outputFolder, FrameOrder order,
                                              const std::filesystem::path& namedAfter,
                                              const imaging::AnimationWriteSettings& settings) {
    // Cleared before anything can throw: the lambda below reads the count when called, so a source
    // that fails to open reports no frames left over from the previous file.
    FrameCount = 0;
    const auto failed = [this, order](Error why) {
        return ReverseResult{ReverseOutcome::Failed, {}, OutputFrameCount(FrameCount, order), std::move(why), {}};
    };
    try {
        // Both clocks start at the same instant, and a limit noted for an earlier file is dropped,
        // or it would fail this one at its first check.
        fileStarted_ = messagesHandled_ = Now();
        limitPassed_.reset();
        const std::unique_ptr<imaging::AnimationSource> source = imaging::OpenAnimation(sourcePath, format);
        FrameCount = source->FrameCount();
        const std::uint32_t outputFrames = OutputFrameCount(FrameCount, order);
        host.FramesStarted(outputFrames);
        const ReverseResult cancelled{ReverseOutcome::Cancelled, {}, outputFrames, std::nullopt, {}};

        // A source read from a copy (a pipe spooled) is named after the name the user gave it.
        const std::filesystem::path outputPath =
            OutputPath(namedAfter.empty() ? sourcePath : namedAfter, outputFolder, order);
        if (outputPath.filename().native().size() > imaging::MaxNameLength(outputFolder))
            throw ImagingError(Error(ErrorCode::OutputNameTooLong, outputPath));
        const unsigned permissions = namedAfter.empty() ? OutputPermissions(sourcePath)
                                                        : imaging::PermissionsFor(imaging::FileAccess::Shared);

        // A cancel or a limit seen while frames are composed stops the file
        // as it does anywhere else.
        const auto stopped = [&](const ImagingError& e) {
            // True means a cancel on request. Passing 0 bytes can never exceed the output limit,
            // so the call throws only for a limit already noted, and that reason then replaces the
            // bare Cancelled error.
            if (e.error().code != ErrorCode::Cancelled) return false;
            if (ReverseCancelled) return true;
            FailIfLimitPassed(0);
            return false;
        };
        const auto progress = [this, &host] {
            HandleMessagesIfDue(host);
            return !ReverseCancelled && !limitPassed_;
        };
        std::unique_ptr<imaging::AnimationFrames> frames;
        try {
            frames = std::make_unique<imaging::AnimationFrames>(*source, progress);
        } catch (const ImagingError& e) {
            if (stopped(e)) return cancelled;
            throw;
        }

        const std::unique_ptr<imaging::PendingFile> output = NewOutput(outputFolder, permissions);
        // The writer needs the colours, so the frames object has to exist first.
        const std::unique_ptr<imaging::AnimationWriter> writer = imaging::MakeAnimationWriter(
            *source, output->Stream(), outputPath, outputFrames, frames->Colours(), settings);
        for (std::uint32_t k = 0; k < outputFrames; ++k) {
            if (ReverseCancelled) return cancelled;
            const std::uint32_t i = SourceFrameOf(k, FrameCount, order);
            try {
                frames->Present(i);
            } catch (const ImagingError& e) {
                if (stopped(e)) return cancelled;
                throw;
            }
            // Every output frame is shown as long as its source frame was.
            writer->Add(frames->Frame(), source->Duration(i));
            // Messages come before the check because handling them is what notes a passed time
            // limit.
            HandleMessages(host);
            FailIfLimitPassed(writer->EncodedBytes());
            // The count is one-based: with 10 output frames the host hears 1 first and 10 last.
            host.FrameDone(k + 1, outputFrames);
        }
        // A cancel that arrives during the last frame's messages is caught here, since the loop
        // does not come round again.
        if (ReverseCancelled) return cancelled;
        writer->Finish();
        // Finishing can add bytes, so the size is checked once more while the output is still
        // unnamed.
        FailIfLimitPassed(writer->EncodedBytes());
        NameOutput(*output, outputFolder, outputPath);
        return ReverseResult{ReverseOutcome::Written, outputPath, outputFrames, std::nullopt, {}};
    } catch (const std::exception&) {
        return failed(imaging::ErrorFromCurrentException());
    }
}

}  // namespace reverse
