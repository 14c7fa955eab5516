// A composed canvas, or one rectangle of it, stored compactly (checkpoints,
// frames kept whole, and the areas where a frame differs from its
// neighbours): 8-bit indices when every index fits, 16-bit indices or RGBA
// words otherwise, packed by the store (PackedBytes), which costs far less
// than decoding the frame again. What is here is the canvas's part: which
// pixels, in which form, and how they go back into a canvas or picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/base/FramePicture.h"
#include "imaging/base/FrameRect.h"
#include "imaging/gifread/CanvasPalette.h"
#include "imaging/gifread/GifCanvas.h"
#include "imaging/store/PackedBytes.h"

namespace imaging {

class PackedCanvas {
public:
    // Stores the area of the canvas (inside it) with bytesPerPixel bytes a
    // pixel: 1 (indices, every one of the area below 256), 2 (indices) or 4
    // (the colours of a direct canvas). Reuses scratch between calls to
    // avoid allocating per frame.
    static PackedCanvas Pack(const GifCanvas& canvas, const FrameRect& area, int bytesPerPixel,
                             std::vector<std::uint8_t>& scratch);

    // Puts the stored contents back into the canvas (stored whole, same size).
    void Unpack(GifCanvas& canvas) const;
    // Makes picture the stored canvas (stored whole, width x height): its
    // 8-bit indices with their colours, RGBA otherwise.
    void Present(FramePicture& picture, int width, int height, std::vector<std::uint8_t>& scratch) const;
    // Writes the stored area into picture, which has this packing's form
    // (indexed exactly when Indexed()) and holds indices of the same palette.
    void Patch(FramePicture& picture, std::vector<std::uint8_t>& scratch) const;

    // Whether the stored pixels are presented as 8-bit indices (else RGBA).
    bool Indexed() const { return bytesPerPixel_ == 1; }
    // What the indices refer to; null for RGBA words.
    const std::shared_ptr<CanvasPalette>& Palette() const { return palette_; }
    const FrameRect& Area() const { return area_; }
    // The bytes the stored area holds unpacked.
    std::size_t RawBytes() const { return area_.Area() * bytesPerPixel_; }

    // Memory held, apart from the shared palette.
    std::size_t ByteSize() const { return bytes_.ByteSize() + sizeof(*this); }
    // Nothing stored (an empty area stored is not empty).
    bool Empty() const { return bytesPerPixel_ == 0; }

    // The packed pixels, for the store part that keeps or spills them.
    PackedBytes& Bytes() { return bytes_; }
    const PackedBytes& Bytes() const { return bytes_; }

private:
    void ShowColours(FramePicture& picture) const;

    PackedBytes bytes_;
    std::shared_ptr<CanvasPalette> palette_;  // null for RGBA words
    FrameRect area_;
    std::uint8_t bytesPerPixel_ = 0;
};

}  // namespace imaging
