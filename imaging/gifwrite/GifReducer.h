// Chooses what a frame draws when the pixels it must change hold more colours
// than one table: exact colours where they fix the most, nearest colours only
// where they beat what is shown, the rest left for the frames after.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "imaging/base/ColourIndex.h"
#include "imaging/base/Pixel.h"
#include "imaging/gifwrite/GifQuantizer.h"
#include "imaging/gifwrite/NearestColour.h"

namespace imaging {

// One frame's rectangle to reduce, width * height pixels row by row: want is
// what must be seen, shown what is seen before the frame (0: transparent),
// fresh non-zero where the source changed the pixel since the frame before
// (null: everywhere).
struct ReductionJob {
    const Pixel* want = nullptr;
    const Pixel* shown = nullptr;
    const std::uint8_t* fresh = nullptr;
    int width = 0;
    int height = 0;

    std::size_t Count() const { return static_cast<std::size_t>(width) * static_cast<std::size_t>(height); }
};

class GifReducer {
public:
    // The most opaque colours one frame's table is given: one entry stays for
    // transparency, which leaves a pixel as it is shown.
    static constexpr int kMaxDrawn = 255;

    // Fills colours (at most kMaxDrawn opaque entries, then the transparent
    // one when some pixel is left as shown) and one index per pixel of the
    // job. A pixel wanted transparent is never drawn; a pixel shown exactly
    // is never touched.
    //
    // The colours of the pixels the source changed (and of those shown
    // transparent, which nothing else can fix) are drawn exactly when they
    // fit, and the table's other entries go to the colours of the most
    // pixels earlier reductions left wrong. When they do not fit, the best
    // (by squared error) of four tables is taken: the colours that fix the
    // most error, exactly; a palette libimagequant chooses for those pixels,
    // freely or around their most frequent colours held exactly; or one it
    // chooses for the whole picture, as if it were drawn alone (so a frame
    // that redraws most of the screen never comes out worse than its
    // picture reduced alone); libimagequant's entries moved onto colours the
    // frame must draw; each mapped to the nearest entry or dithered
    // (a pixel whose colour the palette holds drawn in it), whichever comes
    // out closer. Either way a pixel is drawn in a colour that is not its
    // own only where that is closer than what it shows (four times as
    // close, for a pixel an earlier frame already drew so). Of the tables
    // tried, the one of the least error wins; but where the frame redraws
    // much of its rectangle, the one that draws the most pixels exactly
    // among those that come out no further off than ExactnessBound allows
    // (the picture reduced alone: by the whole picture's palette, every
    // pixel redrawn; WholeFrameBound where every pixel is drawn), with
    // entries that save little error then traded for colours of many
    // pixels it draws off while it stays so; kept only where the pixels it
    // makes exact beyond the table of the least error cost little error
    // each, else that table.
    // Returns the squared error of what it drew (ColourDistance summed over
    // the pixels). Throws ImagingError when the library fails.
    std::uint64_t Reduce(const ReductionJob& job, ColourIndex& colours, std::uint8_t* indices);

    // What a frame chosen for its exact pixels may come to (squared error,
    // as Reduce returns): the larger of least (the least error of the
    // tables tried) and alone (its picture reduced alone).
    static std::uint64_t ExactnessBound(std::uint64_t least, std::uint64_t alone);

    // The same for a frame that redraws its whole rectangle, whose tables
    // are all chosen for its whole picture: least and an eighth.
    static std::uint64_t WholeFrameBound(std::uint64_t least);

    // The errors the last Reduce weighed; all 0 when it took the table of
    // the least error without a bound.
    struct Limits {
        std::uint64_t least = 0;
        std::uint64_t alone = 0;  // the picture reduced alone
        std::uint64_t bound = 0;  // ExactnessBound(least, alone), or WholeFrameBound(least)
    };
    const Limits& LastLimits() const { return limits_; }

    // Looked at between the steps of a reduction and every so many pixels
    // within them, on the thread that called Reduce only (a trial on a
    // helper thread sees what it said); returning false stops the
    // reduction, which throws ImagingError(Cancelled). Empty: never stopped.
    void SetKeepGoing(std::function<bool()> keepGoing) { keepGoing_ = std::move(keepGoing); }

private:
    // Throws Cancelled once keepGoing_ said stop (asking it on the caller's thread).
    void Look() const;

    struct ColourStat {
        Pixel colour = 0;
        std::uint64_t freshFix = 0;  // error the colour's fresh pixels show now
        std::uint64_t restFix = 0;   // the same for its other pixels
        std::uint64_t pixels = 0;    // its pixels to draw
        bool fresh = false;
    };
    // Per pixel: the slot of its colour, or kNotDrawn.
    static constexpr std::uint32_t kNotDrawn = 0xFFFFFFFFu;

    // A table's nearest entry for each colour to draw (by slot).
    struct Nearest {
        NearestColour finder;
        std::vector<NearestColour::Match> of;
    };
    // One palette tried: its table, the pixels mapped to their nearest
    // entries and dithered, and the closer of the two.
    struct PaletteTrial {
        GifQuantizer quantizer;
        Nearest nearest;
        std::vector<Rgba> palette;
        // For SnapToPicture: the entry nearest each colour to draw (by
        // slot), and the slots by entry, the most pixels first within each.
        std::vector<std::uint32_t> cellOf;
        std::vector<std::uint32_t> byCell;
        std::vector<Rgba> unmoved;  // the palette before the moves
        Nearest unmovedNearest;
        std::vector<std::uint8_t> mapped;
        std::vector<std::uint8_t> dithered;
        std::uint64_t error = 0;
        std::size_t exact = 0;  // pixels to draw that come out in their own colour
        const std::uint8_t* indices = nullptr;
    };
    // The pixels to draw that indices (into table; past it: left as shown)
    // draw in their own colour.
    std::size_t CountExact(const ReductionJob& job, const std::vector<Rgba>& table,
                           const std::uint8_t* indices) const;
    // The error of the job's whole picture drawn in the nearest entries of
    // trial's palette, every pixel redrawn: the picture reduced alone.
    std::uint64_t AloneError(const ReductionJob& job, const PaletteTrial& trial);
    // Whether a frame that draws this many of its pixels, of count, is
    // chosen for its exact pixels (see Reduce).
    static bool ChosenForExactness(std::size_t drawn, std::size_t count);
    // Whether a table of this error and exact pixels is worth its error
    // against the table of the least error (see Reduce).
    static bool WorthItsError(std::uint64_t leastError, std::size_t leastExact, std::uint64_t error,
                              std::size_t exact);
    // Trades entries of table that save little error for colours of many
    // pixels not drawn exactly, while the error stays within bound; true
    // when that made more pixels exact (table, indices, error and exact
    // then describe the new table).
    bool TradeForExactness(const ReductionJob& job, std::uint64_t bound, std::vector<Rgba>& table,
                           std::uint8_t* indices, std::uint64_t& error, std::size_t& exact);

    // Indices for the table (opaque entries only) by the per-pixel rule into
    // out, the index past the table for pixels left as shown; returns the
    // error. A pixel an earlier frame drew in a colour not its own takes
    // another only when that is closerAgain times as close (in squared
    // distance).
    std::uint64_t Assign(const ReductionJob& job, const std::vector<Rgba>& table, std::uint32_t closerAgain,
                         Nearest& nearest, std::uint8_t* out) const;
    // Moves each entry of trial's palette onto one of the colours to draw
    // that lie nearest to it; false when none moved.
    bool SnapToPicture(PaletteTrial& trial) const;
    // Fills trial with a palette libimagequant chooses for the opaque pixels
    // of pixels (0 left out; the job's size), fixed among its entries, mapped
    // to the nearest entry or dithered. Reads only what Reduce has settled,
    // so two trials can run side by side.
    void TryPalette(PaletteTrial& trial, const ReductionJob& job, const Pixel* pixels,
                    std::uint32_t closerAgain, const std::vector<Rgba>& fixed) const;
    // The steps of Reduce. The colours of the pixels to draw, each with the
    // error its pixels show now, into slotOf_, stats_, slot_ and fresh_.
    void CountColours(const ReductionJob& job);
    // Orders the colours into order_ (see Reduce); returns how many of them
    // the source changed, which come first.
    std::size_t OrderColours();
    // The first colours of order_, as many as a table holds.
    std::vector<Rgba> ExactTable() const;
    // The pixels of the colours the source changed into freshPixels_ (0
    // elsewhere); true when other pixels are to be drawn too.
    bool CollectFreshPixels(const ReductionJob& job);
    // The colours to draw by pixels into heaviest_, and the fresh ones of
    // the most pixels into fixed_.
    void ChooseFixedColours();
    // Tries the palettes of trials_ (see Reduce); others: as CollectFreshPixels.
    void TryPalettes(const ReductionJob& job, bool others);

    std::function<bool()> keepGoing_;
    std::thread::id caller_;                    // the thread of the Reduce in hand
    mutable std::atomic<bool> stopped_{false};  // keepGoing_ said stop during it

    std::unordered_map<Pixel, std::uint32_t> slotOf_;
    std::vector<ColourStat> stats_;
    std::vector<std::uint32_t> slot_;
    std::vector<std::uint8_t> fresh_;  // per pixel: the source changed it, or it shows transparent
    std::vector<std::uint32_t> order_;
    Nearest nearest_;  // for the table of exact colours
    std::vector<Pixel> freshPixels_;
    // For the changed pixels' colours, for the whole picture, and for the
    // changed pixels with their most frequent colours fixed.
    PaletteTrial trials_[3];
    std::vector<Rgba> fixed_;              // the colours trials_[2] holds exactly
    std::vector<std::uint32_t> heaviest_;  // the slots of all colours to draw, the most pixels first
    // AloneError's nearest distances by colour, a small cache.
    std::vector<std::pair<Pixel, std::uint32_t>> aloneCache_;
    Limits limits_;
    // The table of the least error of a frame chosen for its exact pixels,
    // and its indices, to fall back on.
    std::vector<Rgba> leastTable_;
    std::vector<std::uint8_t> leastIndices_;
};

}  // namespace imaging
