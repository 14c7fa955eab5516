// The decoder's frame cache through the decoder: a frame next to the one
// presented costs what differs between them, and every walk (backwards,
// forwards, there and back, by jumps) gives exact frames, in memory and with
// the frames in temporary files.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "imaging/png/EncoderRegistry.h"
#include "imaging/gifread/GifDecoder.h"
#include "support/Pictures.h"
#include "support/ReferenceGif.h"
#include "support/TestSupport.h"

namespace {

using imaging::FrameDimensionTime;
using imaging::GifDecoder;
using testsupport::FrameSpec;
using testsupport::GifSpec;

FrameSpec Pixel(int left, int top, std::uint8_t index, int disposal = 1) {
    FrameSpec frame;
    frame.left = left;
    frame.top = top;
    frame.indices = {index};
    frame.disposal = disposal;
    return frame;
}

class GifFrameCacheTest : public ::testing::Test {
protected:
    std::filesystem::path Write(const GifSpec& gifSpec) {
        const auto path = dir_ / "t.gif";
        testsupport::WriteFile(path, testsupport::BuildGif(gifSpec));
        return path;
    }
    testsupport::TempDir dir_;
};

// A large screen where each frame sets one pixel, every fifth cleared after
// it is shown: walking backwards or forwards, a frame costs the one or two
// pixels that change in the presented picture, however far apart, and
// packing costs a few whole canvases a block instead of one a frame.
TEST_F(GifFrameCacheTest, OnePixelChangesCostTheirAreaNotTheScreen) {
    constexpr int kSize = 1024;
    constexpr std::uint32_t kFrames = 200;
    GifSpec gifSpec;
    gifSpec.width = gifSpec.height = kSize;
    gifSpec.globalPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    std::mt19937 random(3);
    for (std::uint32_t k = 0; k < kFrames; ++k)
        gifSpec.frames.push_back(Pixel(static_cast<int>(random() % kSize), static_cast<int>(random() % kSize),
                                       static_cast<std::uint8_t>(random() % 4), k % 5 == 4 ? 2 : 1));
    GifDecoder decoder(Write(gifSpec));
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    const std::uint64_t screen = std::uint64_t{kSize} * kSize;

    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, kFrames - 1));
    for (std::uint32_t i = kFrames - 1; i-- > 0;) {
        const std::uint64_t before = decoder.PresentedBytes();
        ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
        // 8-bit indices: one byte a pixel.
        ASSERT_EQ(decoder.PresentedBytes() - before, i % 5 == 4 ? 2u : 1u) << "frame " << i;
    }
    for (std::uint32_t i = 1; i < kFrames; ++i) {
        const std::uint64_t before = decoder.PresentedBytes();
        ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
        ASSERT_EQ(decoder.PresentedBytes() - before, (i - 1) % 5 == 4 ? 2u : 1u) << "frame " << i;
    }
    // A save reports the pixels written since the save before.
    imaging::FrameFile file(dir_ / "frame.png");
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 10));
    ASSERT_EQ(decoder.Save(file, imaging::PngEncoderId), std::nullopt);
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 9));
    ASSERT_EQ(decoder.Save(file, imaging::PngEncoderId), std::nullopt);
    EXPECT_EQ(decoder.SavedChange(), decoder.ChangedArea(9, 10));
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 8));
    ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, 7));
    ASSERT_EQ(decoder.Save(file, imaging::PngEncoderId), std::nullopt);
    EXPECT_EQ(decoder.SavedChange(), imaging::Union(decoder.ChangedArea(8, 9), decoder.ChangedArea(7, 8)));

    // Each block of about sqrt(N) frames packs its checkpoint and its first
    // frame whole; the rest is areas.
    const auto blocks = static_cast<std::uint64_t>(std::ceil(std::sqrt(double{kFrames}))) + 1;
    EXPECT_LE(decoder.PackedBytes(), 2 * blocks * screen + 2 * kFrames);
    EXPECT_LE(decoder.DecodeCount(), 2u * kFrames);
}

// Small rectangles here and there with every disposal, transparency, local
// tables that take the canvas past 256 colours and back (8-bit indices and
// RGBA in turn), two frames over most of the screen and one wholly outside.
GifSpec MixedFile(int frames) {
    GifSpec gifSpec;
    gifSpec.width = 90;
    gifSpec.height = 60;
    gifSpec.globalPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    std::mt19937 random(11);
    for (int k = 0; k < frames; ++k) {
        FrameSpec frame;
        const bool big = k == 20 || k == 71;
        frame.width = big ? 80 : 1 + static_cast<int>(random() % 7);
        frame.height = big ? 50 : 1 + static_cast<int>(random() % 5);
        frame.left =
            k == 33 ? 95
                    : static_cast<int>(random() % static_cast<unsigned>(gifSpec.width - frame.width + 1));
        frame.top = static_cast<int>(random() % static_cast<unsigned>(gifSpec.height - frame.height + 1));
        frame.disposal = static_cast<int>(random() % 4);
        if (k % 5 == 2) frame.transparentIndex = 1;
        for (int i = 0; i < frame.width * frame.height; ++i)
            frame.indices.push_back(static_cast<std::uint8_t>(random() % 4));
        if (k % 2 == 0 && k < 140) {
            // Four colours of its own, all new: the canvas's palette grows past
            // 256 colours; disposals take them away again.
            for (std::uint32_t c = 0; c < 4; ++c)
                frame.localPalette.push_back(0x010000u * static_cast<std::uint32_t>(k) + 0x40u * c + 7u);
        }
        gifSpec.frames.push_back(frame);
    }
    return gifSpec;
}

struct Walk {
    const char* name;
    std::vector<std::uint32_t> (*frames)(std::uint32_t count);
};

std::vector<std::uint32_t> Descending(std::uint32_t n) {
    std::vector<std::uint32_t> walk;
    for (std::uint32_t i = n; i-- > 0;) walk.push_back(i);
    return walk;
}
std::vector<std::uint32_t> Ascending(std::uint32_t n) {
    std::vector<std::uint32_t> walk;
    for (std::uint32_t i = 0; i < n; ++i) walk.push_back(i);
    return walk;
}
std::vector<std::uint32_t> Boomerang(std::uint32_t n) {
    std::vector<std::uint32_t> walk = Ascending(n);
    for (std::uint32_t i = n - 1; i-- > 0;) walk.push_back(i);
    return walk;
}
// Back and forth by one and two from the end, changing direction at every step.
std::vector<std::uint32_t> Zigzag(std::uint32_t n) {
    std::vector<std::uint32_t> walk;
    for (std::uint32_t i = n - 1; i >= 2; i -= 2) {
        walk.push_back(i);
        walk.push_back(i - 1);
        walk.push_back(i);
        walk.push_back(i - 2);
    }
    return walk;
}
std::vector<std::uint32_t> Random(std::uint32_t n) {
    std::vector<std::uint32_t> walk;
    std::mt19937 random(5);
    for (std::uint32_t step = 0; step < n; ++step) {
        const std::uint32_t last = walk.empty() ? 0 : walk.back();
        // Jumps, neighbours and the same frame again.
        switch (random() % 4) {
            case 0:
                walk.push_back(static_cast<std::uint32_t>(random() % n));
                break;
            case 1:
                walk.push_back(last + 1 < n ? last + 1 : 0);
                break;
            case 2:
                walk.push_back(last > 0 ? last - 1 : n - 1);
                break;
            default:
                walk.push_back(last);
                break;
        }
    }
    return walk;
}

struct WalkCase {
    Walk walk;
    std::size_t budget;  // 0: the default
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.walk.name << (c.budget > 0 ? "Tight" : ""); }

class WalkTest : public GifFrameCacheTest, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkTest, GivesTheComposedFrames) {
    constexpr int kFrames = 160;
    const auto path = Write(MixedFile(kFrames));
    const testsupport::ComposedGif reference = testsupport::ReadComposedGif(path);
    ASSERT_EQ(reference.frames.size(), static_cast<std::size_t>(kFrames));
    GifDecoder decoder(path);
    ASSERT_TRUE(decoder.HasImage()) << decoder.ErrorReason();
    if (GetParam().budget > 0) decoder.SetMemoryBudget(GetParam().budget);
    for (const std::uint32_t i : GetParam().walk.frames(kFrames)) {
        ASSERT_NO_THROW(decoder.SelectActiveFrame(FrameDimensionTime, i));
        ASSERT_TRUE(testsupport::SamePicture(decoder.ActiveFrame(), reference.frames[i])) << "frame " << i;
        ASSERT_EQ(decoder.ActiveFrameHasTransparency(), reference.frames[i].HasTransparency())
            << "frame " << i;
    }
}

std::vector<WalkCase> WalkCases() {
    std::vector<WalkCase> cases;
    for (const Walk& walk : {Walk{"Descending", Descending}, Walk{"Ascending", Ascending},
                             Walk{"Boomerang", Boomerang}, Walk{"Zigzag", Zigzag}, Walk{"Random", Random}})
        for (const std::size_t budget : {std::size_t{0}, std::size_t{1}}) cases.push_back({walk, budget});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Walks, WalkTest, ::testing::ValuesIn(WalkCases()), [](const auto& info) {
    return std::string(info.param.walk.name) + (info.param.budget > 0 ? "Tight" : "");
});

}  // namespace
