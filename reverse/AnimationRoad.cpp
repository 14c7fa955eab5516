// The road of animated PNG and WebP: the source's own format in and out, its
// frames walked backwards from checkpoints (AnimationFrames), written by the
// format's writer straight into the output as they come.
#include <memory>

#include "ReversalRoad.h"
#include "ReverseEngine.h"
#include "imaging/anim/AnimationFrames.h"
#include "imaging/format/FileFormat.h"

namespace reverse {

class ReverseEngine::AnimationFrameSource final : public ReversalSource {
public:
    explicit AnimationFrameSource(imaging::AnimationFormat format) : format_(format) {}

    std::uint32_t Open(const std::filesystem::path& path, const FilePacing& pacing) override {
        pacing_ = pacing;
        source_ = imaging::OpenAnimation(path, format_, pacing_.keepGoingIfDue);
        return source_->FrameCount();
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
    AnimationFrameSource source(*format);
    AnimationFrameSink sink(source, settings);
    return Reverse(host, source, sink, FileRequest{sourcePath, outputFolder, order, namedAfter});
}

}  // namespace reverse
