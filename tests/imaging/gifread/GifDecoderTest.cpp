// The frame decoder on hand-made GIFs: each composition rule, looping and
// delays, the cost of the reverse walk, hostile files and file names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "imaging/png/EncoderRegistry.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/png/PngCodec.h"
#include "support/Pictures.h"
#include "support/ReferenceGif.h"
#include "support/TestSupport.h"

namespace {

using imaging::ErrorCode;
using imaging::FrameDimensionTime;
using imaging::GifDecoder;
using testsupport::FrameRecipe;
using testsupport::GifRecipe;

// Index 0 red, 1 green, 2 blue, 3 white.
const std::vector<std::uint32_t> kPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

// Builds a frame by hand; the delay, interlace flag and local table keep FrameRecipe's defaults
// until a test sets them on the returned value. Indices run row by row, and a transparent of -1
// means no index is transparent. Frame(1, 0, 1, 1, {0}) is a single red pixel at x 1.
FrameRecipe Frame(int left, int top, int width, int height, std::vector<std::uint8_t> indices, int disposal = 0,
                int transparent = -1) {
    FrameRecipe frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    frame.indices = std::move(indices);
    frame.disposal = disposal;
    frame.transparentIndex = transparent;
    return frame;
}

// The picture as one letter per pixel: R G B W for the palette, Y for yellow
// (the local tables below), '.' for transparent, '?' for anything else.
std::string Letters(const imaging::Bitmap& picture) {
    std::string text;
    for (int y = 0; y < picture.Height(); ++y) {
        // A slash separates rows, so a 2 x 2 picture whose only visible pixel is a red one at the
        // bottom right reads "../.R".
        if (y > 0) text += '/';
        for (int x = 0; x < picture.Width(); ++x) {
            const std::uint32_t p = testsupport::PixelAt(picture, x, y);
            // PixelAt packs a pixel as 0xRRGGBBAA, so the low byte is alpha. It is tested first
            // because the colour under zero alpha does not matter. A partly transparent pixel
            // equals none of the exact values below and turns into '?', which no expected text
            // contains.
            if ((p & 0xFF) == 0)
                text += '.';
            else if (p == 0xFF0000FF)
                text += 'R';
            else if (p == 0x00FF00FF)
                text += 'G';
            else if (p == 0x0000FFFF)
                text += 'B';
            else if (p == 0xFFFFFFFF)
                text += 'W';
            else if (p == 0xFFFF00FF)
                text += 'Y';
            else
                text += '?';
        }
    }
    return text;
}

// Why the decoder has no image, as a code; nothing when it has one.
std::optional<ErrorCode> FailureCode(const GifDecoder& decoder) {
    // Reducing the failure to its code lets one comparison cover both outcomes: an image that
    // opened gives nullopt, which equals the nullopt a test case stores for "no failure expected".
    const std::optional<imaging::Error>& failure = decoder.OpenFailure();
    return failure ? std::optional<ErrorCode>(failure->code) : std::nullopt;
}

// Shared base of the tests here. gtest builds a new fixture for each test, so each one writes into
// its own temporary folder; the parameterised suites add WithParamInterface to it instead of
// repeating these helpers.
class GifDecoderTest : public ::testing::Test {
protected:
    // Returns the path so that the call can sit inside a decoder's constructor. With the default
    // name a second call in the same test writes to the same path, so a test that needs two
    // different files at once must name them.
    std::filesystem::path Write(const std::vector<std::uint8_t>& bytes, const std::string& name = "t.gif") {
        const auto path = dir_ / name;
        testsupport::WriteFile(path, bytes);
        return path;
    }
    std::filesystem::path Write(const GifRecipe& gifRecipe, const std::string& name = "t.gif") {
        return Write(testsupport::BuildGif(gifRecipe), name);
    }
    testsupport::TempDir dir_;
};

// One row of the composition table: the recipe is encoded by Bytes, decoded, and each frame is
// compared with its letters. The length of frames is also the expected frame count.
struct CompositionCase {
    const char* name;
    GifRecipe gifRecipe;
    std::vector<std::string> frames;  // expected letters of every frame
    int shrinkScreenTo = 0;           // giflib writes no frame outside the screen: made smaller afterwards
};

std::vector<std::uint8_t> Bytes(const CompositionCase& c) {
    std::vector<std::uint8_t> bytes = testsupport::BuildGif(c.gifRecipe);
    // Patches the encoded screen size in place. A GIF stores width in bytes 6 and 7 and height in
    // bytes 8 and 9, low byte first. The one value serves for both sides, so a shrunken screen is
    // square and at most 255 pixels wide; 3 gives the bytes 3, 0, 3, 0.
    if (c.shrinkScreenTo > 0) {
        bytes[6] = bytes[8] = static_cast<std::uint8_t>(c.shrinkScreenTo);
        bytes[7] = bytes[9] = 0;
    }
    return bytes;
}

// Each frame without a local table draws from kPalette, so indices 0 to 3 read as R, G, B and W in
// the expected letters. A test that needs another global table replaces it on the returned recipe.
GifRecipe Screen(int width, int height, std::vector<FrameRecipe> frames) {
    GifRecipe gifRecipe;
    gifRecipe.width = width;
    gifRecipe.height = height;
    gifRecipe.globalPalette = kPalette;
    gifRecipe.frames = std::move(frames);
    return gifRecipe;
}

// Each case states one rule as letters per frame. A frame's disposal takes effect after it has
// been shown, so its result is visible in the letters of the frame that follows, which is why a
// disposal under test is never on the last frame.
std::vector<CompositionCase> CompositionCases() {
    std::vector<CompositionCase> cases;
    cases.push_back(
        {"PartialFirstFrameLeavesTheRestTransparent", Screen(3, 1, {Frame(1, 0, 1, 1, {0})}), {".R."}});
    cases.push_back({"KeepLeavesTheFrame",
                     Screen(3, 1, {Frame(0, 0, 3, 1, {0, 0, 0}, 1), Frame(0, 0, 1, 1, {1})}),
                     {"RRR", "GRR"}});
    cases.push_back({"UnspecifiedDisposalLeavesTheFrame",
                     Screen(3, 1, {Frame(0, 0, 3, 1, {0, 0, 0}, 0), Frame(2, 0, 1, 1, {2})}),
                     {"RRR", "RRB"}});
    // Frame 1 puts green at x 1 and is cleared after showing. Frame 2 then draws blue at x 0, so x
    // 1 is transparent rather than the red that lay beneath: "B.R".
    cases.push_back(
        {"BackgroundClearsTheRectangleToTransparent",
         Screen(3, 1, {Frame(0, 0, 3, 1, {0, 0, 0}), Frame(1, 0, 1, 1, {1}, 2), Frame(0, 0, 1, 1, {2})}),
         {"RRR", "RGR", "B.R"}});
    // Index 3 is transparent in frame 1, so x 0 still shows red there: "RGR". Its disposal clears
    // the whole 2 x 1 rectangle, including the pixel it did not draw, which leaves "..B" once blue
    // lands at x 2.
    cases.push_back(
        {"BackgroundClearsTransparentPixelsOfTheRectangleToo",
         Screen(3, 1,
                {Frame(0, 0, 3, 1, {0, 0, 0}), Frame(0, 0, 2, 1, {3, 1}, 2, 3), Frame(2, 0, 1, 1, {2})}),
         {"RRR", "RGR", "..B"}});
    cases.push_back(
        {"PreviousRestoresAfterAPartialFrame",
         Screen(3, 1, {Frame(0, 0, 3, 1, {0, 0, 0}), Frame(0, 0, 2, 1, {1, 1}, 3), Frame(2, 0, 1, 1, {2})}),
         {"RRR", "GGR", "RRB"}});
    // There is no earlier canvas to go back to, so restoring means the empty one from before frame
    // 0. Green at x 0 then stands alone: "G..".
    cases.push_back({"PreviousOnTheFirstFrameRestoresTransparency",
                     Screen(3, 1, {Frame(0, 0, 3, 1, {0, 0, 0}, 3), Frame(0, 0, 1, 1, {1})}),
                     {"RRR", "G.."}});
    // Frames 1 and 2 both restore, so each is drawn over the "RR" of frame 0 and not over the
    // other. Had frame 2 gone back just to what frame 1 showed, it would read "GB" and not "RB".
    cases.push_back({"ChainedPreviousRestoresTheLastKeptCanvas",
                     Screen(2, 1,
                            {Frame(0, 0, 2, 1, {0, 0}), Frame(0, 0, 1, 1, {1}, 3), Frame(1, 0, 1, 1, {2}, 3),
                             Frame(0, 0, 1, 1, {3})}),
                     {"RR", "GR", "RB", "WR"}});
    cases.push_back(
        {"DisposalFourActsAsPrevious",
         Screen(2, 1, {Frame(0, 0, 2, 1, {0, 0}), Frame(0, 0, 1, 1, {1}, 4), Frame(1, 0, 1, 1, {2})}),
         {"RR", "GR", "RB"}});
    // The transparent pixels of frame 1 let the canvas through, and that canvas was just cleared
    // by frame 0's disposal. The next case has the same pixels over a kept canvas and shows red in
    // their place.
    cases.push_back({"TransparentFrameOverADisposedBackground",
                     Screen(3, 1, {Frame(0, 0, 3, 1, {0, 0, 0}, 2), Frame(0, 0, 3, 1, {3, 1, 3}, 0, 3)}),
                     {"RRR", ".G."}});
    cases.push_back({"TransparentIndexLeavesTheCanvas",
                     Screen(3, 1, {Frame(0, 0, 3, 1, {0, 0, 0}), Frame(0, 0, 3, 1, {3, 1, 3}, 0, 3)}),
                     {"RRR", "RGR"}});
    // The screen is cut from 8 x 8 to 2 x 2 after encoding. Of the first frame just its top left
    // pixel, index 0 at (1,1), remains visible; the second lies wholly outside at (5,5), yet still
    // counts as a frame that repeats the picture.
    cases.push_back(
        {"FramesAreClippedToTheScreen",
         Screen(8, 8, {Frame(1, 1, 3, 3, {0, 1, 2, 1, 2, 3, 2, 3, 0}), Frame(5, 5, 2, 1, {1, 1})}),
         {"../.R", "../.R"},
         2});
    {
        // Interlaced data holds these ten rows in the order 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. A
        // decoder that ignored the flag would give R/R/R/B/B/G/W/G/W/G, so the letters tell the
        // two apart.
        FrameRecipe interlaced = Frame(0, 0, 1, 10, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1});
        interlaced.interlaced = true;
        cases.push_back({"InterlacedRowsLandInPlace", Screen(1, 10, {interlaced}), {"R/G/B/W/R/G/B/W/R/G"}});
    }
    {
        // Here index 0 is yellow and index 1 blue. The third frame brings no table and its index 1
        // is green again, which shows that a local table lasts for one frame.
        FrameRecipe local = Frame(0, 0, 2, 1, {0, 1});
        local.localPalette = {0xFFFF00, 0x0000FF};
        cases.push_back({"LocalTableReplacesTheGlobalOne",
                         Screen(3, 1, {Frame(0, 0, 3, 1, {0, 0, 0}), local, Frame(2, 0, 1, 1, {1})}),
                         {"RRR", "YBR", "YBG"}});
    }
    {
        // With two colours in the table, index 3 in the second frame has no colour. That pixel is
        // left as it was, so green stays at x 1 and the frame reads "RG".
        GifRecipe gifRecipe = Screen(2, 1, {Frame(0, 0, 2, 1, {1, 1}), Frame(0, 0, 2, 1, {0, 3})});
        gifRecipe.globalPalette = {0xFF0000, 0x00FF00};  // indices 2 and 3 are outside
        cases.push_back({"IndexOutsideTheTableLeavesTheCanvas", gifRecipe, {"GG", "RG"}});
    }
    for (const bool interlaced : {false, true}) {
        // Wider than the screen and too big to buffer whole: decoded in chunks.
        constexpr int kWidth = 65535;
        constexpr int kHeight = 70;
        FrameRecipe big = Frame(0, 0, kWidth, kHeight, {});
        big.interlaced = interlaced;
        big.indices.resize(static_cast<std::size_t>(kWidth) * kHeight);
        // The index is (x + 2y) mod 4, so neighbouring rows differ by two steps: row 0 starts 0,
        // 1, 2 (RGB), row 1 starts 2, 3, 0 (BWR) and row 2 starts 0, 1, 2 again. A row put one
        // place too high or low would show in the 3 x 3 corner that is left.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                big.indices[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)] =
                    static_cast<std::uint8_t>((x + 2 * y) % 4);
        cases.push_back({interlaced ? "HugeInterlacedFrameIsClipped" : "HugeFrameIsClipped",
                         Screen(kWidth, kHeight, {big}),
                         {"RGB/BWR/RGB"},
                         3});
    }
    // A frame without pixels must not be dropped, as that would shift the number of each frame
    // after it.
    cases.push_back({"ZeroSizeFrameIsAFrame",
                     Screen(2, 1, {Frame(0, 0, 2, 1, {0, 1}), Frame(0, 0, 0, 0, {})}),
                     {"RG", "RG"}});
    return cases;
}

// gtest finds this by its name and signature and prints the case's name in failure messages
// instead of dumping the bytes of the struct.
void PrintTo(const CompositionCase& c, std::ostream* os) { *os << c.name; }

class CompositionTest : public GifDecoderTest, public ::testing::WithParamInterface<CompositionCase> {};

// Walks from the last frame to the first, so most selections go back to a canvas before the one
// just shown. The transparency flag is checked against the letters: it has to be set exactly when
// the expected text holds a '.'.
TEST_P(CompositionTest, ComposesLikeBrowsers) {
    const CompositionCase& c = GetParam();
    GifDecoder decoder(Write(Bytes(c)));
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    ASSERT_EQ(decoder.GetFrameCount(FrameDimensionTime), c.frames.size());
    // Backwards, the way the reversal reads them.
    for (std::uint32_t i = static_cast<std::uint32_t>(c.frames.size()); i-- > 0;) {
        ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
        EXPECT_EQ(Letters(decoder.ActiveFrame()), c.frames[i]) << "frame " << i;
        EXPECT_EQ(decoder.ActiveFrameHasTransparency(), c.frames[i].find('.') != std::string::npos);
    }
}

// Runs the same recipes through the check that neighbouring frames are equal outside the area the
// decoder reports for them; an empty text means no difference was found.
TEST_P(CompositionTest, NeighboursDifferOnlyInTheirChangedArea) {
    GifDecoder decoder(Write(Bytes(GetParam())));
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    EXPECT_EQ(testsupport::ChangeOutsideArea(decoder), "");
}

INSTANTIATE_TEST_SUITE_P(Rules, CompositionTest, ::testing::ValuesIn(CompositionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The area reported between frames: the later frame's rectangle, with the
// earlier one's when its disposal takes it away, clipped to the screen.
struct ChangedAreaCase {
    const char* name;
    int disposal;            // of the first frame
    FrameRecipe second;        // drawn after it
    // The two may come in either order: the "Kept" case asks about 1 then 0 and expects the same
    // kind of answer as 0 then 1.
    std::uint32_t from, to;  // frames asked about (of three)
    imaging::FrameRect want;
};
void PrintTo(const ChangedAreaCase& c, std::ostream* os) { *os << c.name; }

class ChangedAreaTest : public GifDecoderTest, public ::testing::WithParamInterface<ChangedAreaCase> {};

// The first frame covers (1,1) to (2,2), and a one-pixel third frame makes frame 2 exist for the
// cases that ask about it. Besides the exact rectangle, the pictures themselves are compared, so a
// reported area that is too small fails even if the table agreed with it.
TEST_P(ChangedAreaTest, IsTheRectanglesThatCanChange) {
    const ChangedAreaCase& c = GetParam();
    GifDecoder decoder(
        Write(Screen(8, 6, {Frame(1, 1, 2, 2, {0, 1, 2, 3}, c.disposal), c.second, Frame(0, 0, 1, 1, {3})})));
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    EXPECT_EQ(decoder.ChangedArea(c.from, c.to), c.want);
    EXPECT_EQ(testsupport::ChangeOutsideArea(decoder), "");
}

// Traced for "Cleared": the first rectangle spans x 1 to 2 and y 1 to 2, the second x 4 to 5 and y
// 3 to 4. Disposal 2 wipes the first, so the area covers both: left 1, top 1, width 5, height 4.
// "ReachesOutside" starts at (6,4) on an 8 x 6 screen, which leaves 2 x 2 of its 5 x 5. Frames
// that are not neighbours, or do not exist, give the whole screen.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedAreaTest,
    ::testing::Values(
        ChangedAreaCase{"Unspecified", 0, Frame(4, 3, 2, 2, {1, 1, 1, 1}), 0, 1, {4, 3, 2, 2}},
        ChangedAreaCase{"Kept", 1, Frame(4, 3, 2, 2, {1, 1, 1, 1}), 1, 0, {4, 3, 2, 2}},
        ChangedAreaCase{"Cleared", 2, Frame(4, 3, 2, 2, {1, 1, 1, 1}), 0, 1, {1, 1, 5, 4}},
        ChangedAreaCase{"Restored", 3, Frame(4, 3, 2, 2, {1, 1, 1, 1}), 0, 1, {1, 1, 5, 4}},
        ChangedAreaCase{
            "ReachesOutside", 0, Frame(6, 4, 5, 5, std::vector<std::uint8_t>(25, 2)), 0, 1, {6, 4, 2, 2}},
        ChangedAreaCase{"WhollyOutside", 0, Frame(9, 7, 1, 1, {2}), 0, 1, {}},
        ChangedAreaCase{"NotNeighbours", 0, Frame(4, 3, 2, 2, {1, 1, 1, 1}), 0, 2, {0, 0, 8, 6}},
        ChangedAreaCase{"SameFrame", 0, Frame(4, 3, 2, 2, {1, 1, 1, 1}), 1, 1, {0, 0, 8, 6}},
        ChangedAreaCase{"PastTheLast", 0, Frame(4, 3, 2, 2, {1, 1, 1, 1}), 2, 3, {0, 0, 8, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a save reports as changed since the save before: the areas of the
// steps walked between the two, the whole screen where a step is not to a
// neighbour, nothing for the same frame again.
TEST_F(GifDecoderTest, SaveReportsTheAreaChangedSinceTheSaveBefore) {
    GifDecoder decoder(Write(Screen(8, 6,
                                    {Frame(1, 1, 2, 2, {0, 1, 2, 3}, 2), Frame(4, 3, 2, 2, {1, 1, 1, 1}),
                                     Frame(0, 0, 1, 1, {3})})));
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    const imaging::FrameRect screen{0, 0, 8, 6};
    // Before the first save there is nothing to compare with, and the reported area is the empty
    // rectangle.
    EXPECT_EQ(decoder.SavedChange(), imaging::FrameRect{});
    imaging::FrameFile file(dir_ / "frame.png");
    struct Step {
        std::vector<std::uint32_t> selects;  // before the save
        imaging::FrameRect want;
    };
    // The rows depend on each other, since each starts from the frame the row before left
    // selected. Row 1 has no earlier save, so it reports the whole screen. Row 3 walks 1, 0, 1, 0,
    // staying between the same two neighbours. Row 5 jumps from 0 to 2, which is no neighbour
    // step. Row 6 walks back through both pairs and reports their union.
    const Step steps[] = {
        {{2}, screen},
        {{1}, decoder.ChangedArea(1, 2)},
        {{0, 1, 0}, decoder.ChangedArea(0, 1)},
        {{0}, {}},
        {{2}, screen},
        {{1, 0}, imaging::Union(decoder.ChangedArea(1, 2), decoder.ChangedArea(0, 1))},
    };
    // Holds a copy of the picture at the previous save. It is empty in the first round, which
    // makes the loop below skip the comparison.
    imaging::Bitmap before;
    for (const Step& step : steps) {
        for (const std::uint32_t frame : step.selects)
            ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, frame));
        ASSERT_EQ(decoder.Save(file, imaging::PngEncoderId), std::nullopt);
        EXPECT_EQ(decoder.SavedChange(), step.want) << "after frames " << ::testing::PrintToString(step.selects);
        // Nothing outside the area differs from the picture saved before.
        const imaging::Bitmap& now = decoder.ActiveFrame();
        const imaging::FrameRect area = decoder.SavedChange();
        for (int y = 0; y < now.Height() && !before.Empty(); ++y) {
            for (int x = 0; x < now.Width(); ++x) {
                // The right and bottom edges are exclusive, so an empty rectangle contains no
                // pixel. After the row that selects the same frame again, the whole picture is
                // therefore compared.
                const bool inside =
                    x >= area.left && x < area.left + area.width && y >= area.top && y < area.top + area.height;
                if (!inside) {
                    ASSERT_EQ(std::memcmp(before.Row(y) + 4 * x, now.Row(y) + 4 * x, 4), 0) << x << "," << y;
                }
            }
        }
        before = now;
    }
}

class LoopCountTest : public GifDecoderTest,
                      public ::testing::WithParamInterface<std::optional<std::uint16_t>> {};

// A loop count of nullopt stands for a file without a looping extension, which differs from 0, the
// value for looping forever. The delays cover zero and 65535, the largest a 16-bit field can hold,
// and asking past the last frame gives 0 instead of an error.
TEST_P(LoopCountTest, ReportsDelaysAndLoopCount) {
    const std::optional<std::uint16_t> loop = GetParam();
    GifRecipe gifRecipe = Screen(1, 1,
                             {testsupport::SolidFrame(1, 1, 0, 5), testsupport::SolidFrame(1, 1, 1, 0),
                              testsupport::SolidFrame(1, 1, 2, 65535)});
    gifRecipe.loopCount = loop;
    GifDecoder decoder(Write(gifRecipe));
    ASSERT_TRUE(decoder.HasImage());
    EXPECT_EQ(decoder.LoopCount(), loop);
    EXPECT_EQ(decoder.FrameDelay(0), 5);
    EXPECT_EQ(decoder.FrameDelay(1), 0);
    EXPECT_EQ(decoder.FrameDelay(2), 65535);
    EXPECT_EQ(decoder.FrameDelay(3), 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopCountTest,
                         ::testing::Values(std::nullopt, std::optional<std::uint16_t>{0},
                                           std::optional<std::uint16_t>{7},
                                           std::optional<std::uint16_t>{65535}),
                         [](const auto& info) {
                             return info.param ? "Count" + std::to_string(*info.param) : std::string("None");
                         });

TEST_F(GifDecoderTest, ListsTheTimeDimension) {
    GifDecoder decoder(Write(Screen(1, 1, {testsupport::SolidFrame(1, 1, 0)})));
    ASSERT_EQ(decoder.GetFrameDimensionsCount(), 1u);
    imaging::Guid list[1];
    ASSERT_EQ(decoder.GetFrameDimensionsList(list, 1), 1u);
    EXPECT_EQ(list[0], FrameDimensionTime);
    // The second argument is the room in the list: with 0 nothing is reported as written.
    EXPECT_EQ(decoder.GetFrameDimensionsList(list, 0), 0u);
    EXPECT_EQ(decoder.GetFrameCount(imaging::PngEncoderId), 0u);
    // A frame or dimension the file does not have is an error that names it.
    for (const auto& asked : {std::pair{imaging::PngEncoderId, 0u}, std::pair{FrameDimensionTime, 1u}}) {
        const std::optional<imaging::Error> error =
            testsupport::ErrorOf([&] { decoder.SelectActiveFrame(asked.first, asked.second); });
        ASSERT_TRUE(error);
        EXPECT_EQ(imaging::Describe(*error), "there is no frame " + std::to_string(asked.second));
    }
    // What the failed selects left is still the presented frame.
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 0));
    EXPECT_EQ(decoder.ActiveFrame().Width(), 1);
}

// Frame k of a long file: a 2x1 picture whose left pixel cycles through the
// palette; the right one is drawn only by frame 0 and kept.
GifRecipe LongFile(int frames) {
    // Frames after the first cover just the left pixel and keep the canvas, so frame k depends on
    // frame 0 for its white right pixel. Any shortcut that loses the earlier canvas shows as a
    // missing W.
    GifRecipe gifRecipe = Screen(2, 1, {});
    gifRecipe.frames.push_back(Frame(0, 0, 2, 1, {0, 3}));
    for (int k = 1; k < frames; ++k)
        gifRecipe.frames.push_back(Frame(0, 0, 1, 1, {static_cast<std::uint8_t>(k % 4)}));
    return gifRecipe;
}

// What LongFile's frame k looks like.
std::string Expected(std::uint32_t k) { return {"RGBW"[k % 4], 'W'}; }

class ReverseWalkTest : public GifDecoderTest, public ::testing::WithParamInterface<int> {};

// Decoding from the start for each step back would cost n(n+1)/2 decodes, 500500 for 1000 frames.
// The bound of 3n allows 3000, so the walk has to reuse canvases. Each picture is checked too, so
// the count cannot be met by giving wrong frames.
TEST_P(ReverseWalkTest, CostsAtMostThreeDecodesPerFrame) {
    const int n = GetParam();
    GifDecoder decoder(Write(LongFile(n)));
    ASSERT_EQ(decoder.GetFrameCount(FrameDimensionTime), static_cast<std::uint32_t>(n));
    for (int i = n - 1; i >= 0; --i) {
        ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, static_cast<std::uint32_t>(i)));
        ASSERT_EQ(Letters(decoder.ActiveFrame()), Expected(static_cast<std::uint32_t>(i))) << "frame " << i;
    }
    EXPECT_LE(decoder.DecodeCount(), 3u * static_cast<std::uint64_t>(n));
}

INSTANTIATE_TEST_SUITE_P(Frames, ReverseWalkTest, ::testing::Values(1, 2, 100, 1000),
                         [](const auto& info) { return "Frames" + std::to_string(info.param); });

TEST_F(GifDecoderTest, TightMemoryGivesTheSameFramesWithinTheDecodeBound) {
    // Frames with disposals, transparency and a local table, so the stored
    // canvases differ; with almost no memory they go to temporary files.
    GifRecipe gifRecipe = Screen(5, 3, {});
    for (int k = 0; k < 150; ++k) {
        // The moduli 3, 2, 4, 5 and 7 run at different rates, so positions, disposals,
        // transparency and local tables meet in many combinations. The largest offsets, 2 and 1,
        // still keep the 3 x 2 frame inside the 5 x 3 screen.
        FrameRecipe frame = Frame(k % 3, k % 2, 3, 2, {static_cast<std::uint8_t>(k % 4), 1, 2, 3, 0, 1}, k % 4,
                                k % 5 == 0 ? 3 : -1);
        if (k % 7 == 0) frame.localPalette = {0xFFFF00, 0x00FF00, 0x0000FF, 0xFF0000};
        gifRecipe.frames.push_back(frame);
    }
    const auto path = Write(gifRecipe);
    GifDecoder roomy(path);
    GifDecoder tight(path);
    // Set before the first selection, so the limit applies during the whole walk.
    tight.SetMemoryBudget(1);
    for (std::uint32_t i = 150; i-- > 0;) {
        ASSERT_NO_THROW(roomy.SelectActiveFrame(FrameDimensionTime, i));
        ASSERT_NO_THROW(tight.SelectActiveFrame(FrameDimensionTime, i));
        ASSERT_EQ(tight.ActiveFrame(), roomy.ActiveFrame()) << "frame " << i;
        ASSERT_EQ(tight.ActiveFrameHasTransparency(), roomy.ActiveFrameHasTransparency());
    }
    EXPECT_EQ(roomy.DecodeCount(), 150u);  // everything fits: one decode each
    EXPECT_LE(tight.DecodeCount(), 3u * 150u);
    // More than one decode per frame shows that the small budget really forced some frames to be
    // decoded again; without this check the test could pass with the budget having no effect.
    EXPECT_GT(tight.DecodeCount(), 150u);
}

TEST_F(GifDecoderTest, ForwardWalkDecodesEachFrameOnce) {
    GifDecoder decoder(Write(LongFile(300)));
    for (std::uint32_t i = 0; i < 300; ++i)
        ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
    // Exactly one decode per frame: each selection builds on the canvas the one before left, and
    // nothing is decoded ahead or twice.
    EXPECT_EQ(decoder.DecodeCount(), 300u);
}

TEST_F(GifDecoderTest, RandomAccessGivesTheSameFrames) {
    GifDecoder decoder(Write(LongFile(400)));
    // The fixed seed repeats the same sequence of jumps on each run, so a failing frame can be
    // found again.
    std::mt19937 random(7);
    for (int step = 0; step < 200; ++step) {
        const auto i = static_cast<std::uint32_t>(random() % 400);
        ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
        ASSERT_EQ(Letters(decoder.ActiveFrame()), Expected(i)) << "frame " << i;
    }
}

TEST_F(GifDecoderTest, ManyLocalTablesStayExact) {
    // Every frame brings its own table of new colours, far more than 16-bit
    // indices can hold at once, and keeps a column of its colours.
    constexpr int kFrames = 600;
    constexpr int kWidth = 256;
    // Frames come in pairs on the same row: frame k draws row k / 2, so 600 frames fill 300 rows
    // and each row is drawn twice.
    GifRecipe gifRecipe;
    gifRecipe.width = kWidth;
    gifRecipe.height = kFrames / 2;
    for (int k = 0; k < kFrames; ++k) {
        FrameRecipe frame = Frame(0, k / 2, kWidth, 1, {});
        for (int x = 0; x < kWidth; ++x) {
            frame.indices.push_back(static_cast<std::uint8_t>(x));
            // The colour is k * 256 + x, a different one for each pixel of each frame, up to
            // 153599. Once the last frame is drawn the canvas alone shows 300 * 256 = 76800
            // colours, more than the 65536 that 16 bits can number.
            frame.localPalette.push_back(static_cast<std::uint32_t>(k * kWidth + x));
        }
        frame.left = 0;
        gifRecipe.frames.push_back(frame);
    }
    GifDecoder decoder(Write(gifRecipe));
    ASSERT_TRUE(decoder.HasImage());
    // The order mixes steps back, a step to a neighbour and a long jump forward from 0 to 598.
    for (const std::uint32_t i : {599u, 300u, 1u, 0u, 598u}) {
        ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
        const imaging::Bitmap& picture = decoder.ActiveFrame();
        for (int y = 0; y < gifRecipe.height; ++y) {
            // Row y holds frame 2y+1 once drawn, frame 2y before that.
            const int shown = static_cast<int>(i) >= 2 * y + 1 ? 2 * y + 1
                              : static_cast<int>(i) >= 2 * y   ? 2 * y
                                                               : -1;
            // A step of 37 samples seven columns of each row, 0 to 222, which keeps the test
            // quick.
            for (int x = 0; x < kWidth; x += 37) {
                // PixelAt has alpha in the low byte, so the 24-bit colour moves up by 8 and gets
                // full alpha. With frame 300 selected, row 149 shows frame 299, row 150 shows
                // frame 300, and row 151 has not been drawn, so there alpha alone is compared with
                // 0.
                const std::uint32_t want =
                    shown < 0 ? 0 : (static_cast<std::uint32_t>(shown * kWidth + x) << 8) | 0xFF;
                const std::uint32_t got = testsupport::PixelAt(picture, x, y);
                ASSERT_EQ(shown < 0 ? got & 0xFF : got, want) << "frame " << i << " at " << x << "," << y;
            }
        }
    }
}

// Canvases of several megabytes are stored in pieces; with 8-bit and 16-bit
// indices, in memory and in temporary files, every frame comes back whole.
TEST_F(GifDecoderTest, CanvasesOfSeveralMegabytesComeBackWhole) {
    GifRecipe gifRecipe = Screen(1200, 1000, {});
    // A full first frame, then blocks here and there; the later ones bring
    // tables of their own, so the canvas needs 16-bit indices part-way.
    FrameRecipe first = Frame(0, 0, 1200, 1000, {});
    // Runs of 997 pixels do not line up with rows of 1200, so neighbouring rows differ and a
    // stretch of canvas put back one row off would be noticed.
    for (int i = 0; i < 1200 * 1000; ++i) first.indices.push_back(static_cast<std::uint8_t>((i / 997) % 4));
    gifRecipe.frames.push_back(first);
    for (int k = 1; k < 7; ++k) {
        // The blocks lie on a diagonal and the last ends at (1036, 856), inside the 1200 x 1000
        // screen. Blocks 3 and 6 are cleared after showing; with block 6 being the last frame,
        // block 3's clearing is what a later picture shows.
        FrameRecipe block = Frame(170 * k, 140 * k, 16, 16, {}, k % 3 == 0 ? 2 : 0);
        for (int i = 0; i < 256; ++i) block.indices.push_back(static_cast<std::uint8_t>(i));
        // Blocks 3 to 6 use all 256 indices with a table of their own. Blocks 1 and 2 use the
        // global table, which has four colours, so their indices are masked to 0 to 3.
        if (k >= 3)
            for (std::uint32_t i = 0; i < 256; ++i) block.localPalette.push_back(i * 0x010203u + 0x100000u * static_cast<std::uint32_t>(k));
        else
            for (int i = 0; i < 256; ++i) block.indices[static_cast<std::size_t>(i)] &= 3;
        gifRecipe.frames.push_back(block);
    }
    const auto path = Write(gifRecipe);
    // The expected pictures come from a separate reader, as spelling out 1.2 million pixels per
    // frame as letters is not practical.
    const testsupport::ComposedGif reference = testsupport::ReadComposedGif(path);
    ASSERT_EQ(reference.frames.size(), 7u);
    GifDecoder roomy(path);
    GifDecoder tight(path);
    tight.SetMemoryBudget(1);
    for (std::uint32_t i = 7; i-- > 0;) {
        for (GifDecoder* decoder : {&roomy, &tight}) {
            ASSERT_NO_THROW(decoder->SelectActiveFrame(FrameDimensionTime, i));
            ASSERT_TRUE(testsupport::SamePicture(decoder->ActiveFrame(), reference.frames[i]))
                << "frame " << i << (decoder == &tight ? " (tight)" : " (roomy)");
        }
    }
}

TEST_F(GifDecoderTest, ReleaseKeepsSizesAndCounts) {
    GifRecipe gifRecipe =
        Screen(2, 1, {testsupport::SolidFrame(2, 1, 0, 4), testsupport::SolidFrame(2, 1, 1, 9)});
    gifRecipe.loopCount = 0;
    GifDecoder decoder(Write(gifRecipe));
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 1));
    // After the release the size, frame count, delays and loop count must still answer, even
    // though a frame was selected and its canvas held just before.
    decoder.Release();
    EXPECT_TRUE(decoder.HasImage());
    EXPECT_EQ(decoder.Width(), 2);
    EXPECT_EQ(decoder.Height(), 1);
    EXPECT_EQ(decoder.GetFrameCount(FrameDimensionTime), 2u);
    EXPECT_EQ(decoder.FrameDelay(1), 9);
    EXPECT_EQ(decoder.LoopCount(), std::optional<std::uint16_t>(0));
    // Selecting a frame of a released file changes nothing, without an error.
    EXPECT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 0));
}

TEST_F(GifDecoderTest, CancelledProgressStopsIndexingAndComposing) {
    const auto path = Write(LongFile(50));
    // A callback that returns false asks the decoder to stop. While the file is being opened this
    // cannot surface as an exception from a selection, so it is kept as the open failure with code
    // Cancelled.
    GifDecoder cancelled(path, [] { return false; });
    EXPECT_FALSE(cancelled.HasImage());
    EXPECT_EQ(FailureCode(cancelled), ErrorCode::Cancelled);
    EXPECT_EQ(cancelled.GetFrameCount(FrameDimensionTime), 0u);

    int calls = 0;
    GifDecoder decoder(path, [&calls] {
        ++calls;
        return true;
    });
    ASSERT_TRUE(decoder.HasImage());
    EXPECT_GT(calls, 0);
    // The file was indexed with a callback that lets it go on; replacing it now moves the stop
    // into composing, where the selection throws instead.
    decoder.SetProgressCallback([] { return false; });
    const std::optional<imaging::Error> stopped =
        testsupport::ErrorOf([&] { decoder.SelectActiveFrame(FrameDimensionTime, 49); });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->code, ErrorCode::Cancelled);
    // An empty callback removes the stop. The same selection must then succeed, so the cancelled
    // attempt may not leave a half-drawn canvas behind: frame 49 has 49 mod 4 = 1, green, beside
    // the white pixel of frame 0.
    decoder.SetProgressCallback({});
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 49));
    EXPECT_EQ(Letters(decoder.ActiveFrame()), "GW");
}

TEST_F(GifDecoderTest, SavesThePresentedFrameAsPng) {
    GifDecoder decoder(Write(Screen(3, 1, {Frame(1, 0, 1, 1, {2})})));
    const auto png = dir_ / "frame.png";
    const auto codeOf = [](const std::optional<imaging::Error>& failure) {
        return failure ? std::optional<ErrorCode>(failure->code) : std::nullopt;
    };
    // A failed save reports why and never throws.
    EXPECT_EQ(codeOf(decoder.Save(png, imaging::PngEncoderId)), ErrorCode::EmptyPicture);  // nothing presented yet
    EXPECT_FALSE(std::filesystem::exists(png));
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 0));
    // FrameDimensionTime is a valid id but names no encoder, so it tests the refusal of an unknown
    // one.
    EXPECT_EQ(codeOf(decoder.Save(png, FrameDimensionTime)), ErrorCode::NoSuchEncoder);
    ASSERT_EQ(decoder.Save(png, imaging::PngEncoderId), std::nullopt);
    EXPECT_EQ(Letters(imaging::ReadPng(png)), ".B.");
    const std::optional<imaging::Error> missing = decoder.Save(dir_ / "missing folder" / "x.png", imaging::PngEncoderId);
    ASSERT_TRUE(missing);
    // The cause from the operating system has to survive inside the error, so that a caller can
    // tell a missing folder from other failures to write.
    EXPECT_EQ(imaging::SystemCause(*missing), std::errc::no_such_file_or_directory) << imaging::Describe(*missing);
}

TEST_F(GifDecoderTest, OpensNamesWithSpacesAndNonAsciiLetters) {
    const auto folder = dir_.Path() / "dossier été 動画";
    std::filesystem::create_directory(folder);
    const auto path = folder / "anim ñ ü 猫.gif";
    testsupport::WriteFile(path, testsupport::BuildGif(Screen(1, 1, {testsupport::SolidFrame(1, 1, 3)})));
    GifDecoder decoder(path);
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 0));
    EXPECT_EQ(Letters(decoder.ActiveFrame()), "W");
}

// --- hostile input ---

std::vector<std::uint8_t> Header(int width, int height, bool globalTable = true) {
    // Builds the start of a GIF byte by byte, since the recipes can describe only well-formed
    // files. Width and height are stored low byte first, so 16385 becomes 0x01, 0x40. With the
    // table, black and white, the result is 19 bytes long, otherwise 13; the caller adds the
    // records and the trailer.
    std::vector<std::uint8_t> bytes = {'G', 'I', 'F', '8', '9', 'a'};
    bytes.push_back(static_cast<std::uint8_t>(width & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(width >> 8));
    bytes.push_back(static_cast<std::uint8_t>(height & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(height >> 8));
    bytes.push_back(globalTable ? 0x80 : 0x00);  // two colours
    bytes.push_back(0);
    bytes.push_back(0);
    if (globalTable) bytes.insert(bytes.end(), {0, 0, 0, 255, 255, 255});
    return bytes;
}

// An image record with a rectangle and raw bytes after the code size.
void AddImage(std::vector<std::uint8_t>& bytes, int left, int top, int width, int height,
              const std::vector<std::uint8_t>& data, std::uint8_t codeSize = 2) {
    // Writes the separator, the rectangle, a flags byte of 0 (no local table, not interlaced), the
    // code size and the data. Nothing checks that the data fits the rectangle, which is what the
    // damaged cases rely on.
    bytes.push_back(0x2C);
    for (const int v : {left, top, width, height}) {
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(codeSize);
    // A sub-block holds at most 255 bytes, as its length is a single byte. 3000 bytes become
    // eleven blocks of 255 and one of 195; empty data writes no block at all, just the terminator
    // below.
    for (std::size_t i = 0; i < data.size(); i += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - i);
        bytes.push_back(static_cast<std::uint8_t>(n));
        bytes.insert(bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                     data.begin() + static_cast<std::ptrdiff_t>(i + n));
    }
    bytes.push_back(0);
}

// Either failure is set and the file must be refused with that code, or it is nullopt and frames
// gives the count to expect. The frames of an accepted file must be selectable, but their pixels
// are not compared.
struct HostileCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<ErrorCode> failure;  // expected failure; nothing: an image is expected
    int frames = 0;                    // expected frame count when there is an image
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

std::vector<HostileCase> HostileCases() {
    // The cases follow the order of the file: signature, screen, colour table, records, then image
    // data. Damage before the first image makes the file fail; damage inside image data does not,
    // and the image still counts as a frame.
    std::vector<HostileCase> cases;
    cases.push_back({"Empty", {}, ErrorCode::NotGif});
    cases.push_back({"Png", {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0}, ErrorCode::NotGif});
    cases.push_back({"OtherVersion", {'G', 'I', 'F', '9', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, ErrorCode::NotGif});
    cases.push_back({"CutInSignature", {'G', 'I', 'F', '8'}, ErrorCode::Truncated});
    cases.push_back({"CutInScreen", {'G', 'I', 'F', '8', '9', 'a', 1, 0}, ErrorCode::Truncated});
    {
        auto bytes = Header(1, 1);
        bytes.resize(bytes.size() - 2);
        cases.push_back({"CutInGlobalTable", bytes, ErrorCode::Truncated});
    }
    // The bytes stop after the colour table, with no trailer, so this is a cut file. The same
    // header followed by 0x3B is a complete file without images, which opens with one transparent
    // frame.
    cases.push_back({"NoImageBeforeTheEnd", Header(1, 1), ErrorCode::Truncated});
    {
        auto bytes = Header(1, 1);
        // After the header a record has to begin with 0x2C, 0x21 or 0x3B; 'x' is 0x78 and none of
        // these.
        bytes.push_back('x');
        cases.push_back({"GarbageRecord", bytes, ErrorCode::Damaged});
    }
    {
        auto bytes = Header(65535, 65535);
        // The image itself is a sound single pixel, so the refusal can come from the screen size
        // alone: 65535 x 65535 pixels at four bytes each is about 17 GB.
        AddImage(bytes, 0, 0, 1, 1, {0x44, 0x01});
        bytes.push_back(0x3B);
        cases.push_back({"HugeScreen", bytes, ErrorCode::TooLarge});
    }
    {
        // No image follows, so the size must be judged from the screen itself. If it were not,
        // this would open as a file without images and one blank frame.
        auto bytes = Header(16385, 4096);
        bytes.push_back(0x3B);
        cases.push_back({"ScreenJustOverTheLimit", bytes, ErrorCode::TooLarge});
    }
    {
        auto bytes = Header(0, 5);
        bytes.push_back(0x3B);
        cases.push_back({"ZeroWidthScreen", bytes, ErrorCode::EmptyImage});
    }
    {
        // A frame of 65535 x 65535 on a 2 x 2 screen: only its corner shows.
        auto bytes = Header(2, 2);
        // In 3-bit codes, low bits first, 0x4C 0x01 reads 4 (clear), 1, 5 (end): a single white
        // pixel for a frame of over four thousand million. The second frame starts at 65535, so
        // its far edge, 131070, no longer fits 16 bits.
        AddImage(bytes, 0, 0, 65535, 65535, {0x4C, 0x01});
        AddImage(bytes, 65535, 65535, 65535, 65535, {0x4C, 0x01});
        bytes.push_back(0x3B);
        cases.push_back({"HugeFramesAreClipped", bytes, std::nullopt, 2});
    }
    {
        auto bytes = Header(2, 2);
        AddImage(bytes, 0, 0, 0, 0, {});
        // The width is zero but the height is not, and there is data for one pixel with no place
        // to go.
        AddImage(bytes, 1, 1, 0, 7, {0x4C, 0x01});
        bytes.push_back(0x3B);
        cases.push_back({"ZeroSizeFrames", bytes, std::nullopt, 2});
    }
    {
        auto bytes = Header(2, 2);
        AddImage(bytes, 0, 0, 2, 2, {0xFF, 0xFF, 0xFF, 0xFF});  // code 7 is not defined yet
        AddImage(bytes, 0, 0, 2, 2, {0x4C, 0x01}, 12);          // code size refused by browsers
        AddImage(bytes, 0, 0, 2, 2, {0x4C, 0x01}, 0);
        // Code size 11 starts with 12-bit codes. The bytes 0xAB 0xAB give 0xBAB = 2987 as the
        // first one, above the end code 2049 and not yet in the table. The 3000 bytes also spread
        // the bad data over several sub-blocks.
        AddImage(bytes, 0, 0, 2, 2, std::vector<std::uint8_t>(3000, 0xAB), 11);
        bytes.push_back(0x3B);
        cases.push_back({"BadCodes", bytes, std::nullopt, 4});
    }
    {
        auto bytes = Header(2, 2);
        AddImage(bytes, 0, 0, 2, 2, {0x4C, 0x01});
        // Drops the terminator and the second data byte, so the sub-block announces two bytes and
        // has one. The descriptor is whole, which is enough for the image to count.
        bytes.resize(bytes.size() - 2);  // cut inside the data
        cases.push_back({"CutInsideTheFirstImage", bytes, std::nullopt, 1});
    }
    return cases;
}

TEST_F(GifDecoderTest, MissingColourTableDrawsNothing) {
    auto bytes = Header(2, 1, false);
    // The data 0x44 0x01 decodes to clear, 0, end: one pixel of index 0. With neither a global nor
    // a local table that index has no colour, so x 0 stays transparent, like x 1 outside the
    // frame.
    AddImage(bytes, 0, 0, 1, 1, {0x44, 0x01});
    bytes.push_back(0x3B);
    GifDecoder decoder(Write(bytes));
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 0));
    EXPECT_EQ(Letters(decoder.ActiveFrame()), "..");
}

TEST_F(GifDecoderTest, CleanFileWithoutImagesShowsOneTransparentFrame) {
    auto bytes = Header(3, 2);
    bytes.push_back(0x3B);
    GifDecoder decoder(Write(bytes));
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    ASSERT_EQ(decoder.GetFrameCount(FrameDimensionTime), 1u);
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 0));
    EXPECT_EQ(Letters(decoder.ActiveFrame()), ".../...");
}

class HostileFileTest : public GifDecoderTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileFileTest, GivesAClearErrorOrATolerantResult) {
    const HostileCase& c = GetParam();
    GifDecoder decoder(Write(c.bytes));
    EXPECT_EQ(FailureCode(decoder), c.failure);
    EXPECT_EQ(decoder.HasImage(), !c.failure);
    if (c.failure) {
        EXPECT_EQ(decoder.Width(), 0);
        EXPECT_EQ(decoder.Height(), 0);
        EXPECT_EQ(decoder.GetFrameDimensionsCount(), 0u);
        EXPECT_EQ(decoder.GetFrameCount(FrameDimensionTime), 0u);
        // On a file that failed to open, a selection does nothing and raises no error, unlike
        // asking an open file for a frame it lacks. Callers have to look at HasImage, as the
        // selection will not tell them.
        EXPECT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 0));
        EXPECT_TRUE(decoder.Save(dir_ / "x.png", imaging::PngEncoderId).has_value());
        EXPECT_TRUE(decoder.ActiveFrame().Empty());
        // Releasing must not wipe the reason of the failure; the code and the text are read again
        // after it.
        decoder.Release();
        EXPECT_EQ(FailureCode(decoder), c.failure);
        EXPECT_EQ(decoder.ErrorReason(), imaging::Describe(*decoder.OpenFailure()));
        return;
    }
    ASSERT_EQ(decoder.GetFrameCount(FrameDimensionTime), static_cast<std::uint32_t>(c.frames));
    // Counting down with i-- > 0 ends after frame 0 and does not wrap the unsigned index around.
    for (std::uint32_t i = decoder.GetFrameCount(FrameDimensionTime); i-- > 0;)
        EXPECT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFileTest, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GifDecoderTest, MissingFileAndFolderCannotBeOpened) {
    GifDecoder missing(dir_ / "nothing here.gif");
    EXPECT_FALSE(missing.HasImage());
    ASSERT_EQ(FailureCode(missing), ErrorCode::CannotOpen);
    // The code says that opening failed and the system value says why, which keeps a missing file
    // and a folder apart although both give CannotOpen.
    EXPECT_EQ(missing.OpenFailure()->system, std::errc::no_such_file_or_directory);
    GifDecoder folder(dir_.Path());
    EXPECT_FALSE(folder.HasImage());
    ASSERT_EQ(FailureCode(folder), ErrorCode::CannotOpen);
    EXPECT_EQ(folder.OpenFailure()->system, std::errc::is_a_directory);
    // A decoder made without a path has no file at all and behaves like one that failed: no image,
    // selections without effect, an empty picture.
    GifDecoder empty;
    EXPECT_FALSE(empty.HasImage());
    EXPECT_NO_THROW(empty.SelectActiveFrame(FrameDimensionTime, 0));
    EXPECT_TRUE(empty.ActiveFrame().Empty());
}

#ifndef _WIN32
// POSIX only: named pipes and devices.
// Whatever has the name is looked at without waiting on it: a named pipe
// nobody writes would keep the caller for good, out of reach of a stop, and
// a device would feed it endless bytes.
TEST_F(GifDecoderTest, NamedPipeAndDeviceFailAtOnceAsSpecialFiles) {
    const std::filesystem::path pipe = dir_ / "swapped.gif";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // A writer stands by with a whole GIF, so a decoder that waited for the
    // pipe would get a file to read instead of hanging the test.
    std::thread writer([&pipe] {
        // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole
        // test program. Blocking it in this thread makes the write return an error instead.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);  // a reader that left shows as EPIPE
        // This open waits until some reader opens the pipe: either a decoder that wrongly does so,
        // or the non-blocking open after it.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::vector<std::uint8_t> gif = testsupport::BuildGif(
            Screen(1, 1, {testsupport::SolidFrame(1, 1, 3), testsupport::SolidFrame(1, 1, 2)}));
        // The result does not matter, since the write may well fail once the reader is gone; it is
        // stored because some systems warn about an ignored one.
        [[maybe_unused]] const ssize_t written = ::write(fd, gif.data(), gif.size());
        ::close(fd);
    });
    GifDecoder fromPipe(pipe);
    // Lets the writer go whether or not the decoder opened the pipe.
    const int release = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The read end stays open until the thread has finished, so the writer has a reader for as
    // long as it runs. The checks come after the join, because destroying a thread that was not
    // joined ends the program.
    writer.join();
    if (release >= 0) ::close(release);

    EXPECT_FALSE(fromPipe.HasImage());
    EXPECT_EQ(FailureCode(fromPipe), ErrorCode::SpecialFile);
    EXPECT_EQ(fromPipe.ErrorReason(), "not a regular file");
    if (std::filesystem::exists("/dev/zero")) {
        GifDecoder fromDevice("/dev/zero");
        EXPECT_FALSE(fromDevice.HasImage());
        EXPECT_EQ(FailureCode(fromDevice), ErrorCode::SpecialFile);
    }
}
#endif

TEST_F(GifDecoderTest, EveryTruncationDecodesWhatIsThere) {
    GifRecipe gifRecipe = Screen(4, 3, {});
    for (int k = 0; k < 6; ++k) {
        // The six frames go through all four disposals, with and without transparency, and frame 3
        // is interlaced, so the cuts fall into different kinds of image.
        FrameRecipe frame = Frame(k % 2, 0, 3, 3, {0, 1, 2, 3, 0, 1, 2, 3, 0}, k % 4, k % 2 ? 3 : -1);
        frame.interlaced = k == 3;
        gifRecipe.frames.push_back(frame);
    }
    const std::vector<std::uint8_t> whole = testsupport::BuildGif(gifRecipe);
    // Tries each length from 0 up to one byte short of the whole file, writing over the same name
    // each time.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE(size);
        GifDecoder decoder(Write({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)}));
        if (!decoder.HasImage()) {
            // A shortened file may be refused as cut or, when too little of the signature is left,
            // as no GIF. Any other code, such as Damaged, would blame bytes that are correct as
            // far as they go.
            EXPECT_TRUE(FailureCode(decoder) == ErrorCode::Truncated ||
                        FailureCode(decoder) == ErrorCode::NotGif)
                << decoder.ErrorReason();
            continue;
        }
        const std::uint32_t count = decoder.GetFrameCount(FrameDimensionTime);
        EXPECT_LE(count, 6u);
        for (std::uint32_t i = count; i-- > 0;)
            ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
    }
}

TEST_F(GifDecoderTest, RandomBytesNeverCrash) {
    std::mt19937 random(12345);
    for (int round = 0; round < 300; ++round) {
        // A valid header with sides of 1 to 40 pixels gets the random part past the signature and
        // size checks, and half of the files have no colour table.
        std::vector<std::uint8_t> bytes = Header(1 + static_cast<int>(random() % 40),
                                                 1 + static_cast<int>(random() % 40), random() % 2 == 0);
        const std::size_t extra = random() % 600;
        for (std::size_t i = 0; i < extra; ++i) {
            // Mostly plausible record bytes so the parser gets past the first one.
            const unsigned pick = random() % 8;
            // About one byte in eight starts an image and one in eight an extension; the others
            // take any value, which also makes them lengths, sizes and codes.
            bytes.push_back(pick == 0 ? 0x2C : pick == 1 ? 0x21 : static_cast<std::uint8_t>(random()));
        }
        GifDecoder decoder(Write(bytes));
        if (!decoder.HasImage()) continue;
        const std::uint32_t count = decoder.GetFrameCount(FrameDimensionTime);
        for (std::uint32_t i = count; i-- > 0;)
            ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
    }
}

TEST_F(GifDecoderTest, HundredsOfThousandsOfFramesStayCheap) {
    constexpr std::uint32_t kFrames = 300000;
    auto bytes = Header(2, 2);
    bytes.reserve(bytes.size() + kFrames * 13);
    // Each frame paints one white pixel in the top row, even frames at x 0 and odd ones at x 1.
    // None of them touches row 1, which has to stay transparent.
    for (std::uint32_t k = 0; k < kFrames; ++k) AddImage(bytes, k % 2, 0, 1, 1, {0x4C, 0x01});
    bytes.push_back(0x3B);
    GifDecoder decoder(Write(bytes));
    ASSERT_TRUE(decoder.HasImage());
    ASSERT_EQ(decoder.GetFrameCount(FrameDimensionTime), kFrames);
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, kFrames - 1));
    // The last frame is 299999, an odd one, so both pixels of the top row have been painted by
    // then.
    EXPECT_EQ(testsupport::PixelAt(decoder.ActiveFrame(), 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(testsupport::PixelAt(decoder.ActiveFrame(), 1, 0), 0xFFFFFFFFu);
    EXPECT_EQ(testsupport::PixelAt(decoder.ActiveFrame(), 0, 1) & 0xFF, 0u);
    // Goes from the last frame straight back to the first, where x 1 has not been painted yet.
    // Both selections together may cost two decodes per frame, 600000 in all.
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 0));
    EXPECT_EQ(testsupport::PixelAt(decoder.ActiveFrame(), 1, 0) & 0xFF, 0u);
    EXPECT_LE(decoder.DecodeCount(), 2u * kFrames);
}

}  // namespace
