// Writes an animated PNG frame by frame, straight into a file: each frame
// after the first as the rectangle where it differs from the one before.
// Every reader shows the same frames: a rectangle is drawn over what is
// there only when all its pixels are opaque (unchanged pixels are then left
// fully transparent, which keeps what is shown); any other is drawn as it is
// (blend SOURCE), so no reader's rounding of partly transparent pixels counts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/base/Bitmap.h"
#include "imaging/base/FrameRect.h"

namespace imaging {

class ApngWriter final : public AnimationWriter {
public:
    // Writes the head: the screen, RGBA or (no pixel ever transparent) RGB,
    // 8 bits a sample, frameCount frames, looping forever. Throws ImagingError.
    ApngWriter(std::FILE* file, std::filesystem::path name, int width, int height, std::uint32_t frameCount,
               bool alpha);

    void Add(const Bitmap& frame, FrameDuration duration) override;
    void Finish() override;
    std::uint64_t EncodedBytes() const override { return written_; }

private:
    // Fills region_ with the frame's rectangle; true when it is to be blended
    // over what is shown (unchanged pixels then left clear).
    bool CutRegion(const Bitmap& frame, const FrameRect& rect);
    void WriteControl(const FrameRect& rect, FrameDuration duration, bool over);
    void WriteImageData(const std::uint8_t* pixels, int width, int height, std::size_t stride);
    void Chunk(const char* type, const std::uint8_t* data, std::size_t size);
    void Write(const std::uint8_t* data, std::size_t size);

    std::FILE* file_;
    std::filesystem::path name_;  // what write failures name
    int width_;
    int height_;
    std::uint32_t frameCount_;
    std::uint32_t added_ = 0;
    bool alpha_;
    std::uint32_t sequence_ = 0;
    std::uint64_t written_ = 0;
    Bitmap previous_;
    Bitmap region_;
    std::vector<std::uint8_t> chunk_;
};

}  // namespace imaging
