#include "imaging/gifwrite/GifFrameClassify.h"

#include <array>
#include <cstring>

namespace imaging {
namespace {

// A value no symbol can have: transparent alpha with colour bits set.
constexpr Pixel kNoSymbol = ~kAlphaMask;

}  // namespace

// Pictures of bytes standing for colours: at most 256 of them, so
// the table always has room. The symbols of a row come out of one pass the
// compiler vectorises, the counts of another; their positions (in the order
// the symbols first appear, as for colours) of a pass over the bytes.
bool ClassifyFrame(const FrameInput<std::uint8_t>& frame, bool unchangedClear, ColourIndex& colours,
                   std::uint8_t* out, SymbolChanges* changes) {
    // In locals: the stores to out may alias the frame's fields.
    const std::uint8_t* picture = frame.picture;
    const std::uint8_t* base = frame.base;
    const Pixel* colourOf = frame.colourOf;
    const int canvasWidth = frame.canvasWidth;
    const FrameRect rect = frame.rect;
    constexpr std::uint32_t kNoByte = 0x100;  // a value no byte has
    colours.Clear();
    SymbolChanges counted;
    std::uint32_t lastAsIs = kNoByte;
    std::uint32_t last = kNoByte;
    const std::size_t width = static_cast<std::size_t>(rect.width);
    std::uint8_t* symbols = out;
    for (int y = 0; y < rect.height; ++y, symbols += width) {
        const std::size_t offset =
            static_cast<std::size_t>(rect.top + y) * static_cast<std::size_t>(canvasWidth) +
            static_cast<std::size_t>(rect.left);
        const std::uint8_t* p = picture + offset;
        const std::uint8_t* b = base + offset;
        if (unchangedClear) {
            for (std::size_t x = 0; x < width; ++x) symbols[x] = p[x] == b[x] ? 0 : p[x];
        } else {
            std::memcpy(symbols, p, width);
        }
        if (changes == nullptr) continue;
        // Changes from one pixel to the next in scan order, the row's first
        // pixel against the last one of the row before.
        counted.asIs += p[0] != lastAsIs ? 1 : 0;
        counted.cleared += symbols[0] != last ? 1 : 0;
        std::size_t asIs = 0;
        std::size_t cleared = 0;
        for (std::size_t x = 1; x < width; ++x) {
            asIs += p[x] != p[x - 1] ? 1 : 0;
            cleared += symbols[x] != symbols[x - 1] ? 1 : 0;
        }
        counted.asIs += asIs;
        counted.cleared += cleared;
        lastAsIs = p[width - 1];
        last = symbols[width - 1];
    }
    std::array<std::int16_t, 256> positionOf;
    positionOf.fill(-1);
    const std::size_t area = rect.Area();
    for (std::size_t i = 0; i < area; ++i) {
        std::int16_t& position = positionOf[out[i]];
        if (position < 0) position = static_cast<std::int16_t>(colours.Add(colourOf[out[i]]));
        out[i] = static_cast<std::uint8_t>(position);
    }
    if (changes) *changes = counted;
    return true;
}

// Pictures of colours (colourOf unused).
bool ClassifyFrame(const FrameInput<Pixel>& frame, bool unchangedClear, ColourIndex& colours,
                   std::uint8_t* out, SymbolChanges* changes) {
    const Pixel* picture = frame.picture;
    const Pixel* base = frame.base;
    const int canvasWidth = frame.canvasWidth;
    const FrameRect rect = frame.rect;
    colours.Clear();
    Pixel last = kNoSymbol;
    Pixel lastAsIs = kNoSymbol;
    int lastIndex = 0;
    SymbolChanges counted;
    for (int y = 0; y < rect.height; ++y) {
        const std::size_t offset =
            static_cast<std::size_t>(rect.top + y) * static_cast<std::size_t>(canvasWidth) +
            static_cast<std::size_t>(rect.left);
        const Pixel* p = picture + offset;
        const Pixel* b = base + offset;
        // A block where picture and base both hold the last pixel's colour
        // keeps the symbol and both counts as they are: large unchanged areas
        // (transparent ones above all) cost a compare. After a block that
        // does not, the next look is a block further, so busy pictures pay
        // at most one compare per pixel.
        constexpr int kBlock = 16;
        int lookFrom = 0;
        for (int x = 0; x < rect.width; ++x) {
            const Pixel same = unchangedClear ? Pixel{0} : lastAsIs;
            if (x >= lookFrom && last == same && x + kBlock <= rect.width) {
                unsigned differs = 0;
                for (int i = 0; i < kBlock; ++i)
                    differs |= static_cast<unsigned>(p[x + i] != lastAsIs) |
                               static_cast<unsigned>(b[x + i] != lastAsIs);
                if (differs == 0) {
                    std::memset(out, lastIndex, kBlock);
                    out += kBlock;
                    x += kBlock - 1;
                    continue;
                }
                lookFrom = x + kBlock;
            }
            Pixel symbol = p[x];
            counted.asIs += symbol != lastAsIs ? 1 : 0;
            lastAsIs = symbol;
            if (unchangedClear && symbol == b[x]) symbol = 0;
            if (symbol != last) {
                ++counted.cleared;
                lastIndex = colours.Add(symbol);
                if (lastIndex < 0) return false;
                last = symbol;
            }
            *out++ = static_cast<std::uint8_t>(lastIndex);
        }
    }
    if (changes) *changes = counted;
    return true;
}

BothClassified ClassifyFrameBothWays(const FrameInput<Pixel>& frame, ColourIndex& cleared, std::uint8_t* clearedOut,
                                     SymbolChanges& changes, ColourIndex& asIs, std::uint8_t* asIsOut) {
    const Pixel* picture = frame.picture;
    const Pixel* base = frame.base;
    const int canvasWidth = frame.canvasWidth;
    const FrameRect rect = frame.rect;
    cleared.Clear();
    asIs.Clear();
    BothClassified fits{true, true};
    // The last symbol of each way and its position; the last pixel's colour
    // is the drawn-as-is way's last symbol.
    Pixel last = kNoSymbol;
    Pixel lastAsIs = kNoSymbol;
    int lastIndex = 0;
    int lastAsIsIndex = 0;
    SymbolChanges counted;
    std::uint8_t* out = clearedOut;
    std::uint8_t* outAsIs = asIsOut;
    for (int y = 0; y < rect.height; ++y) {
        const std::size_t offset =
            static_cast<std::size_t>(rect.top + y) * static_cast<std::size_t>(canvasWidth) +
            static_cast<std::size_t>(rect.left);
        const Pixel* p = picture + offset;
        const Pixel* b = base + offset;
        // As in ClassifyFrame: a block where picture and base both hold the
        // last pixel's colour keeps both ways' symbols and counts, when the
        // cleared way's last symbol is transparent.
        constexpr int kBlock = 16;
        int lookFrom = 0;
        for (int x = 0; x < rect.width; ++x) {
            if (x >= lookFrom && last == 0 && x + kBlock <= rect.width) {
                unsigned differs = 0;
                for (int i = 0; i < kBlock; ++i)
                    differs |= static_cast<unsigned>(p[x + i] != lastAsIs) |
                               static_cast<unsigned>(b[x + i] != lastAsIs);
                if (differs == 0) {
                    if (fits.clearedFits) std::memset(out, lastIndex, kBlock);
                    if (fits.asIsFits) std::memset(outAsIs, lastAsIsIndex, kBlock);
                    out += kBlock;
                    outAsIs += kBlock;
                    x += kBlock - 1;
                    continue;
                }
                lookFrom = x + kBlock;
            }
            const Pixel colour = p[x];
            if (colour != lastAsIs) {
                ++counted.asIs;
                if (fits.asIsFits) {
                    lastAsIsIndex = asIs.Add(colour);
                    fits.asIsFits = lastAsIsIndex >= 0;
                }
                lastAsIs = colour;
            }
            *outAsIs++ = static_cast<std::uint8_t>(lastAsIsIndex);
            const Pixel symbol = colour == b[x] ? Pixel{0} : colour;
            if (symbol != last) {
                ++counted.cleared;
                if (fits.clearedFits) {
                    lastIndex = cleared.Add(symbol);
                    fits.clearedFits = lastIndex >= 0;
                }
                last = symbol;
            }
            *out++ = static_cast<std::uint8_t>(lastIndex);
            if (!fits.clearedFits && !fits.asIsFits) return fits;
        }
    }
    changes = counted;
    return fits;
}

}  // namespace imaging
