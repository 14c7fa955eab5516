// The road of animated PNG and WebP: the source's own format in and out, its
// frames walked backwards from checkpoints (AnimationFrames), written by the
// format's writer straight into the output as they come.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "ReversalRoad.h"
#include "ReverseEngine.h"
#include "imaging/anim/AnimationFrames.h"
#include "imaging/base/Error.h"
#include "imaging/base/HelperThreads.h"
#include "imaging/base/MemoryBudget.h"
#include "imaging/format/FileFormat.h"
#include "imaging/webp/WebPWriter.h"

namespace reverse {
namespace {

// The canvas-sized buffers (RGBA, 4 bytes a pixel) each format's road holds
// at its peak, as measured on three-frame 8192 x 8192 files, a canvas being
// 256 MiB: 1.06 GB peak resident for an APNG, 1.07 GB for a WebP of flat
// frames and 1.33 GB for one with a gradient. The source's canvas, the frame
// AnimationFrames hands out and a state while it is saved or restored, the
// writer's frame shown last, and for WebP what libwebp's frame encoder holds
// while it encodes (about a canvas on a gradient, more on noise). An APNG
// frame disposed of to the previous picture, or interlaced and blended over,
// adds up to a canvas each.
constexpr std::uint64_t kApngWorkingCanvases = 5;
constexpr std::uint64_t kWebPWorkingCanvases = 5;
// What the WebP writer may hold for frames encoded on helper threads, taken
// beside the working memory when the budget can spare it (less, or none,
// otherwise: frames are then encoded at once, to the same bytes): what the
// writer asks for the helper threads allowed, at most 256 MiB, halved down
// to a sixteenth when that is not free.
constexpr std::uint64_t kMostWebPInFlightBytes = std::uint64_t{256} << 20;
constexpr int kWebPInFlightHalvings = 4;

}  // namespace

class ReverseEngine::AnimationFrameSource final : public ReversalSource {
public:
    // unreadable: why the file could not even be looked at, said when it is opened.
    AnimationFrameSource(imaging::AnimationFormat format, std::optional<imaging::Error> unreadable)
        : format_(format), unreadable_(std::move(unreadable)) {}

    std::uint32_t Open(const std::filesystem::path& path, const FilePacing& pacing) override {
        pacing_ = pacing;
        if (unreadable_) throw imaging::ImagingError(*unreadable_);
        source_ = imaging::OpenAnimation(path, format_, pacing_.keepGoingIfDue);
        return source_->FrameCount();
    }
    std::uint64_t WorkingBytes() const override {
        const std::uint64_t canvases =
            format_ == imaging::AnimationFormat::WebP ? kWebPWorkingCanvases : kApngWorkingCanvases;
        return canvases * 4 * static_cast<std::uint64_t>(source_->Width()) *
               static_cast<std::uint64_t>(source_->Height());
    }
    // The first pass: every frame composed once, checkpoints kept.
    void Prepare() override {
        frames_ = std::make_unique<imaging::AnimationFrames>(*source_, pacing_.keepGoingIfDue);
    }
    void Present(std::uint32_t frame) override { frames_->Present(frame); }
    std::optional<imaging::SourceDamage> Damage() const override {
        return source_ ? source_->Damage() : std::nullopt;
    }

    const imaging::AnimationSource& Source() const { return *source_; }
    bool Lossy() const { return source_ && source_->Lossy(); }
    const FilePacing& Pacing() const { return pacing_; }
    const imaging::AnimationFrames& Frames() const { return *frames_; }

private:
    imaging::AnimationFormat format_;
    std::optional<imaging::Error> unreadable_;
    FilePacing pacing_;
    std::unique_ptr<imaging::AnimationSource> source_;
    // Declared after source_, so it is destroyed first: it was built from *source_.
    std::unique_ptr<imaging::AnimationFrames> frames_;
};

class ReverseEngine::AnimationFrameSink final : public ReversalSink {
public:
    // inFlight: where the memory of frames a writer keeps in flight is
    // reserved; it outlives the sink.
    AnimationFrameSink(const AnimationFrameSource& source, const imaging::AnimationWriteSettings& settings,
                       imaging::MemoryReservation& inFlight)
        : source_(source), settings_(settings), inFlight_(inFlight) {}

    void Begin(OutputFile& output, std::uint32_t frames) override {
        imaging::AnimationWriteSettings settings = settings_;
        if (source_.Source().Format() == imaging::AnimationFormat::WebP) {
            std::uint64_t want = std::min(imaging::WebPWriter::FramesInFlightBytes(source_.Source().Width(),
                                                                                   source_.Source().Height(),
                                                                                   imaging::HelperThreadLimit()),
                                          kMostWebPInFlightBytes);
            for (int i = 0; i <= kWebPInFlightHalvings && want > 0; ++i, want /= 2) {
                if (inFlight_.TryGrow(static_cast<std::size_t>(want))) {
                    settings.framesInFlightBytes = static_cast<std::size_t>(want);
                    break;
                }
            }
        }
        writer_ = imaging::MakeAnimationWriter(source_.Source(), output.Stream(), output.Path(), frames,
                                               source_.Frames().Colours(), settings);
        writer_->SetProgress(source_.Pacing().keepGoingIfDue);
    }
    void Add(std::uint32_t frame) override {
        writer_->Add(source_.Frames().Frame(), source_.Source().Duration(frame));
    }
    std::uint64_t EncodedBytes() const override { return writer_ ? writer_->EncodedBytes() : 0; }
    void Finish(OutputFile&) override { writer_->Finish(); }

private:
    const AnimationFrameSource& source_;
    const imaging::AnimationWriteSettings& settings_;
    imaging::MemoryReservation& inFlight_;
    std::unique_ptr<imaging::AnimationWriter> writer_;
};

ReverseResult ReverseEngine::ReverseFile(ReverseHost& host, const std::filesystem::path& sourcePath,
                                         const std::filesystem::path& outputFolder, FrameOrder order,
                                         const std::filesystem::path& namedAfter) {
    // The temporary settings live until this call returns, which covers the sink's reference to
    // them.
    return ReverseFile(host, sourcePath, outputFolder, order, namedAfter, imaging::AnimationWriteSettings{});
}

ReverseResult ReverseEngine::ReverseFile(ReverseHost& host, const std::filesystem::path& sourcePath,
                                         const std::filesystem::path& outputFolder, FrameOrder order,
                                         const std::filesystem::path& namedAfter,
                                         const imaging::AnimationWriteSettings& settings) {
    std::optional<imaging::AnimationFormat> format;
    std::optional<imaging::Error> unreadable;
    try {
        format = imaging::SniffFormat(sourcePath);
    } catch (const imaging::ImagingError& e) {
        // Failed as any unreadable file fails: never sent down the GIF road,
        // whose "not a GIF file" would name the wrong fault.
        unreadable = e.error();
    }
    const bool animation = format == imaging::AnimationFormat::Apng || format == imaging::AnimationFormat::WebP;
    if (!unreadable && !animation) {
        ReverseResult result = ReverseGIF(host, sourcePath, outputFolder, order, namedAfter);
        result.format = format;
        return result;
    }
    // Given back however the file ends, once the source and sink are gone.
    imaging::MemoryReservation working(*memory_);
    imaging::MemoryReservation inFlight(*memory_);
    AnimationFrameSource source(format.value_or(imaging::AnimationFormat::Apng), std::move(unreadable));
    AnimationFrameSink sink(source, settings, inFlight);
    ReverseResult result =
        Reverse(host, source, sink, FileRequest{sourcePath, outputFolder, order, namedAfter}, working);
    result.lossySource = source.Lossy();
    result.format = format;
    return result;
}

}  // namespace reverse
