// The GIF variant of LZW: turns one frame's palette indices into the image data
// blocks of the file (minimum code size, sub-blocks of up to 255 bytes, terminator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "imaging/base/ColourIndex.h"
#include "imaging/base/Pixel.h"

namespace imaging {

// What a loose encoding may draw in place of a pixel's index. A pixel shown
// exactly (its index shows want) may take another index that shows the
// same; any other pixel any index whose colour is within its allowance of
// want: at most 1 + 1 / fraction times as far as its own index's, or
// atLeast, never a transparent pixel for an opaque one.
struct LooseIndices {
    const Pixel* want = nullptr;                  // per pixel: the colour it should show (0: transparent)
    const Pixel* shown = nullptr;                 // per pixel: what the canvas shows before the frame
    const Pixel* colourOf = nullptr;              // per index (256): its colour
    const ColourIndex* colours = nullptr;         // the opaque colours of the indices...
    const std::uint8_t* indexOfColour = nullptr;  // ...and the index of each of them
    int transparent = -1;                         // the index that leaves shown as it is; -1: none
    std::uint32_t fraction = 2;                   // allowed: own distance * (1 + 1 / fraction)...
    std::uint32_t atLeast = 0;                    // ...or this squared distance, whichever is more
    std::uint64_t budget = 0;                     // the most error all pixels together may gain
};

class GifLzwEncoder {
public:
    GifLzwEncoder();

    // Called at the start of each encoding and each time the code table
    // fills (every few thousand codes, so a large frame is looked at many
    // times on its way); returning false stops the encoding, which throws
    // ImagingError(Cancelled). Empty: never stopped.
    void SetKeepGoing(std::function<bool()> keepGoing) { keepGoing_ = std::move(keepGoing); }

    // Appends the image data for count indices (each below 1 << minCodeSize,
    // minCodeSize in 2..8) to out.
    void Encode(const std::uint8_t* indices, std::size_t count, int minCodeSize,
                std::vector<std::uint8_t>& out);

    // The same where each pixel may take either of two indices (the same
    // twice when it has no choice): pixels that already show on the canvas
    // can be transparent or their own colour, and taking whichever continues
    // the string in hand makes longer strings. The decoder needs nothing
    // special: it reads the indices that were chosen.
    void EncodeChoosing(const std::uint8_t* indices, const std::uint8_t* orIndices, std::size_t count,
                        int minCodeSize, std::vector<std::uint8_t>& out);

    // The same where a pixel may take another index (see LooseIndices) when
    // that continues the string in hand: one that shows the same first, else
    // the closest allowed, as long as the error gained in all stays within
    // the budget. indices is rewritten to those chosen. Returns the error
    // gained.
    std::uint64_t EncodeLoose(std::uint8_t* indices, std::size_t count, int minCodeSize,
                              const LooseIndices& loose, std::vector<std::uint8_t>& out);

private:
    // The loose encoding's ways to go on with the string prefix at pixel i
    // instead of ending it with the pixel's own index c; each returns the
    // code of the longer string and sets index to the pixel's new index, or
    // returns kNoCode. With an index that shows exactly what c shows:
    std::uint32_t ContinueSame(const LooseIndices& loose, std::size_t i, std::uint32_t c,
                               std::uint32_t prefix, std::uint8_t& index) const;
    // With the index nearest the pixel's colour among those the table holds
    // after prefix, own being the squared distance of c's colour, within
    // the allowance; distance is set to its squared distance.
    std::uint32_t ContinueClosest(const LooseIndices& loose, std::size_t i, std::uint32_t own,
                                  std::uint32_t prefix, std::uint8_t& index, std::uint32_t& distance) const;
    // Adds code for prefix followed by c to the loose encoding's tree.
    void AddChild(std::uint32_t prefix, std::uint32_t c, std::uint32_t code);

    // Appends the minimum code size, the packed codes in sub-blocks and the terminator.
    void AppendBlocks(std::size_t packedSize, int minCodeSize, std::vector<std::uint8_t>& out) const;

    // Open-addressing table from (prefix code, next index) to code, one
    // 32-bit word per entry: the 20-bit key above the 12-bit code. Twice the
    // 4096 codes keeps probe chains short.
    static constexpr std::uint32_t kSlots = 8192;
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // key 0xFFFFF with code 4095: never stored

    // Empties the table; the look at keepGoing_ is taken here.
    void ResetTable();
    // The entry for key (0xFFFFFFFF when absent) and the slot it is in, or
    // the free slot it would go to.
    static std::uint32_t Find(const std::uint32_t* entries, std::uint32_t key, std::uint32_t& slot);

    std::function<bool()> keepGoing_;
    std::vector<std::uint32_t> entries_;
    std::vector<std::uint16_t> filled_;  // the slots of entries_ written since it was last emptied
    // Runs of one index (transparent areas, flat colour) are most of many
    // frames. runs_[c][k] is the code of c repeated k + 2 times while the
    // table holds it; a prefix that is such a string extended by c needs no
    // look-up then. Entries for c^(k+2) are only ever added in order.
    std::vector<std::vector<std::uint16_t>> runs_;
    std::vector<std::uint8_t> runsUsed_;  // indices whose runs_ entry is not empty
    std::vector<std::uint8_t> packed_;    // the code stream before it is cut into sub-blocks
    // For loose encodings, the table as a tree: each code's first child and
    // next sibling (kNoCode when none) and the index it adds.
    static constexpr std::uint16_t kNoCode = 0xFFFF;
    std::vector<std::uint16_t> firstChild_;
    std::vector<std::uint16_t> nextSibling_;
    std::vector<std::uint8_t> childIndex_;
};

}  // namespace imaging
