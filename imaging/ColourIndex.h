// Pixels as 32-bit values and a tiny hash that gives each colour of a picture
// a palette position (at most 256), fast enough to run over every pixel.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace imaging {

// A pixel's four RGBA bytes as one value in memory order, so loading and
// storing is a plain copy. Only equality and the alpha byte are ever needed.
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

// Colour -> palette position for up to 256 colours. Open addressing in a
// table four times that size keeps probes short and the whole thing in L1.
class ColourIndex {
public:
    static constexpr int kMaxColours = 256;

    void Clear() {
        slots_.fill(0);
        count_ = 0;
    }
    int Count() const { return count_; }
    const Pixel* Colours() const { return colours_.data(); }

    // Position of the colour, adding it when new; -1 when 256 colours are
    // held already and this one is not among them.
    int Add(Pixel colour) {
        for (std::uint32_t h = Hash(colour);; h = (h + 1) & kMask) {
            const std::uint16_t slot = slots_[h];
            if (slot == 0) {
                if (count_ == kMaxColours) return -1;
                colours_[static_cast<std::size_t>(count_)] = colour;
                slots_[h] = static_cast<std::uint16_t>(++count_);
                return count_ - 1;
            }
            if (colours_[slot - 1u] == colour) return slot - 1;
        }
    }

    // Position of the colour, or -1 when it is not held.
    int Find(Pixel colour) const {
        for (std::uint32_t h = Hash(colour);; h = (h + 1) & kMask) {
            const std::uint16_t slot = slots_[h];
            if (slot == 0) return -1;
            if (colours_[slot - 1u] == colour) return slot - 1;
        }
    }

private:
    static constexpr std::uint32_t kSlots = 1024;
    static constexpr std::uint32_t kMask = kSlots - 1;
    static std::uint32_t Hash(Pixel colour) { return (colour * 0x9E3779B1u) >> 22; }

    std::array<std::uint16_t, kSlots> slots_{};
    std::array<Pixel, kMaxColours> colours_{};
    int count_ = 0;
};

}  // namespace imaging
