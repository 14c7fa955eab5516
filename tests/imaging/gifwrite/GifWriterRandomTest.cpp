// Seeded random and hand-made picture sequences written as GIFs and read back
// with both our decoder and the independent reader: every frame the format can
// hold exactly must come back exactly, with its delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "imaging/base/FramePicture.h"
#include "imaging/base/FrameRect.h"
#include "imaging/gifwrite/GifWriter.h"
#include "imaging/base/Pixel.h"
#include "support/Pictures.h"
#include "support/TestSupport.h"
#include "support/WriterHarness.h"

using imaging::Bitmap;
using testsupport::Colour;
using testsupport::Frame;
using testsupport::Picture;

namespace {

// One test case, handed from the generator or the hand-made list to both checks. Brace
// initialisation in this file gives only the name and the frames, so the two settings must stay
// last and keep defaults that switch them off.
struct Sequence {
    std::string name;
    std::vector<Frame> frames;
    std::size_t memoryLimit = 0;  // 0: the writer's default
    std::size_t saveAfter = 0;    // > 0: also saved after this many frames, then continued
};

Colour Get(const Bitmap& b, int x, int y) { return testsupport::PixelAt(b, x, y); }
void Put(Bitmap& b, int x, int y, Colour c) { testsupport::SetPixel(b, x, y, c); }

// What the GIF shows for a pixel: transparent (0) or the colour made opaque.
Colour Shown(Colour c) { return (c & 0xFF) == 0 ? 0 : (c | 0xFF); }

Colour Opaque(unsigned i) { return testsupport::DistinctOpaque(i); }

// Always eight digits, so the last two are the alpha byte: 0xFF00 prints as 0x0000ff00. The width
// applies to the next output only, which is why it is set after the "0x" has been written.
std::string Hex(Colour c) {
    std::ostringstream s;
    s << "0x" << std::hex;
    s.width(8);
    s.fill('0');
    s << c;
    return s.str();
}

// Symbols (shown colours, 0 for transparent) of the pixels accepted by keep.
std::size_t CountSymbols(const Bitmap& b, const std::function<bool(int, int)>& keep) {
    // Storing the shown colour makes all transparent pixels one symbol, 0, which no opaque colour
    // can equal because its low byte is 0xFF. So 255 colours plus transparency count as 256 and
    // fit, while 256 colours plus transparency count as 257.
    std::unordered_set<Colour> seen;
    for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x)
            if (keep(x, y)) seen.insert(Shown(Get(b, x, y)));
    return seen.size();
}

// Which frames any GIF writer can store exactly, whatever it chose for the
// frames before: a picture of at most 256 symbols can always be drawn whole.
// Besides, when no pixel turns transparent (the frame before needs no
// clearing) and the frame before came out exact, it is enough that the
// changed pixels' bounding box fits: its changed colours plus transparency
// for the unchanged pixels, or all its pixels as they are.
std::vector<bool> MustBeExact(const std::vector<Frame>& frames) {
    // Filled front to back, since the answer for a frame may rest on the one before it. An entry
    // that stays false doesn't say the writer must lose colours, only that exactness isn't
    // demanded.
    std::vector<bool> exact(frames.size(), false);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const Bitmap& now = frames[k].picture;
        // This test ignores the earlier frames, so a small enough picture is exact even right
        // after a reduced one, and the chain of exact frames can start again there.
        if (CountSymbols(now, [](int, int) { return true; }) <= 256) {
            exact[k] = true;
            continue;
        }
        // Leaving unchanged pixels alone works only if the canvas already shows them correctly.
        // The first frame has no such canvas, and after a reduced frame its pixels may be off.
        if (k == 0 || !exact[k - 1]) continue;
        const Bitmap& before = frames[k - 1].picture;
        // Compared as shown, so alpha going from 5 to 255, or a transparent pixel getting another
        // hidden colour, is no change.
        auto changed = [&](int x, int y) { return Shown(Get(now, x, y)) != Shown(Get(before, x, y)); };
        bool turnsTransparent = false;
        // The box starts inside out. If nothing changed it stays so, the loops over it below don't
        // run, the symbol count is 0 and the frame counts as exact: a repeat of an exact picture
        // of 700 colours needs nothing drawn.
        int left = now.Width(), top = now.Height(), right = -1, bottom = -1;
        for (int y = 0; y < now.Height(); ++y)
            for (int x = 0; x < now.Width(); ++x) {
                if (!changed(x, y)) continue;
                // Drawing a transparent index leaves the old pixel in place, so a pixel can't be
                // made transparent by drawing over it. One such pixel is enough to give up the
                // claim for this frame.
                turnsTransparent = turnsTransparent || Shown(Get(now, x, y)) == 0;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        if (turnsTransparent) continue;
        auto inBox = [&](int x, int y) { return x >= left && x <= right && y >= top && y <= bottom; };
        bool boxHasUnchanged = false;
        for (int y = top; y <= bottom; ++y)
            for (int x = left; x <= right; ++x) boxHasUnchanged = boxHasUnchanged || !changed(x, y);
        // Unchanged pixels inside the box cost one extra symbol for transparency. With 255 changed
        // colours around a hole the sum is 256 and fits; with 256 it is 257, and then the frame is
        // exact only if the hole's own colours are among those 256, which the second count finds
        // out.
        const std::size_t changedSymbols =
            CountSymbols(now, [&](int x, int y) { return changed(x, y); }) + (boxHasUnchanged ? 1 : 0);
        exact[k] = changedSymbols <= 256 || CountSymbols(now, inBox) <= 256;
    }
    return exact;
}

// The first pixel where got differs from want ("" when none).
std::string FirstDifference(const Bitmap& got, const Bitmap& want) {
    // The size is settled first because the loops below read both pictures at the same
    // coordinates.
    if (got.Width() != want.Width() || got.Height() != want.Height()) return "size differs";
    for (int y = 0; y < want.Height(); ++y)
        for (int x = 0; x < want.Width(); ++x) {
            const Colour g = Shown(Get(got, x, y));
            const Colour w = Shown(Get(want, x, y));
            if (g != w)
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + "): got " + Hex(g) +
                       ", want " + Hex(w);
        }
    return {};
}

// Mean difference per channel over the picture, 0..255; a pixel shown
// transparent on one side only counts in full.
double MeanError(const Bitmap& got, const Bitmap& want) {
    double sum = 0;
    for (int y = 0; y < want.Height(); ++y)
        for (int x = 0; x < want.Width(); ++x) {
            const Colour g = Shown(Get(got, x, y));
            const Colour w = Shown(Get(want, x, y));
            // The shown value is 0 only for transparent pixels, so this catches a pixel visible on
            // just one side. It adds the full 255, whatever the colour, and skips the channel
            // comparison.
            if ((g == 0) != (w == 0)) {
                sum += 255;
                continue;
            }
            // Shifts 8, 16 and 24 visit the three colour channels and leave out alpha in the low
            // byte. The bytes are made signed before subtracting, since an unsigned difference
            // would wrap. A pixel off by 30 in one channel adds 10.
            for (int shift = 8; shift <= 24; shift += 8)
                sum +=
                    std::abs(static_cast<int>((g >> shift) & 0xFF) - static_cast<int>((w >> shift) & 0xFF)) /
                    3.0;
        }
    return sum / (static_cast<double>(want.Width()) * want.Height());
}

void CheckFrames(const Sequence& seq, const testsupport::ComposedGif& got, const char* reader) {
    const std::vector<bool> exact = MustBeExact(seq.frames);
    // This must be an ASSERT: it leaves the function when the counts differ, so the loop below can
    // index both lists. The checks after it are EXPECTs, so one bad frame doesn't hide the others.
    ASSERT_EQ(got.frames.size(), seq.frames.size()) << seq.name << " (" << reader << ")";
    for (std::size_t k = 0; k < got.frames.size(); ++k) {
        const Frame& want = seq.frames[k];
        // Delays are expected to saturate at the ends of the 16-bit field: -5 comes back as 0 and
        // 70000 as 65535.
        EXPECT_EQ(got.delays[k], std::clamp(want.delay, 0, 65535))
            << seq.name << " (" << reader << ") frame " << k << ": delay";
        if (exact[k]) {
            const std::string diff = FirstDifference(got.frames[k], want.picture);
            EXPECT_TRUE(diff.empty()) << seq.name << " (" << reader << ") frame " << k << ": " << diff;
        } else {
            // Frames that may be reduced only have to stay near the original: an average of at
            // most 24 out of 255 per channel. A pixel wrongly shown or hidden costs 255, so about
            // one in ten of them is enough to fail.
            EXPECT_LE(MeanError(got.frames[k], want.picture), 24.0)
                << seq.name << " (" << reader << ") frame " << k << ": reduced frame too far off";
        }
    }
    // Holds for each file checked here because RoundTrip adds the loop extension with count 0
    // before either save.
    EXPECT_EQ(got.loopCount, std::optional<std::uint16_t>(0)) << seq.name << " (" << reader << ")";
}

// Declared early because RoundTrip, which comes first, calls it.
void CheckFile(const Sequence& seq, const std::filesystem::path& path);

void RoundTrip(const Sequence& seq) {
    SCOPED_TRACE(seq.name);
    testsupport::TempDir dir;
    const auto path = dir / "out.gif";
    const auto early = dir / "early.gif";
    {
        // The inner block ends the writer's life before the files are read back.
        imaging::GifWriter writer(dir.Path());
        if (seq.memoryLimit > 0) writer.SetMemoryLimit(seq.memoryLimit);
        for (std::size_t k = 0; k < seq.frames.size(); ++k) {
            writer.Add(seq.frames[k].picture, seq.frames[k].delay);
            // Added right after the first frame and ahead of the early save, so that even a file
            // saved after one frame carries the loop count CheckFrames expects.
            if (k == 0) writer.AddLoopExtension(0);
            // With saveAfter 2 this fires once k is 1. With 0 it never fires, as k + 1 is at least
            // 1. Adding frames then goes on with the same writer, so the test also shows that
            // saving doesn't disturb what follows.
            if (k + 1 == seq.saveAfter) writer.SaveToFile(early);
        }
        writer.SaveToFile(path);
    }
    if (seq.saveAfter > 0) {
        // The early file is judged as a sequence of its own. That works because MustBeExact looks
        // only backwards: cutting off later frames doesn't change the verdict on the earlier ones.
        Sequence prefix{seq.name + ", saved after " + std::to_string(seq.saveAfter) + " frames",
                        std::vector<Frame>(seq.frames.begin(),
                                           seq.frames.begin() + static_cast<std::ptrdiff_t>(seq.saveAfter))};
        CheckFile(prefix, early);
    }
    CheckFile(seq, path);
}

void CheckFile(const Sequence& seq, const std::filesystem::path& path) {
    // Both readers must pass the same checks, so a mistake shared by the writer and one decoder
    // still shows up in the other.
    for (const testsupport::ReadBack& read : testsupport::ReadBothWays(path))
        CheckFrames(seq, read.gif, read.reader);
}

// ---------------------------------------------------------------- generator

// Builds sequences from a seed: a stock of colours, then frames that each
// change the one before in one of many ways.
class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed), seed_(seed) {}

    // The order and number of random draws decide what a seed means. Adding, removing or moving a
    // Pick changes the sequences the seeds build, and with them the totals that
    // GeneratorCoversReducedAndTransparentFrames checks.
    Sequence Make() {
        Sequence seq;
        seq.name = "seed " + std::to_string(seed_);
        const bool big = Pick(25) == 0;
        // Two of the six shapes squeeze a side to one pixel, also for big pictures, so about a
        // third of the sequences are single lines.
        const int shape = static_cast<int>(Pick(6));
        width_ = big ? 100 + static_cast<int>(Pick(101)) : 1 + static_cast<int>(Pick(64));
        height_ = big ? 80 + static_cast<int>(Pick(81)) : 1 + static_cast<int>(Pick(64));
        if (shape == 0) width_ = 1;
        if (shape == 1) height_ = 1;
        // Sizes crowd around 256, where a colour table just fits or just doesn't. This is the
        // number of colours to draw from; a small picture may use fewer.
        static constexpr unsigned kStock[] = {1, 2, 3, 7, 16, 100, 200, 250, 255, 256, 257, 300, 700};
        stock_ = kStock[Pick(std::size(kStock))];
        // Stock colours use numbers below 700, so fresh ones starting at 5000 or higher can't
        // coincide with them. Seed 1 starts at 105000.
        firstNew_ = 100000u * (seed_ % 97) + 5000;
        transparentShare_ = static_cast<int>(Pick(4)) * 15;        // percent
        static constexpr std::size_t kLimits[] = {64, 600, 5000};  // all or some frames spilled
        if (Pick(5) == 0) seq.memoryLimit = kLimits[Pick(3)];

        // Rich sequences pile fresh colours onto an opaque picture: more than
        // 256 colours in the picture, but every change fits.
        rich_ = Pick(5) == 0;
        // A stock of 150 to 256 colours without transparency makes the first picture exact. The
        // exactness of later, richer frames builds on that.
        if (rich_) stock_ = 150 + Pick(107);
        const int count = 2 + static_cast<int>(Pick(11));
        Bitmap picture = Whole(!rich_);
        for (int k = 0; k < count; ++k) {
            if (k > 0) picture = Change(picture, seq.frames);
            // The picture is stored before the next call to Change, which therefore always has at
            // least one earlier picture to go back to.
            seq.frames.push_back({picture, Delay()});
        }
        // Picks 1 to count - 1, so at least one frame is still added after the early save. The
        // count is at least 2, which keeps Pick from being given 0.
        if (Pick(6) == 0) seq.saveAfter = 1 + Pick(static_cast<unsigned>(count - 1));
        return seq;
    }

private:
    // Takes the remainder of the raw generator output, which the standard fixes, whereas the
    // results of its distributions may differ between libraries. n must not be 0.
    unsigned Pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    int Coord(int n) { return static_cast<int>(Pick(static_cast<unsigned>(n))); }

    int Delay() {
        // Half the draws give a limit or an out-of-range value, the other half 0 to 499.
        switch (Pick(8)) {
            case 0:
                return 0;
            case 1:
                return 65535;
            case 2:
                return -5;  // clamped to 0
            case 3:
                return 70000;  // clamped to 65535
            default:
                return static_cast<int>(Pick(500));
        }
    }

    // Any non-zero alpha is drawn opaque, and transparent pixels may carry
    // any colour.
    Colour WithAlpha(Colour opaque) {
        // Alpha becomes 1 to 254 for one colour in eight. It is never 0, so an opaque colour
        // doesn't turn transparent here and still counts as the same symbol.
        if (Pick(8) == 0) return (opaque & 0xFFFFFF00u) | (1 + Pick(254));
        return opaque;
    }
    Colour Transparent() { return Pick(2) == 0 ? 0 : (static_cast<Colour>(rng_()) & 0xFFFFFF00u); }

    Colour StockColour() { return WithAlpha(Opaque(Pick(stock_))); }
    // Each call uses up a number, so a fresh colour is new to the whole sequence and not just to
    // the picture.
    Colour FreshColour() { return WithAlpha(Opaque(firstNew_++)); }
    Colour Any() {
        // With a share of 30, draws 0 to 29 out of 100 give a transparent pixel.
        if (Coord(100) < transparentShare_) return Transparent();
        return StockColour();
    }

    Bitmap Whole(bool withTransparency) {
        Bitmap b(width_, height_);
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x) Put(b, x, y, withTransparency ? Any() : StockColour());
        return b;
    }

    struct Box {
        int left, top, width, height;
    };
    // The box is never empty and never leaves the picture: in a width of 10 with left at 7, the
    // width drawn is 1 to 3. The corner has to be drawn first because the size depends on it.
    Box RandomBox() {
        const int l = Coord(width_), t = Coord(height_);
        return {l, t, 1 + Coord(width_ - l), 1 + Coord(height_ - t)};
    }

    // Exactly n distinct fresh colours over the whole picture (n <= area),
    // the rest repeating them.
    Bitmap Distinct(unsigned n) {
        Bitmap b(width_, height_);
        // The numbers are reserved in one go, so later fresh colours start after them. With n at
        // 256 and 300 pixels, the last 44 pixels repeat the first 44 colours.
        const Colour base = firstNew_;
        firstNew_ += n;
        std::size_t i = 0;
        for (int y = 0; y < height_; ++y)
            for (int x = 0; x < width_; ++x, ++i)
                Put(b, x, y, WithAlpha(Opaque(base + static_cast<unsigned>(i % n))));
        return b;
    }

    // Works on a copy, so "before" stays readable while pixels are replaced. The result always has
    // the sequence's size.
    Bitmap Change(const Bitmap& before, const std::vector<Frame>& earlier) {
        Bitmap b = before;
        const std::size_t area = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
        static constexpr unsigned kRichChanges[] = {0, 2, 5, 8, 8, 8};
        // Rich sequences use only changes that bring in no transparent pixels, half of them fresh
        // colours. The others draw 0 to 13, where 13 falls to the default; a new case needs a
        // higher limit here to be reached.
        switch (rich_ ? kRichChanges[Pick(std::size(kRichChanges))] : Pick(14)) {
            case 0:  // identical
                break;
            case 1:  // everything new
                b = Whole(Pick(2) == 0);
                break;
            case 2:  // a few pixels
                for (unsigned n = 1 + Pick(3); n > 0; --n)
                    Put(b, Coord(width_), Coord(height_), rich_ ? StockColour() : Any());
                break;
            case 3: {  // a filled box, sometimes transparent
                const Box r = RandomBox();
                const Colour c = Pick(3) == 0 ? Transparent() : StockColour();
                for (int y = r.top; y < r.top + r.height; ++y)
                    for (int x = r.left; x < r.left + r.width; ++x) Put(b, x, y, c);
                break;
            }
            case 4: {  // a noisy box
                const Box r = RandomBox();
                for (int y = r.top; y < r.top + r.height; ++y)
                    for (int x = r.left; x < r.left + r.width; ++x) Put(b, x, y, Any());
                break;
            }
            case 5:  // back to an earlier picture (A B A B ...)
                // The list includes the picture just before, so this can also yield an identical
                // frame.
                b = earlier[Pick(static_cast<unsigned>(earlier.size()))].picture;
                break;
            case 6: {  // scattered holes and refills
                for (int y = 0; y < height_; ++y)
                    for (int x = 0; x < width_; ++x) {
                        if (Pick(4) != 0) continue;
                        // A quarter of the pixels swap between visible and transparent, so one
                        // frame usually needs both clearing and drawing.
                        Put(b, x, y, Shown(Get(b, x, y)) == 0 ? StockColour() : Transparent());
                    }
                break;
            }
            case 7: {  // checkerboard of colour and transparency, phase flipping
                const unsigned phase = Pick(2);
                const Colour c = StockColour();
                for (int y = 0; y < height_; ++y)
                    for (int x = 0; x < width_; ++x)
                        Put(b, x, y, (static_cast<unsigned>(x + y) & 1u) == phase ? c : Transparent());
                break;
            }
            case 8: {  // up to 120 fresh colours in a box (the global table fills up)
                const Box r = RandomBox();
                const unsigned base = firstNew_;
                // At most 120 new colours, plus one symbol for unchanged pixels, fit in one table
                // even when the whole picture has far more than 256. Repeated over several frames,
                // this is what makes rich pictures outgrow a single table.
                const unsigned n = 1 + Pick(120);
                firstNew_ += n;
                for (int y = r.top; y < r.top + r.height; ++y)
                    for (int x = r.left; x < r.left + r.width; ++x)
                        Put(b, x, y, WithAlpha(Opaque(base + Pick(n))));
                break;
            }
            case 9:  // exactly 256, 257 or 255 colours
                // Pictures smaller than the chosen number get one colour per pixel, which keeps
                // Distinct's condition that n is at most the area.
                b = Distinct(std::min<unsigned>(static_cast<unsigned>(area), 255 + Pick(3)));
                break;
            case 10: {  // all transparent, or all opaque again
                if (Pick(2) == 0) {
                    for (int y = 0; y < height_; ++y)
                        for (int x = 0; x < width_; ++x) Put(b, x, y, Transparent());
                } else {
                    b = Whole(false);
                }
                break;
            }
            case 11: {  // a 1-pixel line turning transparent while another changes colour
                const int y = Coord(height_);
                for (int x = 0; x < width_; ++x) Put(b, x, y, Transparent());
                const int x = Coord(width_);
                // The crossing pixel is skipped so that the row stays transparent along its whole
                // length.
                for (int yy = 0; yy < height_; ++yy)
                    if (yy != y) Put(b, x, yy, StockColour());
                break;
            }
            case 12: {  // many colours, sometimes > 256, in a box
                const Box r = RandomBox();
                for (int y = r.top; y < r.top + r.height; ++y)
                    for (int x = r.left; x < r.left + r.width; ++x)
                        Put(b, x, y, Pick(10) == 0 ? Transparent() : FreshColour());
                break;
            }
            default: {  // the same colours moved: a shift by one pixel
                // Reads from "before", since the row in b is already partly overwritten: the last
                // column wraps round to column 0, which was replaced first. At width 1 nothing
                // changes.
                for (int y = 0; y < height_; ++y)
                    for (int x = 0; x < width_; ++x) Put(b, x, y, Get(before, (x + 1) % width_, y));
                break;
            }
        }
        return b;
    }

    std::mt19937 rng_;
    std::uint32_t seed_;
    int width_ = 1;
    int height_ = 1;
    unsigned stock_ = 1;
    // Next unused number for fresh colours. It only grows within a sequence.
    unsigned firstNew_ = 0;
    int transparentShare_ = 0;
    bool rich_ = false;
};

// ---------------------------------------------------------------- frames by area

// The picture as a frame: indices in order of first appearance (so the same
// colour moves between indices from frame to frame) when it has at most 256
// RGBA values, RGBA otherwise.
imaging::FramePicture AsFrame(const Bitmap& picture) {
    imaging::FramePicture frame;
    // Holds the raw RGBA values, unlike CountSymbols, so one colour with alpha 7 and with alpha
    // 255 takes two entries. A picture of few shown colours can therefore still be passed on as
    // RGBA.
    std::vector<Colour> seen;
    std::vector<std::uint8_t> indices;
    // Both loops stop at the 257th value. Its index, 256, would wrap to 0 in a byte, but the
    // unfinished index list is dropped in that case and the RGBA picture is used.
    for (int y = 0; y < picture.Height() && seen.size() <= 256; ++y)
        for (int x = 0; x < picture.Width() && seen.size() <= 256; ++x) {
            const Colour c = Get(picture, x, y);
            auto it = std::find(seen.begin(), seen.end(), c);
            if (it == seen.end()) it = seen.insert(seen.end(), c);
            indices.push_back(static_cast<std::uint8_t>(it - seen.begin()));
        }
    if (seen.size() > 256) {
        frame.MakeRgba(picture.Width(), picture.Height());
        frame.rgba = picture;
        return frame;
    }
    frame.MakeIndexed(picture.Width(), picture.Height());
    frame.indices = indices;
    frame.colourCount = static_cast<int>(seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Colour c = seen[i];
        frame.colours[i] =
            imaging::MakePixel(static_cast<std::uint8_t>(c >> 24), static_cast<std::uint8_t>(c >> 16),
                               static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c));
    }
    return frame;
}

// Bounding box of the pixels whose RGBA differs.
imaging::FrameRect Differing(const Bitmap& a, const Bitmap& b) {
    // Compares raw values rather than shown ones, so the area may include pixels that look the
    // same, but it can't miss one that looks different.
    int left = a.Width(), top = a.Height(), right = -1, bottom = -1;
    for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x)
            if (Get(a, x, y) != Get(b, x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // Identical pictures give an empty rectangle, which SameFileByArea must tell apart from a
    // small one.
    if (bottom < 0) return {};
    return {left, top, right - left + 1, bottom - top + 1};
}

// Runs a new writer over the sequence and returns the bytes of the saved file. The callback
// decides how frames are handed over; the rest is the same for each call, so differing bytes can
// only come from that. The early save setting isn't used here.
std::vector<std::uint8_t> Written(const Sequence& seq, const std::filesystem::path& folder,
                                  const std::function<void(imaging::GifWriter&, std::size_t)>& add) {
    imaging::GifWriter writer(folder);
    if (seq.memoryLimit > 0) writer.SetMemoryLimit(seq.memoryLimit);
    for (std::size_t k = 0; k < seq.frames.size(); ++k) add(writer, k);
    writer.AddLoopExtension(0);
    const auto path = folder / "out.gif";
    writer.SaveToFile(path);
    return testsupport::ReadFile(path);
}

// Pictures handed over as indices or RGBA with the area where each differs
// from the one before give the very file whole RGBA pictures give, however
// far that area overshoots; and the writer looks only at those areas.
void SameFileByArea(const Sequence& seq) {
    SCOPED_TRACE(seq.name);
    testsupport::TempDir dir;
    const std::vector<std::uint8_t> whole = Written(
        seq, dir.Path(),
        [&](imaging::GifWriter& w, std::size_t k) { w.Add(seq.frames[k].picture, seq.frames[k].delay); });
    // 0 gives the tight area, 1 pushes it just past the edges where it touches them, and 1000
    // covers far more than the largest picture of 200 by 160.
    for (const int grow : {0, 1, 1000}) {
        SCOPED_TRACE("area grown by " + std::to_string(grow));
        std::uint64_t looked = 0;
        std::uint64_t taken = 0;
        const std::vector<std::uint8_t> byArea =
            Written(seq, dir.Path(), [&](imaging::GifWriter& w, std::size_t k) {
                const Bitmap& now = seq.frames[k].picture;
                // The first frame has nothing to differ from, so its area is the whole picture.
                imaging::FrameRect area{0, 0, now.Width(), now.Height()};
                if (k > 0) {
                    area = Differing(seq.frames[k - 1].picture, now);
                    // An empty area is left empty. Growing it would turn "nothing changed" into a
                    // real rectangle at the corner.
                    if (!area.Empty())
                        area = {area.left - grow, area.top - grow, area.width + 2 * grow,
                                area.height + 2 * grow};
                }
                // Expected work is the part of the area inside the picture: left 0 and width 1
                // grown by 1 become left -1 and width 3, of which columns 0 and 1 count.
                looked += imaging::Clip(area, now.Width(), now.Height()).Area();
                w.Add(AsFrame(now), seq.frames[k].delay, area);
                // Overwritten rather than summed, because the writer's count already runs over its
                // frames. The last value is compared with the total of the clipped areas.
                taken = w.PixelsTaken();
            });
        // Compared as a single bool, so a failure prints one line instead of file contents.
        EXPECT_TRUE(byArea == whole) << "the files differ";
        EXPECT_EQ(taken, looked);
    }
}

class SeededSequenceTest : public ::testing::TestWithParam<std::uint32_t> {};

// Each test builds its own generator, so both see the same sequence for a seed, whichever runs
// first or alone.
TEST_P(SeededSequenceTest, ComesBackExactly) { RoundTrip(Generator(GetParam()).Make()); }

TEST_P(SeededSequenceTest, FramesTakenByChangedAreaGiveTheSameFile) {
    SameFileByArea(Generator(GetParam()).Make());
}

// The end of the range is excluded, so these are seeds 1 to 200.
INSTANTIATE_TEST_SUITE_P(Seeds, SeededSequenceTest, ::testing::Range(std::uint32_t{1}, std::uint32_t{201}),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

// When hunting, ZINTARO_WRITER_SEED_FIRST / _LAST choose other seeds.
TEST(GifWriterRandomTest, SeedsChosenWhenHunting) {
    // One variable is enough to start the run; the other end then falls back to 1 or 200. With
    // neither set the test is skipped, since those seeds already run as separate cases.
    const char* first = std::getenv("ZINTARO_WRITER_SEED_FIRST");
    const char* last = std::getenv("ZINTARO_WRITER_SEED_LAST");
    if (first == nullptr && last == nullptr) GTEST_SKIP() << "no seeds chosen; seeds 1 to 200 run as Seeds/*";
    for (std::uint32_t seed = first ? std::stoul(first) : 1; seed <= (last ? std::stoul(last) : 200);
         ++seed) {
        RoundTrip(Generator(seed).Make());
        if (HasFailure()) break;  // one failing seed at a time is enough to read
    }
}

// ---------------------------------------------------------------- hand-made

std::vector<Sequence> HandMade() {
    std::vector<Sequence> all;
    auto add = [&](std::string name, std::vector<Frame> frames) {
        all.push_back({std::move(name), std::move(frames)});
    };
    // Returns a function that numbers pixels in rows of 32 and starts over after n colours. In a
    // picture 32 wide the numbers run without gaps, so pixel (0, 8) is number 256 and gets the
    // first colour again when n is 256.
    auto distinct = [](unsigned n, unsigned base) {
        return [n, base](int x, int y) { return Opaque(base + static_cast<unsigned>(y * 32 + x) % n); };
    };

    // The 288 pixels are enough to show each of the 257 colours. The bases keep the three sets
    // apart, so the middle frame changes everywhere and may be reduced, while the last one must be
    // exact again.
    add("exactly 256 colours, then 257, then 256 again", {{Picture(32, 9, distinct(256, 0)), 3},
                                                          {Picture(32, 9, distinct(257, 1000)), 4},
                                                          {Picture(32, 9, distinct(256, 2000)), 5}});
    add("256 colours, then one pixel turning transparent and back",
        {{Picture(16, 16, distinct(256, 0)), 1},
         {Picture(16, 16, [&](int x, int y) { return x == 5 && y == 5 ? 0 : distinct(256, 0)(x, y); }), 2},
         {Picture(16, 16, distinct(256, 0)), 3}});
    // The first frame uses colours 1 to 255 plus transparency, exactly 256 symbols. The second
    // needs colour 0 as well and has no transparent pixel, so it too has 256, but a different set.
    add("255 colours with transparency, colours of the global table reused",
        {{Picture(
              16, 16,
              [](int x, int y) { return x == 0 && y == 0 ? 0u : Opaque(static_cast<unsigned>(y * 16 + x)); }),
          1},
         {Picture(16, 16, [](int x, int y) { return Opaque(static_cast<unsigned>((y * 16 + x + 7) % 256)); }),
          2},
         {Picture(16, 16,
                  [](int x, int y) { return x == 15 ? 0u : Opaque(static_cast<unsigned>(y * 16 + x)); }),
          3}});
    add("global table full after two frames of 200 colours", {{Picture(20, 10, distinct(200, 0)), 1},
                                                              {Picture(20, 10, distinct(200, 500)), 2},
                                                              {Picture(20, 10, distinct(200, 1000)), 3},
                                                              {Picture(20, 10, distinct(200, 0)), 4}});
    // Every pixel changes in each step, half of them to transparent, so drawing over the old frame
    // is never enough.
    add("1 x N transparent and opaque alternating",
        {{Picture(1, 40, [](int, int y) { return y % 2 ? 0u : Opaque(1); }), 1},
         {Picture(1, 40, [](int, int y) { return y % 2 ? Opaque(2) : 0u; }), 2},
         {Picture(1, 40, [](int, int y) { return y % 2 ? 0u : Opaque(1); }), 3}});
    // Repeated pictures must stay separate frames with delays 1, 2 and 3; merging them would fail
    // the frame count.
    add("N x 1 with identical frames",
        {{Picture(50, 1, [](int x, int) { return Opaque(static_cast<unsigned>(x)); }), 1},
         {Picture(50, 1, [](int x, int) { return Opaque(static_cast<unsigned>(x)); }), 2},
         {Picture(50, 1, [](int x, int) { return Opaque(static_cast<unsigned>(x)); }), 3}});
    // The middle pixel carries a colour but has alpha 0, so it must come back as transparent.
    add("1 x 1 opaque, transparent, opaque", {{Picture(1, 1, [](int, int) { return Opaque(9); }), 1},
                                              {Picture(1, 1, [](int, int) { return 0x12345600u; }), 2},
                                              {Picture(1, 1, [](int, int) { return Opaque(9); }), 3}});
    // The second and fourth pictures have more than 256 colours and only need to be close. The
    // ones after them have few symbols and must be exact, so no leftovers of the reduced frames
    // may show through.
    add("after a reduced frame: a frame of few colours and then the reduced one back",
        {{Picture(24, 24, distinct(2, 0)), 1},
         {Picture(24, 24, distinct(576, 100)), 2},
         {Picture(24, 24, distinct(3, 5000)), 3},
         {Picture(24, 24, distinct(576, 100)), 4},
         {Picture(24, 24, [](int x, int) { return x < 12 ? 0u : Opaque(1); }), 5}});
    // The first picture has seven different raw values, yet none is visible. The last two clear
    // the whole picture and then repeat it, leaving nothing to draw.
    add("fully transparent first, then opaque, then fully transparent again",
        {{Picture(7, 5, [](int x, int) { return static_cast<Colour>(x) << 8; }), 1},
         {Picture(7, 5, [](int x, int y) { return Opaque(static_cast<unsigned>(x * y)); }), 2},
         {Picture(7, 5, [](int, int) { return 0u; }), 3},
         {Picture(7, 5, [](int, int) { return 0u; }), 4}});
    add("global table of 256 with transparency, then new colours with transparency",
        {{Picture(
              16, 16,
              [](int x, int y) { return x == 0 && y == 0 ? 0u : Opaque(static_cast<unsigned>(y * 16 + x)); }),
          1},
         {Picture(16, 16, [](int x, int y) { return x < 8 ? 0u : Opaque(static_cast<unsigned>(900 + y)); }),
          2},
         {Picture(16, 16,
                  [](int x, int y) { return x > 8 ? 0u : Opaque(static_cast<unsigned>(y * 16 + x)); }),
          3}});
    // In the second frame row 8 stays as it was while the other rows shift by one colour. The
    // changed pixels already use 256 colours, so marking row 8 as transparent would need a 257th
    // symbol; its own colours are among the 256.
    add("256 changed colours around unchanged pixels: drawn as they are",
        {{Picture(32, 16, [](int x, int y) { return Opaque(static_cast<unsigned>(y * 32 + x) % 256); }), 1},
         {Picture(32, 16,
                  [](int x, int y) {
                      return Opaque(static_cast<unsigned>(y * 32 + x + (y == 8 ? 0 : 1)) % 256);
                  }),
          2},
         {Picture(32, 16,
                  [](int x, int y) {
                      return Opaque(static_cast<unsigned>(y * 32 + x + (y == 3 ? 0 : 5)) % 256);
                  }),
          3}});
    return all;
}

// GoogleTest finds this through the type's namespace and prints the name for a failing case
// instead of the object's raw bytes.
void PrintTo(const Sequence& seq, std::ostream* os) { *os << seq.name; }

// "exactly 256 colours, then 257" -> "Exactly256ColoursThen257"
std::string CaseName(const std::string& text) {
    // Test names must be unique within the suite and can't contain spaces or punctuation. Those
    // are dropped and the next character is raised; digits pass through, so "1 x N" becomes "1XN".
    // Two titles differing only in punctuation would clash.
    std::string name;
    bool wordStart = true;
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            wordStart = true;
            continue;
        }
        name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        wordStart = false;
    }
    return name;
}

class HandMadeSequenceTest : public ::testing::TestWithParam<Sequence> {};

TEST_P(HandMadeSequenceTest, ComesBackExactly) { RoundTrip(GetParam()); }

TEST_P(HandMadeSequenceTest, FramesTakenByChangedAreaGiveTheSameFile) { SameFileByArea(GetParam()); }

INSTANTIATE_TEST_SUITE_P(HandMade, HandMadeSequenceTest, ::testing::ValuesIn(HandMade()),
                         [](const auto& info) { return CaseName(info.param.name); });

// The generator itself: the sequences cover what the writer must handle.
TEST(GifWriterRandomTest, GeneratorCoversReducedAndTransparentFrames) {
    // Lower bounds on what the 200 standard seeds produce. If a change to the generator thins out
    // the hard cases, this fails, where the round-trip tests would just pass with less to check.
    std::size_t reduced = 0, turningTransparent = 0, onePixelWide = 0, exactBeyond256 = 0;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        const Sequence seq = Generator(seed).Make();
        const std::vector<bool> exact = MustBeExact(seq.frames);
        reduced += static_cast<std::size_t>(std::count(exact.begin(), exact.end(), false));
        // Counts frames that are exact only through their changed box: more than 256 symbols in
        // the picture, yet still required to match.
        for (std::size_t k = 0; k < exact.size(); ++k)
            exactBeyond256 +=
                exact[k] && CountSymbols(seq.frames[k].picture, [](int, int) { return true; }) > 256;
        // Counts sequences, not frames, as the size is the same throughout a sequence.
        onePixelWide += seq.frames[0].picture.Width() == 1 || seq.frames[0].picture.Height() == 1 ? 1 : 0;
        for (std::size_t k = 1; k < seq.frames.size(); ++k) {
            const Bitmap& a = seq.frames[k - 1].picture;
            const Bitmap& b = seq.frames[k].picture;
            bool turns = false;
            // Stops at the first pixel going from visible to transparent, so each frame adds at
            // most one.
            for (int y = 0; y < a.Height() && !turns; ++y)
                for (int x = 0; x < a.Width() && !turns; ++x)
                    turns = Shown(Get(a, x, y)) != 0 && Shown(Get(b, x, y)) == 0;
            turningTransparent += turns ? 1 : 0;
        }
    }
    EXPECT_GE(reduced, 10u);
    EXPECT_GE(turningTransparent, 100u);
    EXPECT_GE(onePixelWide, 20u);
    // Frames of more than 256 colours whose change fits.
    EXPECT_GE(exactBeyond256, 20u);
    std::printf("%zu reduced frames, %zu turning transparent, %zu one pixel wide, %zu exact beyond 256\n",
                reduced, turningTransparent, onePixelWide, exactBeyond256);
}

}  // namespace
