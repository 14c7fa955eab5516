// Screens of more than 256 colours: the writer draws what one table can, keeps
// every pixel it once showed exactly, and corrects the rest over later frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/base/ColourIndex.h"
#include "imaging/gifwrite/GifLzwEncoder.h"
#include "imaging/gifwrite/GifReducer.h"
#include "imaging/gifwrite/NearestColour.h"
#include "support/GifLayout.h"
#include "support/Pictures.h"
#include "support/TestSupport.h"
#include "support/WriterHarness.h"

using imaging::Bitmap;
using testsupport::Fill;
using testsupport::Frame;
using testsupport::Picture;

namespace {

// A smooth picture of a few thousand colours.
Bitmap Gradient(int w, int h, int shift = 0) {
    return Picture(w, h, [=](int x, int y) {
        const auto r = static_cast<std::uint32_t>((x * 255 / (w - 1) + shift) & 255);
        const auto g = static_cast<std::uint32_t>(y * 255 / (h - 1));
        const auto b = static_cast<std::uint32_t>((x * 3 + y * 5 + shift) & 255);
        return r << 24 | g << 16 | b << 8 | 0xFFu;
    });
}

std::uint32_t At(const Bitmap& b, int x, int y) {
    const std::uint8_t* p = b.Row(y) + static_cast<std::size_t>(x) * 4;
    return p[3] == 0
               ? 0u
               : std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | 0xFFu;
}

std::size_t ExactPixels(const Bitmap& got, const Bitmap& want) {
    std::size_t n = 0;
    for (int y = 0; y < want.Height(); ++y)
        for (int x = 0; x < want.Width(); ++x) n += At(got, x, y) == At(want, x, y) ? 1 : 0;
    return n;
}

double Psnr(const Bitmap& got, const Bitmap& want) {
    double sum = 0;
    for (int y = 0; y < want.Height(); ++y)
        for (int x = 0; x < want.Width(); ++x)
            for (int c = 0; c < 4; ++c) {
                const double d = double(At(got, x, y) >> (24 - 8 * c) & 255) -
                                 double(At(want, x, y) >> (24 - 8 * c) & 255);
                sum += d * d;
            }
    const double mse = sum / (4.0 * want.Width() * want.Height());
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct ManyColours {
    const char* name;
    std::function<std::vector<Frame>()> frames;
    // The file's bytes at most. (Reducing the whole canvas again frame after
    // frame wrote 37, 82, 78 and 13 KB.)
    std::size_t maxBytes;
    // From this frame on every pixel is exact (the frames have become simple
    // enough to be corrected); -1: not asked.
    int exactFrom;
};

void PrintTo(const ManyColours& c, std::ostream* os) { *os << c.name; }

// A still picture of thousands of colours with a small box moving over it:
// after the first frame only the box changes.
std::vector<Frame> BoxOverGradient() {
    const Bitmap still = Gradient(64, 48);
    std::vector<Frame> out{{still, 4}};
    for (int k = 0; k < 10; ++k) {
        Bitmap b = still;
        Fill(b, 4 + 5 * k, 10 + 2 * k, 6, 6, testsupport::DistinctOpaque(static_cast<unsigned>(k)));
        out.push_back({b, 4});
    }
    return out;
}

// The same picture held: the frames after the first correct what it reduced.
std::vector<Frame> StillAfterGradient() { return std::vector<Frame>(24, Frame{Gradient(64, 48), 3}); }

// The first frame shows everything; the third takes a pixel away in the far
// corner from where the frames draw, so the frame before must clear a
// rectangle reaching it and the third redraws what stays inside.
std::vector<Frame> ClearFarFromDraw() {
    std::vector<Frame> out{{Gradient(64, 48), 4}};
    Bitmap b = out[0].picture;
    Fill(b, 2, 2, 4, 4, 0xFF0000FFu);
    out.push_back({b, 4});
    Fill(b, 63, 47, 1, 1, 0u);
    Fill(b, 3, 3, 2, 2, 0x00FF00FFu);
    out.push_back({b, 4});
    for (int k = 0; k < 20; ++k) out.push_back({b, 4});
    return out;
}

// A new picture of thousands of colours: reduced again as a whole, never
// worse than the first.
std::vector<Frame> NewPictureMidway() {
    std::vector<Frame> out{{Gradient(64, 48), 4}, {Gradient(64, 48), 4}};
    out.push_back({Gradient(64, 48, 100), 4});
    out.push_back({Gradient(64, 48, 100), 4});
    return out;
}

class GifWriterManyColours : public ::testing::TestWithParam<ManyColours> {};

// Checks, frame by frame against the pictures: a pixel the source did not
// change and the frame before showed exactly stays exact (unless that frame
// cleared its rectangle over it); a frame whose pixels to change fit one
// table is exact; no frame is further off than the first frame reduced alone.
TEST_P(GifWriterManyColours, KeepsWhatIsExactAndCorrectsTheRest) {
    const std::vector<Frame> frames = GetParam().frames();
    testsupport::TempDir dir;
    const auto path = testsupport::WriteGif(dir.Path(), frames);
    const std::vector<std::uint8_t> bytes = testsupport::ReadFile(path);
    const auto layout = testsupport::ReadGifLayout(bytes);
    const auto got = testsupport::ReadComposedGif(path);
    ASSERT_EQ(got.frames.size(), frames.size());
    ASSERT_EQ(layout.records.size(), frames.size());
    const double firstPsnr = Psnr(got.frames[0], frames[0].picture);
    EXPECT_GT(firstPsnr, 30.0);
    for (std::size_t k = 1; k < frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const Bitmap& want = frames[k].picture;
        const Bitmap& before = frames[k - 1].picture;
        const auto& cleared = layout.records[k - 1];
        std::size_t spoiled = 0;
        std::size_t changedWrong = 0;
        std::set<std::uint32_t> changedColours;
        for (int y = 0; y < want.Height(); ++y)
            for (int x = 0; x < want.Width(); ++x) {
                const bool inCleared = cleared.disposal == 2 && x >= cleared.rect.left &&
                                       x < cleared.rect.left + cleared.rect.width && y >= cleared.rect.top &&
                                       y < cleared.rect.top + cleared.rect.height;
                const bool changed = At(want, x, y) != At(before, x, y);
                const bool wasExact = At(got.frames[k - 1], x, y) == At(before, x, y);
                const bool exact = At(got.frames[k], x, y) == At(want, x, y);
                if (!changed && wasExact && !inCleared && !exact) ++spoiled;
                if (changed && !inCleared && !exact) ++changedWrong;
                if (changed) changedColours.insert(At(want, x, y));
            }
        EXPECT_EQ(spoiled, 0u);
        if (changedColours.size() <= 255) {
            EXPECT_EQ(changedWrong, 0u);
        }
        EXPECT_GE(Psnr(got.frames[k], want) + 0.5, firstPsnr);
        if (GetParam().exactFrom >= 0 && k >= static_cast<std::size_t>(GetParam().exactFrom)) {
            EXPECT_EQ(ExactPixels(got.frames[k], want),
                      static_cast<std::size_t>(want.Width() * want.Height()));
        }
    }
    EXPECT_LE(bytes.size(), GetParam().maxBytes);
}

INSTANTIATE_TEST_SUITE_P(Sequences, GifWriterManyColours,
                         ::testing::Values(ManyColours{"BoxOverGradient", BoxOverGradient, 19000, -1},
                                           ManyColours{"StillAfterGradient", StillAfterGradient, 22500, 16},
                                           ManyColours{"ClearFarFromDraw", ClearFarFromDraw, 27000, 20},
                                           ManyColours{"NewPictureMidway", NewPictureMidway, 9500, -1}),
                         [](const ::testing::TestParamInfo<ManyColours>& info) {
                             return std::string(info.param.name);
                         });

// A reduced frame keeps its table to itself: the header's table is left to
// the exact frames after it, which then need no table of their own.
TEST(GifWriterManyColoursTables, ReducedFrameLeavesTheHeaderTableToExactFrames) {
    const Bitmap still = Gradient(64, 48);
    std::vector<Frame> frames(20, Frame{still, 3});  // reduced, then corrected until exact
    for (int k = 0; k < 10; ++k) {
        Bitmap b = still;
        Fill(b, 4 + 5 * k, 10 + 2 * k, 3, 3, testsupport::DistinctOpaque(static_cast<unsigned>(k)));
        frames.push_back({b, 3});
    }
    testsupport::TempDir dir;
    const auto path = testsupport::WriteGif(dir.Path(), frames);
    const auto layout = testsupport::ReadGifLayout(testsupport::ReadFile(path));
    const auto got = testsupport::ReadComposedGif(path);
    ASSERT_EQ(layout.records.size(), frames.size());
    ASSERT_EQ(got.frames.size(), frames.size());
    EXPECT_EQ(layout.records[0].localTableEntries, 256);
    EXPECT_GT(layout.globalTableEntries, 0);
    for (std::size_t k = 20; k < frames.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_TRUE(testsupport::SamePicture(got.frames[k], frames[k].picture));
        EXPECT_EQ(layout.records[k].localTableEntries, 0);
    }
}

// A noisy picture of thousands of colours, as a photograph or a dithered
// frame: reduced, it is written loosely, in fewer bytes than the reducer's
// choices take alone, an eighth more error at most, and both readers see the
// same.
TEST(GifWriterLoose, ReducedFrameTakesFewerBytesForLittleMoreError) {
    std::mt19937 rng(5);
    const Bitmap noisy = Picture(160, 120, [&](int x, int y) {
        const auto jitter = [&](int v) {
            return static_cast<std::uint32_t>(std::clamp(v + int(rng() % 13) - 6, 0, 255));
        };
        return jitter(x * 255 / 159) << 24 | jitter(y * 255 / 119) << 16 | jitter((x + y) * 255 / 278) << 8 |
               0xFFu;
    });
    const std::vector<imaging::Pixel> want = testsupport::WriterPixels(noisy);

    // The reducer's choices, encoded as they are.
    const std::vector<imaging::Pixel> clear(want.size(), 0);
    imaging::GifReducer reducer;
    imaging::ColourIndex colours;
    std::vector<std::uint8_t> indices(want.size());
    reducer.Reduce({want.data(), clear.data(), nullptr, noisy.Width(), noisy.Height()}, colours,
                   indices.data());
    std::uint64_t strictError = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
        strictError += imaging::ColourDistance(want[i], colours.Colours()[indices[i]]);
    imaging::GifLzwEncoder lzw;
    std::vector<std::uint8_t> strict;
    lzw.Encode(indices.data(), indices.size(), 8, strict);

    testsupport::TempDir dir;
    const auto path = testsupport::WriteGif(dir.Path(), {{noisy, 4}});
    const auto got = testsupport::ReadComposedGif(path);
    ASSERT_EQ(got.frames.size(), 1u);
    const std::vector<imaging::Pixel> shown = testsupport::WriterPixels(got.frames[0]);
    std::uint64_t looseError = 0;
    for (std::size_t i = 0; i < want.size(); ++i) looseError += imaging::ColourDistance(want[i], shown[i]);
    EXPECT_LE(looseError, strictError + strictError / 8);
    const auto layout = testsupport::ReadGifLayout(testsupport::ReadFile(path));
    ASSERT_EQ(layout.records.size(), 1u);
    EXPECT_LT(layout.records[0].dataBytes, strict.size() * 19 / 20);
    EXPECT_TRUE(testsupport::SamePicture(testsupport::DecodeComposedGif(path).frames.at(0), got.frames[0]));
}

}  // namespace
