// A frame on its way from the decoder through the frame file to the writer:
// 8-bit palette indices with their colours when the picture has them, RGBA
// otherwise. Indices are a quarter of the bytes of RGBA at every step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/base/Pixel.h"

namespace imaging {

struct FramePicture {
    int width = 0;
    int height = 0;
    bool indexed = false;
    // When indexed: one index per pixel, rows top to bottom, and the colour
    // each index shows (transparent as 0). Entries from colourCount on are
    // opaque black, as PNG readers show an index past the palette.
    std::vector<std::uint8_t> indices;
    std::array<Pixel, 256> colours{};
    int colourCount = 0;
    // When not indexed: the picture.
    Bitmap rgba;

    bool Empty() const { return width == 0 || height == 0; }
    std::size_t PixelCount() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
    // Indexed, of this size, with room for every index (the buffer is kept
    // when it already has it).
    void MakeIndexed(int w, int h) {
        width = w;
        height = h;
        indexed = true;
        indices.resize(PixelCount());
        rgba = Bitmap();
    }
    // RGBA of this size (the bitmap is kept when it already has it). Throws
    // ImagingError when the size is beyond the bitmap's limits.
    void MakeRgba(int w, int h) {
        if (rgba.Width() != w || rgba.Height() != h) rgba = Bitmap(w, h);
        width = w;
        height = h;
        indexed = false;
        indices = {};
    }
};

}  // namespace imaging
