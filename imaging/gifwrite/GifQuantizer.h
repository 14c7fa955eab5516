// The palette half of reducing a picture with more than 256 colours:
// libimagequant chooses the colours, Floyd-Steinberg dithering maps pixels to
// them (GifReducer decides what to draw with them).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "imaging/base/ColourIndex.h"
#include "imaging/gifwrite/NearestColour.h"

namespace imaging {

class GifQuantizer {
public:
    // Called every so many pixels while a palette is chosen or a picture
    // dithered, so a long one can be stopped: it throws to stop.
    void SetLook(std::function<void()> look) { look_ = std::move(look); }
    // At most limit (1..256) opaque colours standing for the opaque values
    // among pixels (0 values are left out), the fixed ones (fewer than
    // limit) among them as they are. Throws ImagingError when the library
    // fails.
    std::vector<Rgba> ChoosePalette(const Pixel* pixels, std::size_t count, int limit,
                                    const std::vector<Rgba>& fixed);
    // Error diffusion of width * height pixels onto palette (table position
    // i holds palette[i]); a 0 pixel takes the index transparent and neither
    // takes nor passes on error.
    void Dither(const Pixel* pixels, int width, int height, const std::vector<Rgba>& palette, int transparent,
                std::uint8_t* out);

private:
    struct Cell {
        std::uint64_t r = 0;
        std::uint64_t g = 0;
        std::uint64_t b = 0;
        std::uint32_t n = 0;
    };

    int Nearest(int r, int g, int b);

    // Kept between frames so a long animation does not allocate per frame.
    std::vector<Cell> cells_;
    std::vector<std::uint32_t> usedCells_;
    std::vector<Rgba> table_;
    NearestColour nearestColour_;  // over table_
    std::vector<std::uint16_t> nearest_;
    std::vector<int> errors_;
    std::function<void()> look_;
};

}  // namespace imaging
