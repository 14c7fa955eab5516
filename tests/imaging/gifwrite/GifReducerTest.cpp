// Which pixels a frame of more than one table's colours draws exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "imaging/base/ColourIndex.h"
#include "imaging/base/Error.h"
#include "imaging/base/Pixel.h"
#include "imaging/gifwrite/GifQuantizer.h"
#include "imaging/gifwrite/GifReducer.h"
#include "imaging/gifwrite/NearestColour.h"
#include "support/TestSupport.h"

namespace {

using imaging::Pixel;

Pixel Colour(int r, int g, int b) {
    return imaging::MakePixel(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                              static_cast<std::uint8_t>(b), 255);
}

// A canvas that shows 400 colours wrong after an earlier reduction: 200 of
// them on 8 pixels each, a little off; 200 on one pixel each, far off; and 3
// pixels the source has just changed. One table holds 255 colours: the
// changed pixels come first, then the colours of the most pixels, so every
// pixel of the 8-pixel colours is made exact, and 52 of the single ones.
TEST(GifReducerTest, CorrectsTheChangedPixelsThenTheColoursOfTheMostPixels) {
    std::vector<Pixel> want;
    std::vector<Pixel> shown;
    std::vector<std::uint8_t> fresh;
    for (int c = 0; c < 200; ++c)
        for (int k = 0; k < 8; ++k) {
            want.push_back(Colour(c, 10, 200));
            shown.push_back(Colour(c, 12, 201));
            fresh.push_back(0);
        }
    for (int c = 0; c < 200; ++c) {
        want.push_back(Colour(c, 200, 10));
        shown.push_back(Colour(255 - c, 20, 250));
        fresh.push_back(0);
    }
    for (int c = 0; c < 3; ++c) {
        want.push_back(Colour(7, 7, c));
        shown.push_back(Colour(7, 7, 100));
        fresh.push_back(1);
    }
    // A pixel shown exactly is left alone.
    want.push_back(Colour(1, 2, 3));
    shown.push_back(Colour(1, 2, 3));
    fresh.push_back(0);

    imaging::GifReducer reducer;
    imaging::ColourIndex colours;
    std::vector<std::uint8_t> indices(want.size());
    reducer.Reduce({want.data(), shown.data(), fresh.data(), static_cast<int>(want.size()), 1}, colours,
                   indices.data());
    const int clear = colours.Find(0);
    ASSERT_GE(clear, 0);
    auto exactAt = [&](std::size_t i) { return colours.Colours()[indices[i]] == want[i]; };
    std::size_t manyExact = 0;
    std::size_t singleExact = 0;
    for (std::size_t i = 0; i < 1600; ++i) manyExact += exactAt(i) ? 1 : 0;
    for (std::size_t i = 1600; i < 1800; ++i) singleExact += exactAt(i) ? 1 : 0;
    EXPECT_EQ(manyExact, 1600u);
    EXPECT_EQ(singleExact, 52u);
    for (std::size_t i = 1800; i < 1803; ++i) EXPECT_TRUE(exactAt(i)) << "changed pixel " << i;
    EXPECT_EQ(indices.back(), clear);
}

// A pixel an earlier frame drew in a colour not its own is drawn again in
// another only when that is four times as close: a pixel the table comes
// three times as close to stays as shown, waiting for its own colour; one it
// comes five times as close to is drawn.
TEST(GifReducerTest, RedrawsAPixelDrawnWrongOnlyInAFarCloserColour) {
    std::vector<Pixel> want;
    std::vector<Pixel> shown;
    // 255 colours of 8 wrong pixels each fill the table.
    for (int c = 0; c < 255; ++c)
        for (int k = 0; k < 8; ++k) {
            want.push_back(Colour(c, 10, 200));
            shown.push_back(Colour(c, 12, 201));
        }
    want.push_back(Colour(100, 20, 200));  // the table's closest: (100, 10, 200), three times as close
    shown.push_back(Colour(100, 50, 200));
    want.push_back(Colour(50, 14, 200));  // the table's closest: (50, 10, 200), five times as close
    shown.push_back(Colour(50, 34, 200));
    const std::vector<std::uint8_t> fresh(want.size(), 0);

    imaging::GifReducer reducer;
    imaging::ColourIndex colours;
    std::vector<std::uint8_t> indices(want.size());
    reducer.Reduce({want.data(), shown.data(), fresh.data(), static_cast<int>(want.size()), 1}, colours,
                   indices.data());
    const std::size_t thrice = want.size() - 2;
    EXPECT_EQ(indices[thrice], colours.Find(0));
    EXPECT_EQ(colours.Colours()[indices[thrice + 1]], Colour(50, 10, 200));
}

}  // namespace

namespace {

// Half a picture in 32 flat blocks of near colours (all in one of the
// quantizer's histogram cells), half a smooth gradient of 2,048 colours: a
// palette chosen freely merges the blocks' colours; held exactly, every block
// is exact, and the whole comes out closer.
TEST(GifReducerTest, HoldsTheMostFrequentColoursExactly) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 64;
    std::vector<Pixel> want;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            if (x < kWidth / 2) {
                const int block = (y / 8) * 4 + x / 8;
                want.push_back(Colour(40 + block % 4 * 2, 40 + block / 4 % 4 * 2, 40 + block / 16 * 2));
            } else {
                want.push_back(Colour(100 + x - kWidth / 2, 100 + y, 200));
            }
        }
    const std::vector<Pixel> shown(want.size(), 0);
    imaging::GifReducer reducer;
    imaging::ColourIndex colours;
    std::vector<std::uint8_t> indices(want.size());
    reducer.Reduce({want.data(), shown.data(), nullptr, kWidth, kHeight}, colours, indices.data());
    std::size_t blockPixels = 0;
    std::size_t blockExact = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (static_cast<int>(i % kWidth) >= kWidth / 2) continue;
        ++blockPixels;
        blockExact += colours.Colours()[indices[i]] == want[i] ? 1 : 0;
    }
    EXPECT_EQ(blockExact, blockPixels);
}

}  // namespace

namespace {

// 100 small clusters of colours, each in one of the quantizer's histogram
// cells: a colour of 6 pixels and four of one pixel each, 1 to 4 redder;
// beside them 600 colours of one pixel each, far apart, so that no table
// holds every colour and most of the palette goes to them. A palette entry
// made from a cluster's cell is the mean of its colours, which no more than
// the pixels a step redder show; moved onto a colour the picture shows,
// every cluster's main colour is drawn exactly.
TEST(GifReducerTest, MovesItsEntriesOntoColoursThePictureShows) {
    constexpr int kClusters = 100;
    constexpr int kScattered = 600;
    constexpr int kWidth = 10;
    std::vector<Pixel> want;
    for (int c = 0; c < kClusters; ++c) {
        const int r = c % 10 * 24 + 1;
        const int g = c / 10 * 24 + 1;
        for (int k = 0; k < 6; ++k) want.push_back(Colour(r, g, 60));
        for (int step = 1; step <= 4; ++step) want.push_back(Colour(r + step, g, 60));
    }
    std::uint32_t seed = 12345;
    for (int k = 0; k < kScattered; ++k) {
        seed = seed * 1103515245u + 12345u;
        want.push_back(Colour(static_cast<int>(seed >> 8 & 255), static_cast<int>(seed >> 16 & 255),
                              150 + static_cast<int>(seed >> 24) % 106));
    }
    const std::vector<Pixel> shown(want.size(), 0);
    imaging::GifReducer reducer;
    imaging::ColourIndex colours;
    std::vector<std::uint8_t> indices(want.size());
    reducer.Reduce({want.data(), shown.data(), nullptr, kWidth, static_cast<int>(want.size()) / kWidth},
                   colours, indices.data());
    int mainExact = 0;
    for (std::size_t i = 0; i < kClusters * kWidth; ++i)
        if (i % kWidth < 6 && colours.Colours()[indices[i]] == want[i]) ++mainExact;
    EXPECT_EQ(mainExact, kClusters * 6);
}

}  // namespace

namespace {

// 1,024 colours of one pixel each, spread evenly: moving an entry onto one of
// them makes that pixel exact, but leaves the others further off than the
// entry libimagequant chose. The frame comes out at most an eighth further
// off than the palette as chosen, mapped to the nearest entry.
TEST(GifReducerTest, KeepsThePaletteAsChosenWhereMovingCostsTooMuch) {
    constexpr int kSide = 32;
    std::vector<Pixel> want;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) want.push_back(Colour(x * 8, y * 8, (x + y) * 4));
    const std::vector<Pixel> shown(want.size(), 0);
    imaging::GifReducer reducer;
    imaging::ColourIndex colours;
    std::vector<std::uint8_t> indices(want.size());
    const std::uint64_t error =
        reducer.Reduce({want.data(), shown.data(), nullptr, kSide, kSide}, colours, indices.data());

    imaging::GifQuantizer quantizer;
    const std::vector<imaging::Rgba> chosen =
        quantizer.ChoosePalette(want.data(), want.size(), imaging::GifReducer::kMaxDrawn, {});
    imaging::NearestColour nearest;
    nearest.SetTable(chosen);
    std::uint64_t chosenError = 0;
    for (const Pixel p : want) {
        const imaging::Rgba c = imaging::Channels(p);
        chosenError += nearest.Find(c.r, c.g, c.b).distance;
    }
    EXPECT_LE(error * 8, chosenError * 9) << "error " << error << " as chosen " << chosenError;
}

}  // namespace

namespace {

// The same 48 x 48 pixels to draw, more colours than one table: 192
// colours of 6 pixels each and a gradient beside them, each gradient pixel
// a colour of its own. Drawn within a rectangle of which they are a fifth
// or more of the pixels, the table that draws the most of them exactly wins
// among those within the bound (the picture reduced alone, widened), and
// trades entries for colours of many pixels while it stays so; drawn within
// a rectangle that shows most of its pixels already (a small correction),
// the table of the least error wins, which draws fewer of them exactly.
struct ExactnessCase {
    std::size_t exact = 0;
    std::uint64_t error = 0;
    std::uint64_t alone = 0;     // the picture reduced alone
    std::size_t heavyDrawn = 0;  // pixels of the 6-pixel colours to draw
    std::size_t heavyExact = 0;  // the same drawn exactly
    imaging::GifReducer::Limits limits;
};

ExactnessCase ReduceWithin(int shownRows) {
    constexpr int kSide = 48;
    std::vector<Pixel> want;
    std::vector<Pixel> shown;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const int heavy = (y * kSide + x) / 6;
            want.push_back(x < kSide / 2 ? Colour(heavy * 5 % 256, heavy * 11 % 256, heavy * 3 % 256)
                                         : Colour(x * 5, y * 5, (x * y) % 256));
            shown.push_back(Colour(0, 0, 0));
        }
    // Rows shown exactly already, the same colour in each.
    for (int y = 0; y < shownRows; ++y)
        for (int x = 0; x < kSide; ++x) {
            want.push_back(Colour(128, 128, 128));
            shown.push_back(Colour(128, 128, 128));
        }
    imaging::GifReducer reducer;
    imaging::ColourIndex colours;
    std::vector<std::uint8_t> indices(want.size());
    ExactnessCase out;
    out.error = reducer.Reduce({want.data(), shown.data(), nullptr, kSide, kSide + shownRows}, colours,
                               indices.data());
    out.limits = reducer.LastLimits();
    for (std::size_t i = 0; i < static_cast<std::size_t>(kSide * kSide); ++i)
        out.exact += colours.Colours()[indices[i]] == want[i] ? 1 : 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kSide * kSide); ++i) {
        if (i % kSide >= kSide / 2 || want[i] == shown[i]) continue;
        ++out.heavyDrawn;
        out.heavyExact += colours.Colours()[indices[i]] == want[i] ? 1 : 0;
    }
    // The whole picture in a palette chosen for it, every pixel redrawn.
    imaging::GifQuantizer quantizer;
    imaging::NearestColour nearest;
    nearest.SetTable(quantizer.ChoosePalette(want.data(), want.size(), imaging::GifReducer::kMaxDrawn, {}));
    for (const Pixel p : want) {
        const imaging::Rgba c = imaging::Channels(p);
        out.alone += nearest.Find(c.r, c.g, c.b).distance;
    }
    return out;
}

TEST(GifReducerTest, AFrameRedrawingAFifthOfItsRectangleOrMoreDrawsTheMostPixelsExactly) {
    const ExactnessCase few = ReduceWithin(200);  // 19 % of the rectangle to draw
    EXPECT_EQ(few.limits.bound, 0u) << "a small correction keeps the table of the least error";
    // 92 % and 30 % of the rectangle to draw.
    for (const int shownRows : {4, 112}) {
        SCOPED_TRACE("rows shown: " + std::to_string(shownRows));
        const ExactnessCase most = ReduceWithin(shownRows);
        EXPECT_GT(most.exact, few.exact);
        EXPECT_LT(few.error, most.error);
        // Within the bound, and so no further off than the picture reduced
        // alone by a palette of its own.
        ASSERT_GT(most.limits.bound, 0u);
        EXPECT_EQ(most.limits.bound,
                  imaging::GifReducer::ExactnessBound(most.limits.least, most.limits.alone));
        EXPECT_LE(most.error, most.limits.bound);
        EXPECT_LE(most.error, most.alone) << "no further off than the picture reduced alone";
        // Entries that saved little error traded for the colours of 6
        // pixels: every one of them held exactly (the table of the most
        // exact pixels alone leaves one in ten of their pixels off).
        EXPECT_EQ(most.heavyExact, most.heavyDrawn);
    }
}

// A frame chosen for its exact pixels keeps a table further off than the
// one of the least error only where each pixel it makes exact beyond that
// costs little. Redrawn whole (every pixel shown transparent): a picture of
// a random colour a pixel, where a few pixels made exact would cost much
// error, takes the table of the least error; a picture of colours of 12
// pixels each, the one that draws more of them exactly.
TEST(GifReducerTest, AFrameRedrawnWholeTakesMoreExactPixelsOnlyWhereTheyCostLittle) {
    struct Case {
        const char* name;
        int side;
        int colourPixels;  // pixels of each colour, in runs
        bool random;       // colours at random, else a few steps apart
        bool mostExact;    // a table further off than the least error kept
    };
    const Case cases[] = {{"a random colour a pixel", 128, 1, true, false},
                          {"colours of 12 pixels", 64, 12, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Pixel> want;
        for (int i = 0; i < c.side * c.side; ++i) {
            const int k = i / c.colourPixels;
            const std::uint32_t h = static_cast<std::uint32_t>(k) * 2654435761u;
            want.push_back(c.random ? Colour(static_cast<int>(h >> 24), static_cast<int>(h >> 16 & 255),
                                             static_cast<int>(h >> 8 & 255))
                                    : Colour(k * 37 % 256, k * 11 % 256, k / 4 % 256));
        }
        const std::vector<Pixel> shown(want.size(), 0);
        imaging::GifReducer reducer;
        imaging::ColourIndex colours;
        std::vector<std::uint8_t> indices(want.size());
        const std::uint64_t error =
            reducer.Reduce({want.data(), shown.data(), nullptr, c.side, c.side}, colours, indices.data());
        const imaging::GifReducer::Limits& limits = reducer.LastLimits();
        ASSERT_GT(limits.bound, limits.least) << "the frame is weighed for its exact pixels";
        EXPECT_EQ(limits.alone, limits.least) << "its tables are all for the whole picture";
        EXPECT_EQ(limits.bound, imaging::GifReducer::WholeFrameBound(limits.least));
        EXPECT_LE(error, limits.bound);
        if (c.mostExact)
            EXPECT_GT(error, limits.least);
        else
            EXPECT_EQ(error, limits.least);
    }
}

TEST(GifReducerTest, AFrameRedrawnWholeMayGoAnEighthPastItsLeastError) {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(imaging::GifReducer::WholeFrameBound(0), 0u);
    EXPECT_EQ(imaging::GifReducer::WholeFrameBound(7), 7u);
    EXPECT_EQ(imaging::GifReducer::WholeFrameBound(800), 900u);
    EXPECT_EQ(imaging::GifReducer::WholeFrameBound(kMost - 1), kMost);
}

// The bound of a frame drawn in part: the larger of the least error of its
// tables and its picture reduced alone.
TEST(GifReducerTest, TheExactnessBoundIsTheLargerOfTheLeastErrorAndThePictureAlone) {
    EXPECT_EQ(imaging::GifReducer::ExactnessBound(1000, 1500), 1500u);
    EXPECT_EQ(imaging::GifReducer::ExactnessBound(2000, 1000), 2000u);
    EXPECT_EQ(imaging::GifReducer::ExactnessBound(0, 0), 0u);
}

}  // namespace

namespace {

// A reduction asks its check between its steps (the palette trials too) and
// stops at the first that says stop; a check that lets it go on changes nothing.
TEST(GifReducerTest, StopsWhenItsCheckSaysSoAndOtherwiseChangesNothing) {
    constexpr int kSide = 96;
    std::vector<Pixel> want;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) want.push_back(Colour(x * 2, y * 2, (x * y) % 256));
    const std::vector<Pixel> shown(want.size(), 0);
    const imaging::ReductionJob job{want.data(), shown.data(), nullptr, kSide, kSide};

    imaging::GifReducer plain;
    imaging::ColourIndex plainColours;
    std::vector<std::uint8_t> plainIndices(want.size());
    const std::uint64_t plainError = plain.Reduce(job, plainColours, plainIndices.data());

    int looks = 0;
    imaging::GifReducer looked;
    looked.SetKeepGoing([&looks] {
        ++looks;
        return true;
    });
    imaging::ColourIndex colours;
    std::vector<std::uint8_t> indices(want.size());
    EXPECT_EQ(looked.Reduce(job, colours, indices.data()), plainError);
    EXPECT_EQ(indices, plainIndices);
    ASSERT_EQ(colours.Count(), plainColours.Count());
    EXPECT_TRUE(std::equal(colours.Colours(), colours.Colours() + colours.Count(), plainColours.Colours()));
    EXPECT_GE(looks, 4) << "the counting, the first table and the palette trials";

    for (const int allowed : {0, 1, looks - 1}) {
        SCOPED_TRACE("looks allowed: " + std::to_string(allowed));
        int asked = 0;
        imaging::GifReducer stopped;
        stopped.SetKeepGoing([&asked, allowed] { return asked++ < allowed; });
        const std::optional<imaging::Error> error =
            testsupport::ErrorOf([&] { stopped.Reduce(job, colours, indices.data()); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, imaging::ErrorCode::Cancelled);
        EXPECT_EQ(asked, allowed + 1) << "no look after the one that said stop";
    }
}

// Choosing a palette and dithering each look every so many pixels (2^18),
// so a large frame can be stopped inside either; a look that lets them go on
// changes nothing.
TEST(GifReducerTest, TheQuantizerLooksWithinALargePicture) {
    constexpr int kSide = 1024;  // 2^20 pixels: four looks each
    std::vector<Pixel> pixels;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) pixels.push_back(Colour(x % 256, y % 256, (x ^ y) % 256));
    const std::size_t count = pixels.size();

    imaging::GifQuantizer plain;
    const std::vector<imaging::Rgba> plainPalette = plain.ChoosePalette(pixels.data(), count, 256, {});
    std::vector<std::uint8_t> plainOut(count);
    plain.Dither(pixels.data(), kSide, kSide, plainPalette, 255, plainOut.data());

    int looks = 0;
    imaging::GifQuantizer looked;
    looked.SetLook([&looks] { ++looks; });
    const std::vector<imaging::Rgba> palette = looked.ChoosePalette(pixels.data(), count, 256, {});
    EXPECT_EQ(looks, 4);
    ASSERT_EQ(palette.size(), plainPalette.size());
    for (std::size_t i = 0; i < palette.size(); ++i) {
        EXPECT_EQ(palette[i].r, plainPalette[i].r);
        EXPECT_EQ(palette[i].g, plainPalette[i].g);
        EXPECT_EQ(palette[i].b, plainPalette[i].b);
    }
    std::vector<std::uint8_t> out(count);
    looked.Dither(pixels.data(), kSide, kSide, palette, 255, out.data());
    EXPECT_EQ(looks, 8);
    EXPECT_EQ(out, plainOut);

    for (const bool dither : {false, true}) {
        SCOPED_TRACE(dither ? "dithering" : "choosing the palette");
        int asked = 0;
        imaging::GifQuantizer stopped;
        stopped.SetLook([&asked] {
            if (++asked == 2) throw imaging::ImagingError(imaging::Error(imaging::ErrorCode::Cancelled));
        });
        const std::optional<imaging::Error> error = testsupport::ErrorOf([&] {
            if (dither)
                stopped.Dither(pixels.data(), kSide, kSide, plainPalette, 255, out.data());
            else
                stopped.ChoosePalette(pixels.data(), count, 256, {});
        });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, imaging::ErrorCode::Cancelled);
        EXPECT_EQ(asked, 2);
    }
}

}  // namespace

namespace {

// Of equally near entries the first in the table wins, whatever order the
// standard library's sort leaves entries of equal green in: a table of many
// entries of one green (more than a sort does by insertion) with the same
// colour at several places, and colours equally far on either side.
TEST(NearestColourTest, OfEquallyNearEntriesTheFirstInTheTableWins) {
    std::vector<imaging::Rgba> table;
    for (int i = 0; i < 256; ++i) {
        const auto v = static_cast<std::uint8_t>(i % 3 == 0 ? 100 : i % 3 == 1 ? 90 : 110);
        table.push_back({v, 50, v, 255});
    }
    imaging::NearestColour nearest;
    nearest.SetTable(table);
    // 100: at 0, 3, 6, ...; 90 and 110 both 10 away from 100 in red and blue.
    EXPECT_EQ(nearest.Find(100, 50, 100).position, 0);
    EXPECT_EQ(nearest.Find(90, 50, 90).position, 1);
    EXPECT_EQ(nearest.Find(110, 50, 110).position, 2);
    EXPECT_EQ(nearest.Find(100, 40, 100).position, 0);  // green off: every entry as far in green
    const imaging::NearestColour::Match between = nearest.Find(95, 50, 95);  // 90 and 100 as near
    EXPECT_EQ(between.position, 0);
    EXPECT_EQ(between.distance, 50u);
}

}  // namespace
