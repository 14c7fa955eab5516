// Pixels as 32-bit values: the one colour type of the picture pieces.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace imaging {

// A pixel's four RGBA bytes as one value in memory order R, G, B, A, so
// loading and storing is a plain copy. Only equality and the alpha byte are
// ever needed. The decoder's canvases and palettes hold transparent as 0.
using Pixel = std::uint32_t;

inline constexpr Pixel kAlphaMask = std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;

inline Pixel LoadPixel(const std::uint8_t* rgba) {
    Pixel p;
    std::memcpy(&p, rgba, sizeof p);
    return p;
}

inline void StorePixel(std::uint8_t* rgba, Pixel p) { std::memcpy(rgba, &p, sizeof p); }

struct Rgba {
    std::uint8_t r, g, b, a;
};

inline Rgba Channels(Pixel p) {
    Rgba c;
    std::memcpy(&c, &p, sizeof p);
    return c;
}

inline Pixel MakePixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    const Rgba c{r, g, b, a};
    Pixel p;
    std::memcpy(&p, &c, sizeof p);
    return p;
}

}  // namespace imaging
