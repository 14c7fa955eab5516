// An animated WebP (or a still one, as one frame) composed as the WebP
// container says and libwebp's own animation decoder does: the canvas starts
// transparent, a frame disposed to the background clears its rectangle
// before the next, and a frame that blends is laid over what is there by
// its alpha. libwebp demuxes and decodes each frame; the composition is
// ours, so frames can be walked backwards from checkpoints.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <filesystem>
#include <memory>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/FrameRect.h"

struct WebPDemuxer;

namespace imaging {

class WebPSource final : public AnimationSource {
public:
    // Reads the file as far as its RIFF size says (bytes after it are not
    // read), and its frame list. A cut file keeps what it has, the frame cut
    // drawn as far as its data goes, and says so in Damage(). keepGoing is
    // asked between pieces of the read; false stops it. Throws ImagingError:
    // CannotOpen, WebPDamaged for a file libwebp cannot read (cut before its
    // first frame), PictureTooLarge, Cancelled.
    explicit WebPSource(const std::filesystem::path& path, const std::function<bool()>& keepGoing = {});
    ~WebPSource() override;

    AnimationFormat Format() const override { return AnimationFormat::WebP; }
    int Width() const override { return width_; }
    int Height() const override { return height_; }
    std::uint32_t FrameCount() const override { return static_cast<std::uint32_t>(frames_.size()); }
    FrameDuration Duration(std::uint32_t frame) const override;
    bool Lossy() const override { return lossy_; }
    void Rewind() override;
    void ComposeNext() override;
    const Bitmap& Canvas() const override { return canvas_; }
    std::uint32_t NextFrame() const override { return next_; }
    void SaveState(std::vector<std::uint8_t>& out) const override;
    void RestoreState(const std::vector<std::uint8_t>& state) override;
    std::optional<SourceDamage> Damage() const override { return damage_; }

    // The background colour the file gives (RGBA bytes in a word, as stored).
    std::uint32_t BackgroundColour() const { return background_; }

private:
    // Makes the canvas, cleared, unless it is made.
    void EnsureCanvas();
    struct FrameRecord {
        FrameRect rect;
        int duration = 0;  // milliseconds
        bool disposeToBackground = false;
        bool blend = true;
        bool hasAlpha = true;
        const std::uint8_t* data = nullptr;  // the frame's bitstream inside bytes_
        std::size_t size = 0;
        bool cut = false;  // the file ends inside its data
    };
    struct DemuxDeleter {
        void operator()(WebPDemuxer* demux) const;
    };

    void Composed(const FrameRecord& frame, bool key);
    void AddCutFrame();
    void ReadByRiffSize(std::FILE* file, const std::function<bool()>& keepGoing);

    std::filesystem::path path_;
    std::vector<std::uint8_t> bytes_;
    bool cut_ = false;  // fewer bytes than the RIFF size
    std::optional<SourceDamage> damage_;
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux_;
    int width_ = 0;
    int height_ = 0;
    std::uint32_t background_ = 0;
    bool lossy_ = false;
    std::vector<FrameRecord> frames_;

    Bitmap canvas_;
    Bitmap framePixels_;
    std::uint32_t next_ = 0;
    bool pendingClear_ = false;  // the frame composed last is disposed to the background
    bool lastWasKey_ = false;    // the frame composed last was drawn onto a cleared canvas
    FrameRect pendingRect_;
};

}  // namespace imaging
