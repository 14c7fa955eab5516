// A small frame of bytes whose colours are in the header's table is made
// straight in the table's positions: the same records, header's table and
// choices as the same frame of colours, which takes the classifications.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "imaging/base/FrameRect.h"
#include "imaging/base/Pixel.h"
#include "imaging/gifwrite/GifFrameEncoder.h"
#include "imaging/gifwrite/GifLzwEncoder.h"

namespace {

using imaging::FrameInput;
using imaging::FrameJob;
using imaging::FrameRect;
using imaging::GifFrameEncoder;
using imaging::GlobalColourTable;
using imaging::Pixel;

struct SmallFrameCase {
    const char* name;
    int firstColours;    // colours of the first frame (the header's table)
    int laterColours;    // colours later frames draw with (more: some not in the table)
    int changedPct;      // pixels of a frame's rectangle that change
    int transparentPct;  // of those, pixels the picture leaves transparent
    int run;             // pixels of one colour in a row
    bool inTable;        // whether frames are expected to take the straight way
};

class SmallFrameInTableTest : public ::testing::TestWithParam<SmallFrameCase> {};

TEST_P(SmallFrameInTableTest, SameAsFramesOfColours) {
    const SmallFrameCase& c = GetParam();
    constexpr int kWidth = 40;
    constexpr int kHeight = 30;
    constexpr int kFrames = 70;
    // Byte k stands for colour k of the table (0: transparent).
    std::vector<Pixel> colourOf(256, 0);
    for (int k = 1; k < 256; ++k)
        colourOf[static_cast<std::size_t>(k)] =
            imaging::MakePixel(static_cast<std::uint8_t>(k * 5), static_cast<std::uint8_t>(k * 11),
                               static_cast<std::uint8_t>(255 - k), 255);
    std::mt19937 random(static_cast<unsigned>(c.firstColours * 977 + c.changedPct * 31 + c.run));
    const auto n = static_cast<std::size_t>(kWidth * kHeight);
    std::vector<std::uint8_t> picture(n);
    std::vector<std::uint8_t> shown(n, 0);
    std::uint8_t colour = 1;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % static_cast<std::size_t>(c.run) == 0)
            colour = static_cast<std::uint8_t>(1 + random() % static_cast<unsigned>(c.firstColours));
        picture[i] = colour;
    }
    auto wide = [&colourOf](const std::vector<std::uint8_t>& bytes) {
        std::vector<Pixel> pixels(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) pixels[i] = colourOf[bytes[i]];
        return pixels;
    };

    GifFrameEncoder bytesEncoder;
    GifFrameEncoder coloursEncoder;
    GlobalColourTable bytesGlobal;
    GlobalColourTable coloursGlobal;
    FrameJob bytesJob;
    FrameJob coloursJob;
    // A third encoder makes a frame's ways first and encodes them after, as
    // the writer does on two threads: each job is the one Encode makes.
    GifFrameEncoder madeEncoder;
    GlobalColourTable madeGlobal;
    FrameJob madeJob;
    imaging::SmallFrameWays ways;
    std::uint64_t made = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        FrameRect rect{0, 0, kWidth, kHeight};
        if (frame > 0) {
            const int w = 4 + static_cast<int>(random() % (kWidth - 4));
            const int h = 4 + static_cast<int>(random() % (kHeight - 4));
            rect = {static_cast<int>(random() % static_cast<unsigned>(kWidth - w + 1)),
                    static_cast<int>(random() % static_cast<unsigned>(kHeight - h + 1)), w, h};
            for (int y = rect.top; y < rect.top + rect.height; ++y)
                for (int x = rect.left; x < rect.left + rect.width; ++x) {
                    const auto i = static_cast<std::size_t>(y * kWidth + x);
                    if (x % c.run == 0)
                        colour = static_cast<std::uint8_t>(1 + random() % static_cast<unsigned>(c.laterColours));
                    if (static_cast<int>(random() % 100) >= c.changedPct) continue;
                    picture[i] = static_cast<int>(random() % 100) < c.transparentPct ? std::uint8_t{0} : colour;
                }
        }
        const std::vector<Pixel> picturePixels = wide(picture);
        const std::vector<Pixel> shownPixels = wide(shown);
        const bool bytesExact = bytesEncoder.Encode(
            FrameInput<std::uint8_t>{picture.data(), shown.data(), colourOf.data(), nullptr, kWidth, rect}, 1, 3,
            bytesGlobal, bytesJob);
        const bool coloursExact = coloursEncoder.Encode(
            FrameInput<Pixel>{picturePixels.data(), shownPixels.data(), nullptr, nullptr, kWidth, rect}, 1, 3,
            coloursGlobal, coloursJob);
        const FrameInput<std::uint8_t> madeInput{picture.data(), shown.data(), colourOf.data(), nullptr, kWidth, rect};
        const imaging::FrameJob* madeResult = &madeJob;
        if (madeEncoder.PrepareSmallWays(madeInput, 1, 3, madeGlobal, ways)) {
            ++made;
            madeEncoder.KeepSmallestWay(ways);
            madeResult = &ways.ways[0];
        } else {
            ASSERT_TRUE(madeEncoder.Encode(madeInput, 1, 3, madeGlobal, madeJob));
        }
        ASSERT_TRUE(bytesExact);
        ASSERT_TRUE(coloursExact);
        // The encoder's own encodings of a frame are in record, others are
        // made from the indices: compare what the file would hold.
        std::vector<std::uint8_t> bytesRecord;
        std::vector<std::uint8_t> coloursRecord;
        imaging::GifLzwEncoder lzw;
        imaging::WriteFrame(bytesJob, lzw, bytesRecord);
        imaging::WriteFrame(coloursJob, lzw, coloursRecord);
        ASSERT_EQ(bytesRecord, coloursRecord) << "frame " << frame;
        std::vector<std::uint8_t> madeRecord;
        imaging::WriteFrame(*madeResult, lzw, madeRecord);
        ASSERT_EQ(madeRecord, bytesRecord) << "frame " << frame;
        ASSERT_EQ(madeGlobal.colours.Count(), bytesGlobal.colours.Count()) << "frame " << frame;
        EXPECT_EQ(bytesJob.indices, coloursJob.indices) << "frame " << frame;
        EXPECT_EQ(bytesJob.transparent, coloursJob.transparent) << "frame " << frame;
        EXPECT_EQ(bytesJob.codeBits, coloursJob.codeBits) << "frame " << frame;
        ASSERT_EQ(bytesGlobal.colours.Count(), coloursGlobal.colours.Count()) << "frame " << frame;
        for (int k = 0; k < bytesGlobal.colours.Count(); ++k)
            ASSERT_EQ(bytesGlobal.colours.Colours()[k], coloursGlobal.colours.Colours()[k]) << "frame " << frame;
        shown = picture;  // the frames are exact: the canvas shows the picture now
    }
    EXPECT_EQ(bytesEncoder.WaysEncoded(), coloursEncoder.WaysEncoded());
    EXPECT_EQ(madeEncoder.WaysEncoded(), bytesEncoder.WaysEncoded());
    EXPECT_EQ(madeEncoder.SmallFramesInTable(), bytesEncoder.SmallFramesInTable());
    EXPECT_EQ(made, bytesEncoder.SmallFramesInTable()) << "the frames made ahead are those taken straight";
    EXPECT_GT(bytesEncoder.WaysEncoded(), static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(coloursEncoder.SmallFramesInTable(), 0u);
    // The case takes the ways it is made for: nearly every frame straight
    // in the table, or some frames the ways through the classifications.
    const std::uint64_t inTable = bytesEncoder.SmallFramesInTable();
    if (c.inTable)
        EXPECT_GE(inTable, static_cast<std::uint64_t>(kFrames - 8));
    else
        EXPECT_LT(inTable, static_cast<std::uint64_t>(kFrames - 1));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SmallFrameInTableTest,
    ::testing::Values(SmallFrameCase{"Dithered", 60, 60, 50, 0, 1, true},
                      SmallFrameCase{"Runs", 12, 12, 70, 0, 7, true},
                      SmallFrameCase{"TransparentPixels", 30, 30, 60, 20, 2, true},
                      SmallFrameCase{"FewChanges", 8, 8, 5, 0, 3, true},
                      // Colours the header's table does not have yet: it grows as before.
                      SmallFrameCase{"NewColours", 10, 200, 60, 0, 1, false},
                      // Every entry of the table drawn with: transparency needs one more.
                      SmallFrameCase{"EveryEntryDrawn", 3, 3, 60, 0, 1, false}),
    [](const ::testing::TestParamInfo<SmallFrameCase>& info) { return std::string(info.param.name); });

}  // namespace
