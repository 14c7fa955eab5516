// Writes an animated WebP as frames come: each frame is the rectangle where
// it differs from the frame before (its corners made even, as the container
// stores them), encoded by libwebp's frame encoder, lossless unless a
// quality is given (exact under the transparent pixels of a frame drawn as
// it is; a blended frame's clear pixels never show, so they take whatever
// colour costs least), and written at once into its ANMF chunk; the
// container (RIFF, VP8X, ANIM) is ours, its sizes and flags set by seeking
// back when the last frame is in. Where every changed pixel is opaque the
// rectangle is drawn as it is or with the unchanged pixels left transparent
// and blended: the one that stays a palette picture (256 colours) when only
// one does, else the one with clearly fewer edges, both tried and the
// smaller kept when that is not clear (or, in many colours, unless the
// blended one clearly wins). Where pixels turn more transparent within the
// frame before, that one is disposed to the background, so readers that
// blend every frame show it too. A frame
// identical to the one before is joined into it (their durations added),
// which shows the same. Memory: one canvas, what is shown, which each
// frame's rectangle is filled and encoded in, whatever the length.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/FrameRect.h"

struct WebPPicture;

namespace imaging {

class WebPWriter final : public AnimationWriter {
public:
    // Throws ImagingError. background: the colour the file names (viewers
    // mostly ignore it), kept from the source. file: open for writing at its
    // start, and able to seek (a regular file).
    WebPWriter(std::FILE* file, std::filesystem::path name, int width, int height, std::uint32_t background,
               const AnimationWriteSettings& settings);
    ~WebPWriter() override;

    void Add(const Bitmap& frame, FrameDuration duration) override;
    void Finish() override;
    std::uint64_t EncodedBytes() const override { return written_; }

private:
    // A frame's chunks as the encoder made them (ALPH and VP8, or VP8L).
    struct Encoded {
        std::vector<std::uint8_t> bytes;
        bool hasAlpha = false;
    };

    // Where a frame differs from the one before, its corners made even.
    struct Change {
        FrameRect rect;         // empty when nothing changed
        bool opaque = true;     // every changed pixel is opaque
        bool clearable = true;  // every changed pixel that is not lies within the frame written last
    };
    Change ChangedRect(const Bitmap& frame) const;
    // blended: the frame is drawn over the canvas, so what lies under its
    // fully transparent pixels never shows. palette: a picture of at most
    // 256 colours drawn as it is, encoded lossless with less effort.
    Encoded Encode(WebPPicture& picture, bool blended, bool palette) const;
    void WriteFrame(const FrameRect& rect, bool blend, const Encoded& encoded, std::uint32_t duration);
    // Shows the frame before for longer.
    void Extend(std::uint32_t ms);
    void Write(const void* data, std::size_t size);
    void WriteAt(std::uint64_t offset, const void* data, std::size_t size);
    void CheckGoing() const;
    static int Hook(int percent, const WebPPicture* picture);

    std::FILE* file_;
    std::filesystem::path name_;
    int width_;
    int height_;
    std::optional<int> quality_;
    struct PictureDeleter {
        void operator()(WebPPicture* picture) const;
    };
    // What is shown after the frame written last, in libwebp's ARGB words.
    std::unique_ptr<WebPPicture, PictureDeleter> shown_;
    bool any_ = false;
    bool anyAlpha_ = false;
    std::uint64_t lastDurationAt_ = 0;  // where the duration of the last ANMF chunk is
    std::uint32_t lastDuration_ = 0;
    FrameRect lastRect_;         // the rectangle of the last ANMF chunk
    std::uint8_t lastFlags_ = 0;  // its blend and dispose
    std::uint64_t timestamp_ = 0;  // milliseconds
    std::uint64_t written_ = 0;
};

}  // namespace imaging
