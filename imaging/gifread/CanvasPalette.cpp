/*
 * Maps colours to palette indices in a hash table with linear probing and a power-of-two capacity,
 * so a mask replaces the modulo. Rebuild must run first: it sizes the arrays that Find and Insert
 * probe, and sets the palette that Insert rereads when it grows.
 */
#include "imaging/gifread/CanvasPalette.h"

namespace imaging {

namespace {

constexpr std::size_t kInitialSlots = 512;

std::size_t Hash(Pixel colour) { return (colour * 0x9E3779B1u) >> 8; }

}  // namespace

void PaletteLookup::Rebuild(const CanvasPalette& palette) {
    keys_.assign(kInitialSlots, 0);
    values_.assign(kInitialSlots, kMissing);
    count_ = 0;
    palette_ = &palette;
    const auto& colours = palette.colours;
    for (std::size_t i = 0; i < colours.size(); ++i)
        if (Find(colours[i]) == kMissing) Insert(colours[i], static_cast<std::uint16_t>(i));
    count_ = colours.size();
}

std::uint16_t PaletteLookup::Find(Pixel colour) const {
    const std::size_t mask = keys_.size() - 1;
    for (std::size_t slot = Hash(colour) & mask;; slot = (slot + 1) & mask) {
        // The value marks an empty slot, since key 0 can be a real colour. At least half the slots
        // stay empty, so the probe ends.
        if (values_[slot] == kMissing) return kMissing;
        if (keys_[slot] == colour) return values_[slot];
    }
}

void PaletteLookup::Insert(Pixel colour, std::uint16_t index) {
    // With 256 colours counted, one more needs 514 slots, so capacity doubles from 512 until it
    // reaches 1028 or more: 2048.
    const std::size_t needed = (count_ + 1) * 2;
    if (keys_.size() < needed) {
        // Grow and re-insert the palette's colours.
        std::size_t capacity = kInitialSlots;
        while (capacity < needed * 2) capacity *= 2;
        keys_.assign(capacity, 0);
        values_.assign(capacity, kMissing);
        const auto& colours = palette_->colours;
        const std::size_t known = count_;
        count_ = 0;
        for (std::size_t i = 0; i < known && i < colours.size(); ++i)
            if (Find(colours[i]) == kMissing) Insert(colours[i], static_cast<std::uint16_t>(i));
    }
    const std::size_t mask = keys_.size() - 1;
    std::size_t slot = Hash(colour) & mask;
    while (values_[slot] != kMissing) slot = (slot + 1) & mask;
    keys_[slot] = colour;
    values_[slot] = index;
    ++count_;
}

}  // namespace imaging
