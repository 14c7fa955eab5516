#include "imaging/gifwrite/GifReducer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "imaging/base/Error.h"
#include "imaging/base/HelperThreads.h"

namespace imaging {
namespace {

// A pixel an earlier frame already drew in a colour not its own is drawn
// again in another only when that is at least four times as close (a
// sixteenth of the squared distance): a better colour that is still not its
// own is seldom worth its bytes, and the pixel's own colour comes when a
// table has room for it. Against twice as close: 2.4 % fewer bytes on a
// screen of 3,072 colours, 1 % on gifski files, as many pixels exact.
constexpr std::uint32_t kCloserAgain = 16;

// Pixels of a step between two looks at the caller's check.
constexpr std::size_t kPixelsPerLook = std::size_t{1} << 18;

// How many of the fresh pixels' most frequent colours the fixed-colour
// palette holds exactly. 128 came out about as close on the files where
// fixing wins, and 32 less often closer.
constexpr std::size_t kFixedColours = 64;

// A palette entry moves onto a colour the frame must draw: of the colours
// nearest to it (the kSnapCandidates of the most pixels), the one that leaves
// the least squared error over them all, less kExactWorth for each pixel it
// makes exact; kSnapRounds rounds of moving and finding the nearest again.
// libimagequant's entries are means of its histogram cells, which few pixels
// show. Moved so, the first frame of a gifski file comes out closer (41.4 dB
// instead of 40.4) with twice as many pixels exact (26 % against 12 %), which
// the frames after need not correct: 5 % fewer bytes. Over a gifski zoom,
// where every frame is reduced, 67 % of the pixels come out exact instead of
// 36 %, for 14 % more bytes. Worth 0 made fewer pixels exact; 200 and more
// lost PSNR.
constexpr std::uint32_t kExactWorth = 50;
constexpr std::size_t kSnapCandidates = 16;
constexpr int kSnapRounds = 3;

// The moved palette is kept where it comes out at most an eighth further off
// (half a dB) than the palette as chosen: on a picture of single-pixel
// colours spread evenly, moving makes a third more pixels exact but costs
// 0.8 dB, too close to what a palette chosen for the picture alone gives.
// The gifski box, zoom and pan keep nearly all their gains; the test
// pattern's moved palettes come out a little further off (97 % of its pixels
// exact when moved, 95 % as chosen).
constexpr std::uint64_t kMovedErrorShare = 8;

// A frame that redraws at least this share (in percent) of its rectangle's
// pixels takes, of the tables tried, the one that draws the most pixels
// exactly without coming out further off than the bound below; a smaller
// frame, the one of the least error. Where the source changes most pixels
// every frame, a pixel made exact need not be corrected later, and those
// made exact early stay so: over a gifski zoom 77 % of the pixels come out
// exact instead of 67 %, over a gifski pan 86 % instead of 82 %, for 1 to 2 %
// more bytes. The small frames of a gifski box that undo its source's
// refinement (11 to 17 % of their rectangles redrawn) would take 6 % more
// bytes for a few more pixels exact; at least 20 % keeps them as they were
// and takes in the zoom's frames that redraw a third of the screen (40 %
// left them out: 0.825 of its pixels exact instead of 0.834).
constexpr std::size_t kExactnessDrawnShare = 20;

// The error such a frame may come to: its picture reduced alone (the whole
// picture's palette, every pixel redrawn), or the least error of the tables
// tried where that is more. The reversal promises no frame further off than
// the writer brings its picture alone. That picture comes out 2.3 to 5 dB
// closer than ImageMagick's `-colors 256` of the same frame on the gifski
// files, and a bound of 9/5 times it, capped at three times the least
// error, made 85 % of a gifski zoom's pixels exact instead of 83 % with
// every frame still 0.8 dB above ImageMagick's; but frames then come out up
// to 2.6 dB below the picture written alone, which the promise forbids.
// A frame that redraws its whole rectangle weighs only palettes chosen for
// its whole picture, so the least error of those stands for its picture
// reduced alone, and the frame may go an eighth (half a dB) further, as the
// moved palette may (the picture written alone goes so too): on a picture
// of colours of one pixel each spread evenly, like the decoder suite's
// high-color.gif, 9/5 would make a fifth more of its pixels exact for
// 1.2 dB, too close to what a standard reduction gets. The gifski files'
// first frames then draw many more pixels exactly, which the frames after
// need not correct: the zoom's 0.55 -> 0.70, the box's 0.26 -> 0.61 (for
// 0.3 to 0.4 dB), the box 0.983 -> 0.989 exact over the file at 1.27 x its
// source instead of 1.28.
constexpr std::uint64_t kWholeFrameShare = 8;

// Whatever table a frame chosen for its exact pixels ends with, it keeps it
// only where each pixel it makes exact beyond the table of the least error
// costs at most kExactPixelWorth of squared error (a colour 32 off on one
// channel); otherwise it takes that table. The gifski files' frames pay 3
// to 520 a pixel; the larger whole frames of the benchmark corpus's screen
// of 3,072 colours 3,000 to 8,000 (0.5 dB for 5 % more exact pixels, 0.4 %
// of the screen).
constexpr std::uint64_t kExactPixelWorth = 1024;

// A frame chosen for its exact pixels then trades table entries that save
// little error for colours of many pixels it does not draw exactly, while
// its error stays within the bound: the gifski zoom 0.773 -> 0.818 of its
// pixels exact, the pan 0.857 -> 0.897, for 1 to 4 % more bytes and 5 to
// 10 % more CPU time over the file. Up to kTradeRounds rounds, each
// weighing the entries of the table the last one left, while they make
// more pixels exact: three rounds instead of one made 0.834 of the zoom's
// pixels exact instead of 0.828, 0.908 of the pan's instead of 0.895, and
// the box file 1.27 x its source instead of 1.29 (its first frame more
// exact), for 12 % more CPU time over the zoom and the pan. The heaviest
// kTradeColours colours are weighed, so the work stays bounded on a frame
// of a colour a pixel.
constexpr int kTradeRounds = 3;
constexpr std::size_t kTradeColours = 8192;
constexpr std::size_t kTradeColoursPerLook = 1024;
// Tables assigned to find how many trades fit: all of them first, then
// halving. Five came out as close as twelve on the gifski zoom.
constexpr int kTradeProbes = 5;

// Entries of the cache of nearest distances by colour of AloneError.
constexpr int kAloneCacheBits = 12;
constexpr std::size_t kAloneCache = std::size_t{1} << kAloneCacheBits;

// Opaque colours, each once, in the order given.
std::vector<Rgba> Distinct(const std::vector<Rgba>& colours) {
    ColourIndex seen;
    std::vector<Rgba> out;
    for (const Rgba& c : colours)
        if (seen.Find(MakePixel(c.r, c.g, c.b, 255)) < 0 && seen.Add(MakePixel(c.r, c.g, c.b, 255)) >= 0)
            out.push_back({c.r, c.g, c.b, 255});
    return out;
}

}  // namespace

void GifReducer::Look() const {
    if (std::this_thread::get_id() == caller_ && keepGoing_ && !stopped_.load(std::memory_order_relaxed) &&
        !keepGoing_())
        stopped_.store(true);
    if (stopped_.load(std::memory_order_relaxed)) throw ImagingError(Error(ErrorCode::Cancelled));
}

std::uint64_t GifReducer::Assign(const ReductionJob& job, const std::vector<Rgba>& table,
                                 std::uint32_t closerAgain, Nearest& nearest, std::uint8_t* out) const {
    // The nearest entry of the table for every colour to draw.
    nearest.finder.SetTable(table);
    nearest.of.resize(stats_.size());
    for (std::size_t k = 0; k < stats_.size(); ++k) {
        const Rgba c = Channels(stats_[k].colour);
        nearest.of[k] = nearest.finder.Find(c.r, c.g, c.b);
    }
    // The job's fields in locals: out may alias anything, and the loop would
    // load them again after every store.
    const Pixel* want = job.want;
    const Pixel* shown = job.shown;
    const std::size_t count = job.Count();
    std::uint64_t error = 0;
    const auto clear = static_cast<std::uint8_t>(table.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (i % kPixelsPerLook == 0) Look();
        const std::uint32_t slot = slot_[i];
        if (slot == kNotDrawn) {
            out[i] = clear;
            error += ColourDistance(want[i], shown[i]);
            continue;
        }
        const NearestColour::Match& match = nearest.of[slot];
        const std::uint32_t now = ColourDistance(want[i], shown[i]);
        const std::uint64_t drawn = std::uint64_t{match.distance} * (fresh_[i] != 0 ? 1 : closerAgain);
        if (match.position >= 0 && (match.distance == 0 || drawn < now)) {
            out[i] = static_cast<std::uint8_t>(match.position);
            error += match.distance;
        } else {
            out[i] = clear;
            error += now;
        }
    }
    return error;
}

bool GifReducer::SnapToPicture(PaletteTrial& trial) const {
    std::vector<Rgba>& palette = trial.palette;
    if (palette.empty()) return false;
    bool moved = false;
    std::vector<std::uint32_t>& cellOf = trial.cellOf;
    std::vector<std::uint32_t>& byCell = trial.byCell;
    cellOf.resize(stats_.size());
    byCell.resize(stats_.size());
    for (int round = 0; round < kSnapRounds; ++round) {
        // The colours by the entry nearest them, heaviest first within each.
        trial.nearest.finder.SetTable(palette);
        std::array<std::uint32_t, 257> cellStart{};
        for (std::size_t k = 0; k < stats_.size(); ++k) {
            const Rgba c = Channels(stats_[k].colour);
            cellOf[k] = static_cast<std::uint32_t>(trial.nearest.finder.Find(c.r, c.g, c.b).position);
            ++cellStart[cellOf[k] + 1];
        }
        for (std::size_t j = 1; j < cellStart.size(); ++j) cellStart[j] += cellStart[j - 1];
        for (const std::uint32_t k : heaviest_) byCell[cellStart[cellOf[k]]++] = k;
        for (std::size_t start = 0; start < byCell.size();) {
            const std::uint32_t cell = cellOf[byCell[start]];
            std::size_t end = start;
            while (end < byCell.size() && cellOf[byCell[end]] == cell) ++end;
            std::int64_t bestCost = std::numeric_limits<std::int64_t>::max();
            Pixel best = 0;
            for (std::size_t k = start; k < std::min(end, start + kSnapCandidates); ++k) {
                const ColourStat& candidate = stats_[byCell[k]];
                auto cost = -static_cast<std::int64_t>(kExactWorth * candidate.pixels);
                for (std::size_t m = start; m < end && cost < bestCost; ++m) {
                    const ColourStat& other = stats_[byCell[m]];
                    cost += static_cast<std::int64_t>(ColourDistance(other.colour, candidate.colour) *
                                                      other.pixels);
                }
                if (cost < bestCost) {
                    bestCost = cost;
                    best = candidate.colour;
                }
            }
            const Rgba c = Channels(best);
            moved = moved || MakePixel(palette[cell].r, palette[cell].g, palette[cell].b, 255) != best;
            palette[cell] = {c.r, c.g, c.b, 255};
            start = end;
        }
    }
    palette = Distinct(palette);
    return moved;
}

void GifReducer::TryPalette(PaletteTrial& trial, const ReductionJob& job, const Pixel* pixels,
                            std::uint32_t closerAgain, const std::vector<Rgba>& fixed) const {
    const std::size_t count = job.Count();
    Look();
    trial.quantizer.SetLook([this] { Look(); });
    trial.palette = Distinct(trial.quantizer.ChoosePalette(pixels, count, kMaxDrawn, fixed));
    Look();
    // The entries moved onto the picture's colours, unless that comes out
    // further off than the palette as chosen by more than a share.
    trial.unmoved = trial.palette;
    const bool moved = SnapToPicture(trial);
    trial.mapped.resize(count);
    trial.dithered.resize(count);
    std::uint64_t nearestError = Assign(job, trial.palette, closerAgain, trial.nearest, trial.mapped.data());
    if (moved) {
        const std::uint64_t unmovedError =
            Assign(job, trial.unmoved, closerAgain, trial.unmovedNearest, trial.dithered.data());
        if (nearestError * kMovedErrorShare > unmovedError * (kMovedErrorShare + 1)) {
            std::swap(trial.palette, trial.unmoved);
            std::swap(trial.mapped, trial.dithered);
            std::swap(trial.nearest, trial.unmovedNearest);
            nearestError = unmovedError;
        }
    }
    const std::vector<Rgba>& palette = trial.palette;
    const int clear = static_cast<int>(palette.size());
    // Dithered where that is closer still: the palette's pixels diffused,
    // each kept as shown where that is closer; the others as mapped, and so
    // is a colour the palette holds (diffused error would only spoil pixels
    // that can be exact). A mapped pixel is drawn only where that is closer
    // than what it shows, so the test below leaves it as it is.
    std::vector<std::uint8_t>& dithered = trial.dithered;
    trial.quantizer.Dither(pixels, job.width, job.height, palette, clear, dithered.data());
    const Pixel* want = job.want;
    const Pixel* shown = job.shown;
    Look();
    std::uint64_t ditherError = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % kPixelsPerLook == 0) Look();
        if (pixels[i] == 0 || (slot_[i] != kNotDrawn && trial.nearest.of[slot_[i]].distance == 0))
            dithered[i] = trial.mapped[i];
        const std::uint32_t now = ColourDistance(want[i], shown[i]);
        if (dithered[i] == clear) {
            ditherError += now;
            continue;
        }
        const Rgba c = palette[dithered[i]];
        const std::uint32_t drawn = ColourDistance(want[i], MakePixel(c.r, c.g, c.b, 255));
        if (now <= drawn) {
            dithered[i] = static_cast<std::uint8_t>(clear);
            ditherError += now;
        } else {
            ditherError += drawn;
        }
    }
    const bool dither = ditherError < nearestError;
    trial.error = std::min(nearestError, ditherError);
    trial.indices = dither ? dithered.data() : trial.mapped.data();
    trial.exact = CountExact(job, palette, trial.indices);
}

std::size_t GifReducer::CountExact(const ReductionJob& job, const std::vector<Rgba>& table,
                                   const std::uint8_t* indices) const {
    const Pixel* want = job.want;
    const std::size_t count = job.Count();
    std::size_t exact = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % kPixelsPerLook == 0) Look();
        if (slot_[i] == kNotDrawn || indices[i] >= table.size()) continue;
        const Rgba c = table[indices[i]];
        exact += MakePixel(c.r, c.g, c.b, 255) == want[i] ? 1 : 0;
    }
    return exact;
}

std::uint64_t GifReducer::AloneError(const ReductionJob& job, const PaletteTrial& trial) {
    // The nearest entries of the colours to draw are known from the trial;
    // those of pixels shown exactly are found, remembered in a small cache
    // by colour.
    const Nearest& nearest = trial.nearest;
    const Pixel* want = job.want;
    const std::size_t count = job.Count();
    std::vector<std::pair<Pixel, std::uint32_t>>& known = aloneCache_;
    known.assign(kAloneCache, {0, 0});  // 0: empty (transparent is not looked up)
    std::uint64_t error = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % kPixelsPerLook == 0) Look();
        const Pixel p = want[i];
        if (p == 0) continue;
        if (slot_[i] != kNotDrawn) {
            error += nearest.of[slot_[i]].distance;
            continue;
        }
        std::pair<Pixel, std::uint32_t>& cached = known[(p * 2654435761u) >> (32 - kAloneCacheBits)];
        if (cached.first != p) {
            const Rgba c = Channels(p);
            cached = {p, nearest.finder.Find(c.r, c.g, c.b).distance};
        }
        error += cached.second;
    }
    return error;
}

bool GifReducer::ChosenForExactness(std::size_t drawn, std::size_t count) {
    return drawn * 100 >= count * kExactnessDrawnShare;
}

std::uint64_t GifReducer::WholeFrameBound(std::uint64_t least) {
    const std::uint64_t more = least / kWholeFrameShare;
    return least > std::numeric_limits<std::uint64_t>::max() - more
               ? std::numeric_limits<std::uint64_t>::max()
               : least + more;
}

bool GifReducer::WorthItsError(std::uint64_t leastError, std::size_t leastExact, std::uint64_t error,
                               std::size_t exact) {
    if (exact < leastExact) return false;
    if (error <= leastError) return true;
    const std::uint64_t gained = exact - leastExact;
    return error - leastError <= gained * kExactPixelWorth;
}

std::uint64_t GifReducer::ExactnessBound(std::uint64_t least, std::uint64_t alone) {
    return std::max(least, alone);
}

bool GifReducer::TradeForExactness(const ReductionJob& job, std::uint64_t bound, std::vector<Rgba>& table,
                                   std::uint8_t* indices, std::uint64_t& error, std::size_t& exact) {
    if (table.empty() || error >= bound) return false;
    // Of the colours of the most pixels: each one's nearest entry, and the
    // error its pixels would gain were that entry gone (the second nearest
    // then drawing them), summed by entry.
    const std::size_t entries = table.size();
    const std::size_t considered = std::min(heaviest_.size(), kTradeColours);
    std::vector<std::uint64_t> removal(entries, 0);
    std::vector<std::uint64_t> exactOf(entries, 0);  // pixels the entry draws exactly
    std::vector<std::uint32_t> nearestDistance(considered);
    std::vector<Pixel> entryColour(entries);
    for (std::size_t e = 0; e < entries; ++e)
        entryColour[e] = MakePixel(table[e].r, table[e].g, table[e].b, 255);
    for (std::size_t j = 0; j < considered; ++j) {
        if (j % kTradeColoursPerLook == 0) Look();
        const ColourStat& c = stats_[heaviest_[j]];
        std::uint32_t d1 = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t d2 = d1;
        std::size_t e1 = 0;
        for (std::size_t e = 0; e < entries; ++e) {
            const std::uint32_t d = ColourDistance(c.colour, entryColour[e]);
            if (d < d1) {
                d2 = d1;
                d1 = d;
                e1 = e;
            } else if (d < d2) {
                d2 = d;
            }
        }
        nearestDistance[j] = d1;
        if (d2 != std::numeric_limits<std::uint32_t>::max()) removal[e1] += std::uint64_t{d2 - d1} * c.pixels;
        if (d1 == 0) exactOf[e1] += c.pixels;
    }
    std::vector<std::uint32_t> cheapest(entries);
    for (std::size_t e = 0; e < entries; ++e) cheapest[e] = static_cast<std::uint32_t>(e);
    std::sort(cheapest.begin(), cheapest.end(), [&](std::uint32_t a, std::uint32_t b) {
        return removal[a] != removal[b] ? removal[a] < removal[b] : a < b;
    });
    // Trades of an entry for a colour not drawn exactly: the cheapest entries
    // for the colours of the most pixels, each estimated alone (the error its
    // entry's pixels gain, less what the colour's own pixels lose), while
    // their sum stays within bound. An entry is given up only for a colour
    // of more pixels than it draws exactly.
    const auto room = static_cast<std::int64_t>(bound - error);
    std::vector<std::pair<std::uint32_t, Pixel>> trades;
    std::int64_t spent = 0;
    std::size_t next = 0;
    for (std::size_t j = 0; j < considered && next < entries; ++j) {
        if (nearestDistance[j] == 0) continue;
        const ColourStat& c = stats_[heaviest_[j]];
        while (next < entries && exactOf[cheapest[next]] >= c.pixels) ++next;
        if (next == entries) break;
        const std::uint32_t e = cheapest[next];
        const std::int64_t cost = static_cast<std::int64_t>(removal[e]) -
                                  static_cast<std::int64_t>(std::uint64_t{nearestDistance[j]} * c.pixels);
        if (spent + cost > room) break;
        spent += cost;
        trades.emplace_back(e, c.colour);
        ++next;
    }
    // Entries given up side by side may have stood in for each other, so the
    // sum of the estimates falls short: the most of the first trades whose
    // table, assigned, keeps the error within bound (found by halving).
    // The exact table's nearest entries and the first trial's dithered
    // pixels are not needed any more; they serve as scratch.
    std::vector<std::uint8_t>* probe = &trials_[0].dithered;
    std::vector<std::uint8_t>* kept = &trials_[0].mapped;
    probe->resize(job.Count());
    kept->resize(job.Count());
    std::size_t bestTrades = 0;
    std::uint64_t bestError = 0;
    std::size_t low = 1;
    std::size_t high = trades.size();
    std::vector<Rgba> traded;
    for (int probes = 0; low <= high && probes < kTradeProbes; ++probes) {
        const std::size_t count = probes == 0 ? high : low + (high - low) / 2;
        traded = table;
        for (std::size_t t = 0; t < count; ++t) traded[trades[t].first] = Channels(trades[t].second);
        const std::uint64_t tradedError = Assign(job, traded, kCloserAgain, nearest_, probe->data());
        if (tradedError <= bound) {
            bestTrades = count;
            bestError = tradedError;
            std::swap(probe, kept);
            low = count + 1;
        } else {
            high = count - 1;
        }
    }
    if (bestTrades == 0) return false;
    traded = table;
    for (std::size_t t = 0; t < bestTrades; ++t) traded[trades[t].first] = Channels(trades[t].second);
    const std::size_t tradedExact = CountExact(job, traded, kept->data());
    if (tradedExact <= exact) return false;
    table = std::move(traded);
    std::copy_n(kept->data(), job.Count(), indices);
    error = bestError;
    exact = tradedExact;
    return true;
}

void GifReducer::CountColours(const ReductionJob& job) {
    const Pixel* want = job.want;
    const Pixel* shown = job.shown;
    const std::uint8_t* fresh = job.fresh;
    const std::size_t count = job.Count();
    auto isFresh = [&](std::size_t i) { return fresh == nullptr || fresh[i] != 0 || shown[i] == 0; };
    slotOf_.clear();
    stats_.clear();
    slot_.assign(count, kNotDrawn);
    fresh_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (i % kPixelsPerLook == 0) Look();
        const Pixel p = want[i];
        fresh_[i] = isFresh(i) ? 1 : 0;
        if (p == 0 || p == shown[i]) continue;
        const auto [at, added] = slotOf_.try_emplace(p, static_cast<std::uint32_t>(stats_.size()));
        if (added) stats_.push_back({p});
        ColourStat& s = stats_[at->second];
        ++s.pixels;
        const std::uint32_t now = ColourDistance(p, shown[i]);
        if (fresh_[i] != 0) {
            s.freshFix += now;
            s.fresh = true;
        } else {
            s.restFix += now;
        }
        slot_[i] = at->second;
    }
}

std::size_t GifReducer::OrderColours() {
    // Colours the source changed first, those that fix the most error
    // first among them; then those that make the most pixels exact (of as
    // many, those that fix the most error). Corrections by pixels converge
    // in fewer frames, and their pixels lie closer together, which LZW
    // takes in fewer bytes, than corrections by error: 4 % fewer bytes on
    // a gifski file, 11 % on a screen of 3,072 colours built in tiles, and
    // more of their pixels exact.
    order_.resize(stats_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::uint32_t>(i);
    std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
        const ColourStat& x = stats_[a];
        const ColourStat& y = stats_[b];
        if (x.fresh != y.fresh) return x.fresh;
        if (!x.fresh && x.pixels != y.pixels) return x.pixels > y.pixels;
        const std::uint64_t fx = x.freshFix + x.restFix;
        const std::uint64_t fy = y.freshFix + y.restFix;
        return fx != fy ? fx > fy : x.colour < y.colour;
    });
    std::size_t freshColours = 0;
    while (freshColours < order_.size() && stats_[order_[freshColours]].fresh) ++freshColours;
    return freshColours;
}

std::vector<Rgba> GifReducer::ExactTable() const {
    std::vector<Rgba> table;
    for (std::size_t i = 0; i < order_.size() && table.size() < kMaxDrawn; ++i) {
        const Rgba c = Channels(stats_[order_[i]].colour);
        table.push_back({c.r, c.g, c.b, 255});
    }
    return table;
}

bool GifReducer::CollectFreshPixels(const ReductionJob& job) {
    const Pixel* want = job.want;
    const std::size_t count = job.Count();
    freshPixels_.resize(count);
    bool others = false;  // pixels not fresh: shown exactly, or wrong since an earlier frame
    for (std::size_t i = 0; i < count; ++i) {
        const bool fresh = slot_[i] != kNotDrawn && fresh_[i] != 0;
        freshPixels_[i] = fresh ? want[i] : 0;
        others = others || (!fresh && want[i] != 0);
    }
    return others;
}

void GifReducer::ChooseFixedColours() {
    // All colours to draw, the most pixels first: the fixed colours are the
    // first fresh ones, and each palette's entries move onto them.
    heaviest_.resize(stats_.size());
    for (std::size_t k = 0; k < heaviest_.size(); ++k) heaviest_[k] = static_cast<std::uint32_t>(k);
    std::sort(heaviest_.begin(), heaviest_.end(), [&](std::uint32_t a, std::uint32_t b) {
        return stats_[a].pixels != stats_[b].pixels ? stats_[a].pixels > stats_[b].pixels
                                                    : stats_[a].colour < stats_[b].colour;
    });
    fixed_.clear();
    for (std::size_t k = 0; k < heaviest_.size() && fixed_.size() < kFixedColours; ++k)
        if (stats_[heaviest_[k]].fresh) fixed_.push_back(Channels(stats_[heaviest_[k]].colour));
}

void GifReducer::TryPalettes(const ReductionJob& job, bool others) {
    // A palette made for the fresh pixels may come out closer than their
    // exact colours. So may a palette for them that holds their most
    // frequent colours exactly, libimagequant choosing the rest: where a picture has
    // colours of many pixels each (flat areas, a refinement over a
    // coarser picture), it comes out closer and most pixels exact at
    // once, which the frames after need not correct (a gifski pan's
    // first frame: 50.4 dB instead of 46.8, 84 % of its pixels exact
    // instead of 22 %). So may a palette made for the whole picture, as
    // if it were drawn alone, every pixel drawn where that comes closer
    // than what it shows: a frame that redraws most of the screen then
    // never comes out worse than the picture reduced alone. The fixed
    // colours' palette is tried beside the other two where a helper
    // thread is free.
    RunSideBySide(
        [&] {
            TryPalette(trials_[0], job, freshPixels_.data(), kCloserAgain, {});
            if (others) TryPalette(trials_[1], job, job.want, 1, {});
        },
        [&] { TryPalette(trials_[2], job, freshPixels_.data(), kCloserAgain, fixed_); });
}

std::uint64_t GifReducer::Reduce(const ReductionJob& job, ColourIndex& colours, std::uint8_t* indices) {
    const std::size_t count = job.Count();
    caller_ = std::this_thread::get_id();
    stopped_.store(false);
    limits_ = {};
    CountColours(job);
    const std::size_t freshColours = OrderColours();
    std::vector<Rgba> table = ExactTable();
    std::uint64_t error = Assign(job, table, kCloserAgain, nearest_, indices);

    if (freshColours > kMaxDrawn) {
        // The fresh pixels alone need more colours than a table: a palette
        // made for them may come out closer.
        Look();
        const bool others = CollectFreshPixels(job);
        ChooseFixedColours();
        TryPalettes(job, others);
        // By error; or, where the frame redraws much of its rectangle, by
        // exact pixels among the tables within the bound (by the picture
        // reduced alone, the whole picture's palette, tried only where some
        // pixels need not be drawn: otherwise the tables tried are all for
        // the whole picture, and the closest stands for it).
        const std::size_t drawn = static_cast<std::size_t>(
            std::count_if(slot_.begin(), slot_.end(), [](std::uint32_t s) { return s != kNotDrawn; }));
        const bool byExactness = ChosenForExactness(drawn, count);
        std::uint64_t bound = 0;
        std::size_t exact = 0;
        std::size_t leastExact = 0;
        if (byExactness) {
            // The table of the least error, kept to fall back on.
            int leastAt = -1;
            std::uint64_t least = error;
            for (std::size_t k = 0; k < std::size(trials_); ++k)
                if ((k != 1 || others) && trials_[k].error < least) {
                    least = trials_[k].error;
                    leastAt = static_cast<int>(k);
                }
            const PaletteTrial* leastTrial =
                leastAt < 0 ? nullptr : &trials_[static_cast<std::size_t>(leastAt)];
            leastTable_ = leastTrial ? leastTrial->palette : table;
            leastIndices_.assign(leastTrial ? leastTrial->indices : indices,
                                 (leastTrial ? leastTrial->indices : indices) + count);
            exact = CountExact(job, table, indices);
            leastExact = leastTrial ? leastTrial->exact : exact;
            const std::uint64_t alone = others ? AloneError(job, trials_[1]) : least;
            bound = others ? ExactnessBound(least, alone) : WholeFrameBound(least);
            limits_ = {least, alone, bound};
            if (error > bound) exact = 0;
        }
        int chosen = -1;
        for (std::size_t k = 0; k < std::size(trials_); ++k) {
            if (k == 1 && !others) continue;
            const PaletteTrial& trial = trials_[k];
            const bool better =
                byExactness ? trial.error <= bound &&
                                  (trial.exact > exact || (trial.exact == exact && trial.error < error))
                            : trial.error < error;
            if (!better) continue;
            error = trial.error;
            exact = trial.exact;
            chosen = static_cast<int>(k);
        }
        if (chosen >= 0) {
            table = trials_[static_cast<std::size_t>(chosen)].palette;
            std::copy_n(trials_[static_cast<std::size_t>(chosen)].indices, count, indices);
        }
        if (byExactness) {
            // Trades make more pixels exact at a cost; a table not worth
            // its error already is given up without them.
            for (int round = 0;
                 round < kTradeRounds && WorthItsError(limits_.least, leastExact, error, exact); ++round)
                if (!TradeForExactness(job, bound, table, indices, error, exact)) break;
            if (!WorthItsError(limits_.least, leastExact, error, exact)) {
                table = leastTable_;
                std::copy_n(leastIndices_.data(), count, indices);
                error = limits_.least;
            }
        }
    }

    colours.Clear();
    for (const Rgba& c : table) colours.Add(MakePixel(c.r, c.g, c.b, 255));
    const auto clear = static_cast<std::uint8_t>(table.size());
    if (std::find(indices, indices + count, clear) != indices + count) colours.Add(0);
    return error;
}

}  // namespace imaging
