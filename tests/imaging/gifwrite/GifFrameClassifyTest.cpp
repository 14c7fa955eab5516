// One pass that classifies a frame both ways gives what two passes give.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/base/ColourIndex.h"
#include "imaging/base/FrameRect.h"
#include "imaging/base/Pixel.h"
#include "imaging/gifwrite/GifFrameClassify.h"
#include "imaging/gifwrite/GifFrameEncoder.h"

namespace {

using imaging::ColourIndex;
using imaging::Pixel;

struct ClassifyCase {
    const char* name;
    int colours;        // distinct opaque colours the picture draws with
    int unchangedPct;   // pixels where the base shows the picture's colour
    int transparentPct; // pixels of the picture left transparent
    int run;            // pixels of one colour in a row
    imaging::FrameRect rect;
    bool clearedFits;   // what the case is made to show
    bool asIsFits;
};

std::vector<Pixel> Palette(int count) {
    std::vector<Pixel> colours;
    for (int i = 0; i < count; ++i)
        colours.push_back(imaging::MakePixel(static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i / 3),
                                             static_cast<std::uint8_t>(255 - i % 256), 255));
    return colours;
}

class ClassifyBothWaysTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyBothWaysTest, SameTablesPositionsAndCountsAsTwoPasses) {
    const ClassifyCase& c = GetParam();
    constexpr int kWidth = 70;
    constexpr int kHeight = 40;
    const std::vector<Pixel> palette = Palette(c.colours);
    std::mt19937 random(static_cast<unsigned>(c.colours * 131 + c.unchangedPct));
    std::vector<Pixel> picture(kWidth * kHeight);
    std::vector<Pixel> base(kWidth * kHeight);
    Pixel colour = palette[0];
    for (std::size_t i = 0; i < picture.size(); ++i) {
        if (i % static_cast<std::size_t>(c.run) == 0) colour = palette[random() % palette.size()];
        const bool clear = static_cast<int>(random() % 100) < c.transparentPct;
        picture[i] = clear ? Pixel{0} : colour;
        const bool unchanged = static_cast<int>(random() % 100) < c.unchangedPct;
        base[i] = unchanged ? picture[i] : palette[random() % palette.size()];
    }
    const imaging::FrameInput<Pixel> frame{picture.data(), base.data(), nullptr, nullptr, kWidth, c.rect};
    const std::size_t area = c.rect.Area();

    ColourIndex cleared;
    ColourIndex asIs;
    std::vector<std::uint8_t> clearedOut(area);
    std::vector<std::uint8_t> asIsOut(area);
    imaging::SymbolChanges changes;
    const bool clearedFits = imaging::ClassifyFrame(frame, true, cleared, clearedOut.data(), &changes);
    const bool asIsFits = imaging::ClassifyFrame(frame, false, asIs, asIsOut.data());

    ColourIndex bothCleared;
    ColourIndex bothAsIs;
    std::vector<std::uint8_t> bothClearedOut(area);
    std::vector<std::uint8_t> bothAsIsOut(area);
    imaging::SymbolChanges bothChanges;
    const imaging::BothClassified both = imaging::ClassifyFrameBothWays(
        frame, bothCleared, bothClearedOut.data(), bothChanges, bothAsIs, bothAsIsOut.data());

    ASSERT_EQ(clearedFits, c.clearedFits);
    ASSERT_EQ(asIsFits, c.asIsFits);
    ASSERT_EQ(both.clearedFits, clearedFits);
    ASSERT_EQ(both.asIsFits, asIsFits);
    if (clearedFits) {
        ASSERT_EQ(bothCleared.Count(), cleared.Count());
        for (int i = 0; i < cleared.Count(); ++i) EXPECT_EQ(bothCleared.Colours()[i], cleared.Colours()[i]) << i;
        EXPECT_EQ(bothClearedOut, clearedOut);
        EXPECT_EQ(bothChanges.cleared, changes.cleared);
        EXPECT_EQ(bothChanges.asIs, changes.asIs);
    }
    if (asIsFits) {
        ASSERT_EQ(bothAsIs.Count(), asIs.Count());
        for (int i = 0; i < asIs.Count(); ++i) EXPECT_EQ(bothAsIs.Colours()[i], asIs.Colours()[i]) << i;
        EXPECT_EQ(bothAsIsOut, asIsOut);
    }
}

// Cases where each way fits, where only the cleared one does (the colours
// that change fit a table, the ones drawn as they are do not), and where
// neither does; with long runs the one pass skips unchanged blocks.
INSTANTIATE_TEST_SUITE_P(
    Frames, ClassifyBothWaysTest,
    ::testing::Values(ClassifyCase{"FewColours", 12, 50, 5, 3, {0, 0, 70, 40}, true, true},
                      ClassifyCase{"MostlyUnchangedLongRuns", 40, 97, 0, 40, {0, 0, 70, 40}, true, true},
                      ClassifyCase{"PartOfTheCanvas", 200, 60, 10, 2, {5, 3, 41, 30}, true, true},
                      ClassifyCase{"OnlyClearedFits", 600, 99, 0, 1, {0, 0, 70, 40}, true, false},
                      ClassifyCase{"NeitherFits", 600, 10, 0, 1, {0, 0, 70, 40}, false, false},
                      ClassifyCase{"AllTransparent", 3, 0, 100, 1, {0, 0, 70, 40}, true, true}),
    [](const ::testing::TestParamInfo<ClassifyCase>& info) { return std::string(info.param.name); });

}  // namespace
