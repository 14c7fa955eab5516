// The road of animated PNG and WebP: the source's own format in and out, its
// frames walked backwards from checkpoints (AnimationFrames), written by the
// format's writer straight into the output as they come.
#include <cstdint>
#include <memory>

#include "ReversalRoad.h"
#include "ReverseEngine.h"
#include "imaging/anim/AnimationFrames.h"
#include "imaging/format/FileFormat.h"

namespace reverse {
namespace {

// The canvas-sized buffers (RGBA, 4 bytes a pixel) each format's road holds
// at its peak, as measured on three-frame 8192 x 8192 files (peak resident
// 1.61 GB for the APNG, 1.95 GB for the WebP, a canvas being 256 MiB): the
// source's canvas and saved state, the frame of AnimationFrames and a state
// while it is saved or restored, the writer's previous frame and regions, and
// for WebP libwebp's encoder with its own canvases and the imported picture.
// Lower them as the roads hold fewer.
constexpr std::uint64_t kApngWorkingCanvases = 7;
constexpr std::uint64_t kWebPWorkingCanvases = 8;

}  // namespace

class ReverseEngine::AnimationFrameSource final : public ReversalSource {
public:
    explicit AnimationFrameSource(imaging::AnimationFormat format) : format_(format) {}

    std::uint32_t Open(const std::filesystem::path& path, const FilePacing& pacing) override {
        pacing_ = pacing;
        source_ = imaging::OpenAnimation(path, format_);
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
    const FilePacing& Pacing() const { return pacing_; }
    const imaging::AnimationFrames& Frames() const { return *frames_; }

private:
    imaging::AnimationFormat format_;
    FilePacing pacing_;
    std::unique_ptr<imaging::AnimationSource> source_;
    std::unique_ptr<imaging::AnimationFrames> frames_;
};

class ReverseEngine::AnimationFrameSink final : public ReversalSink {
public:
    AnimationFrameSink(const AnimationFrameSource& source, const imaging::AnimationWriteSettings& settings)
        : source_(source), settings_(settings) {}

    void Begin(OutputFile& output, std::uint32_t frames) override {
        writer_ = imaging::MakeAnimationWriter(source_.Source(), output.Stream(), output.Path(), frames,
                                               source_.Frames().Colours(), settings_);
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
    std::unique_ptr<imaging::AnimationWriter> writer_;
};

ReverseResult ReverseEngine::ReverseFile(ReverseHost& host, const std::filesystem::path& sourcePath,
                                         const std::filesystem::path& outputFolder, FrameOrder order,
                                         const std::filesystem::path& namedAfter) {
    return ReverseFile(host, sourcePath, outputFolder, order, namedAfter, imaging::AnimationWriteSettings{});
}

ReverseResult ReverseEngine::ReverseFile(ReverseHost& host, const std::filesystem::path& sourcePath,
                                         const std::filesystem::path& outputFolder, FrameOrder order,
                                         const std::filesystem::path& namedAfter,
                                         const imaging::AnimationWriteSettings& settings) {
    const std::optional<imaging::AnimationFormat> format = imaging::SniffFormat(sourcePath);
    if (format != imaging::AnimationFormat::Apng && format != imaging::AnimationFormat::WebP)
        return ReverseGIF(host, sourcePath, outputFolder, order, namedAfter);
    // Given back however the file ends, once the source and sink are gone.
    imaging::MemoryReservation working(*memory_);
    AnimationFrameSource source(*format);
    AnimationFrameSink sink(source, settings);
    return Reverse(host, source, sink, FileRequest{sourcePath, outputFolder, order, namedAfter}, working);
}

}  // namespace reverse
