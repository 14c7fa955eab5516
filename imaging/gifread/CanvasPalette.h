// The colours a canvas's 16-bit indices refer to, and the table that finds a
// colour's index in them (colour interning while frames add their tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/base/Pixel.h"

namespace imaging {

// The colours the indices of a canvas refer to. Only ever appended to, so a
// stored canvas stays readable while later frames add colours.
struct CanvasPalette {
    std::vector<Pixel> colours;
    std::uint16_t transparent = 0;  // the index of the transparent colour
};

// Colour -> index for one palette: open addressing in a table at least twice
// the palette's size. It follows the palette it was built for as long as
// every colour appended there is also inserted here.
class PaletteLookup {
public:
    static constexpr std::uint16_t kMissing = 0xFFFF;

    // Indexes every colour of the palette (the first of equal colours wins).
    void Rebuild(const CanvasPalette& palette);
    // Whether the table indexes exactly this palette as it stands now.
    bool Covers(const CanvasPalette& palette) const {
        return palette_ == &palette && count_ == palette.colours.size();
    }
    // Forgets which palette the table indexes, so the next check rebuilds.
    void Detach() { palette_ = nullptr; }

    // The colour's index, or kMissing.
    std::uint16_t Find(Pixel colour) const;
    // Records the index of a colour that is not in the table.
    void Insert(Pixel colour, std::uint16_t index);
    // Declares the palette's current colours all indexed (equal colours that
    // were left out included).
    void SyncCount() { count_ = palette_ != nullptr ? palette_->colours.size() : 0; }

private:
    std::vector<Pixel> keys_;
    std::vector<std::uint16_t> values_;
    const CanvasPalette* palette_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace imaging
