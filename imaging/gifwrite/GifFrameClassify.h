// Gives every pixel of a frame's rectangle a symbol (its colour, or
// transparent) and the symbol's position in the frame's colour table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imaging/base/ColourIndex.h"
#include "imaging/base/Pixel.h"
#include "imaging/gifwrite/GifFrameEncoder.h"

namespace imaging {

// How often the symbol changes from one pixel to the next in scan order, for
// the two ways of drawing unchanged pixels. Fewer changes mean longer runs,
// and on real animations that predicts the smaller LZW output well.
struct SymbolChanges {
    std::size_t cleared = 0;  // unchanged pixels transparent
    std::size_t asIs = 0;     // unchanged pixels in their own colour
};

// Gives every pixel of the frame's rectangle a symbol and a table position
// (colours, out: one per pixel, row by row). The symbol is the pixel's
// colour, or 0 for a transparent pixel and, when unchangedClear is set, for
// a pixel that already shows on the canvas. changes, when given, receives
// the counts of symbol changes. False as soon as a 257th symbol appears.
bool ClassifyFrame(const FrameInput<std::uint8_t>& frame, bool unchangedClear, ColourIndex& colours,
                   std::uint8_t* out, SymbolChanges* changes = nullptr);
bool ClassifyFrame(const FrameInput<Pixel>& frame, bool unchangedClear, ColourIndex& colours,
                   std::uint8_t* out, SymbolChanges* changes = nullptr);

// Both classifications of a picture of colours in one pass over its pixels:
// what ClassifyFrame gives with unchangedClear set (into cleared,
// clearedOut, changes) and without it (into asIs, asIsOut), the same
// tables and positions. Each is abandoned once it meets a 257th symbol, the
// pass once both are.
struct BothClassified {
    bool clearedFits = false;
    bool asIsFits = false;
};
BothClassified ClassifyFrameBothWays(const FrameInput<Pixel>& frame, ColourIndex& cleared, std::uint8_t* clearedOut,
                                     SymbolChanges& changes, ColourIndex& asIs, std::uint8_t* asIsOut);

}  // namespace imaging
