// Reduces a frame rectangle with more than 256 colours to a dithered palette:
// libimagequant chooses the colours, Floyd-Steinberg dithering maps the pixels.
#pragma once

#include <cstdint>
#include <vector>

#include "ColourIndex.h"

namespace imaging {

class GifQuantizer {
public:
    // pixels: width * height values, 0 for a pixel that must stay transparent,
    // otherwise an opaque colour. Fills colours (table order; the value 0 is
    // the transparent entry) with at most maxColours entries, and one index
    // per pixel. Throws ImagingError when the library fails.
    void Reduce(const Pixel* pixels, int width, int height, int maxColours, ColourIndex& colours,
                std::uint8_t* indices);

private:
    struct Cell {
        std::uint64_t r = 0;
        std::uint64_t g = 0;
        std::uint64_t b = 0;
        std::uint32_t n = 0;
    };

    std::vector<Rgba> ChoosePalette(const Pixel* pixels, std::size_t count, int limit);
    void Dither(const Pixel* pixels, int width, int height, int transparent, std::uint8_t* out);
    int Nearest(int r, int g, int b);
    int Search(int r, int g, int b) const;

    // Kept between frames so a long animation does not allocate per frame.
    std::vector<Cell> cells_;
    std::vector<std::uint32_t> usedCells_;
    std::vector<Rgba> table_;
    std::vector<Rgba> byGreen_;  // table_ sorted by green; a holds the table position
    std::vector<std::uint16_t> nearest_;
    std::vector<int> errors_;
};

}  // namespace imaging
