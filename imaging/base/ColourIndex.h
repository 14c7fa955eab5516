// A tiny hash that gives each colour of a picture a palette position (at
// most 256), fast enough to run over every pixel.
#pragma once

#include <array>
#include <cstdint>

#include "imaging/base/Pixel.h"

namespace imaging {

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
