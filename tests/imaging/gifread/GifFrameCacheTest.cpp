// The decoder's frame cache through the decoder: a frame next to the one
// presented costs what differs between them, and every walk (backwards,
// forwards, there and back, by jumps) gives exact frames, in memory and with
// the frames in temporary files. Through its Drawer seam: budgets that keep
// some blocks and checkpoints and spill the rest.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "imaging/base/MemoryBudget.h"
#include "imaging/gifread/GifDecoder.h"
#include "imaging/gifread/GifFrameCache.h"
#include "imaging/png/EncoderRegistry.h"
#include "support/Pictures.h"
#include "support/ReferenceGif.h"
#include "support/TestSupport.h"

namespace {

using imaging::FrameDimensionTime;
using imaging::GifDecoder;
using testsupport::FrameRecipe;
using testsupport::GifRecipe;

FrameRecipe Pixel(int left, int top, std::uint8_t index, int disposal = 1) {
    FrameRecipe frame;
    frame.left = left;
    frame.top = top;
    frame.indices = {index};
    frame.disposal = disposal;
    return frame;
}

class GifFrameCacheTest : public ::testing::Test {
protected:
    std::filesystem::path Write(const GifRecipe& gifRecipe) {
        const auto path = dir_ / "t.gif";
        testsupport::WriteFile(path, testsupport::BuildGif(gifRecipe));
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
    GifRecipe gifRecipe;
    gifRecipe.width = gifRecipe.height = kSize;
    gifRecipe.globalPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    std::mt19937 random(3);
    for (std::uint32_t k = 0; k < kFrames; ++k)
        gifRecipe.frames.push_back(Pixel(static_cast<int>(random() % kSize), static_cast<int>(random() % kSize),
                                       static_cast<std::uint8_t>(random() % 4), k % 5 == 4 ? 2 : 1));
    GifDecoder decoder(Write(gifRecipe));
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
GifRecipe MixedFile(int frames) {
    GifRecipe gifRecipe;
    gifRecipe.width = 90;
    gifRecipe.height = 60;
    gifRecipe.globalPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    std::mt19937 random(11);
    for (int k = 0; k < frames; ++k) {
        FrameRecipe frame;
        const bool big = k == 20 || k == 71;
        frame.width = big ? 80 : 1 + static_cast<int>(random() % 7);
        frame.height = big ? 50 : 1 + static_cast<int>(random() % 5);
        frame.left =
            k == 33 ? 95
                    : static_cast<int>(random() % static_cast<unsigned>(gifRecipe.width - frame.width + 1));
        frame.top = static_cast<int>(random() % static_cast<unsigned>(gifRecipe.height - frame.height + 1));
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
        gifRecipe.frames.push_back(frame);
    }
    return gifRecipe;
}

struct Walk {
    const char* name;
    std::vector<std::uint32_t> (*frames)(std::uint32_t count);
};

using testsupport::WalkAscending;
using testsupport::WalkDescending;
using testsupport::WalkThereAndBack;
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
    for (const Walk& walk : {Walk{"Descending", WalkDescending}, Walk{"Ascending", WalkAscending},
                             Walk{"Boomerang", WalkThereAndBack}, Walk{"Zigzag", Zigzag}, Walk{"Random", Random}})
        for (const std::size_t budget : {std::size_t{0}, std::size_t{1}}) cases.push_back({walk, budget});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Walks, WalkTest, ::testing::ValuesIn(WalkCases()), [](const auto& info) {
    return std::string(info.param.walk.name) + (info.param.budget > 0 ? "Tight" : "");
});

// Frames drawn straight onto the cache's canvas: the first covers the
// screen, the rest are rectangles of noise here and there, some with
// transparent pixels, kept or put back after they are shown, so that every
// canvas is noise and packs to about the same size.
class NoiseDrawer final : public imaging::GifFrameCache::Drawer {
public:
    NoiseDrawer(int width, int height, std::uint32_t frames) : width_(width), height_(height) {
        global_.count = 255;
        for (int i = 0; i < global_.count * 3; ++i)
            global_.rgb[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 1);
        std::mt19937 random(21);
        for (std::uint32_t k = 0; k < frames; ++k) {
            Drawn f;
            f.rect = k == 0 ? imaging::FrameRect{0, 0, width, height}
                            : imaging::FrameRect{
                                  static_cast<int>(random() % static_cast<unsigned>(width - 20)),
                                  static_cast<int>(random() % static_cast<unsigned>(height - 15)),
                                  1 + static_cast<int>(random() % 20), 1 + static_cast<int>(random() % 15)};
            f.previous = k > 0 && random() % 3 == 0;
            f.transparent = k % 4 == 3 ? 7 : -1;
            for (std::size_t i = 0; i < f.rect.Area(); ++i)
                f.indices.push_back(static_cast<std::uint8_t>(random() % 255));
            frames_.push_back(std::move(f));
        }
    }

    bool DrawFrame(std::uint32_t frame, imaging::GifCanvas& canvas, imaging::ProgressClock& clock) override {
        ++draws;
        const Drawn& f = frames_[frame];
        imaging::GifFrameRecord record;
        record.left = static_cast<std::uint16_t>(f.rect.left);
        record.top = static_cast<std::uint16_t>(f.rect.top);
        record.width = static_cast<std::uint16_t>(f.rect.width);
        record.height = static_cast<std::uint16_t>(f.rect.height);
        record.flags = static_cast<std::uint8_t>(f.previous ? imaging::GifDisposal::Previous
                                                            : imaging::GifDisposal::Keep);
        if (f.transparent >= 0) {
            record.flags |= imaging::GifFrameRecord::kHasTransparency;
            record.transparentIndex = static_cast<std::uint8_t>(f.transparent);
        }
        const imaging::GifImageHeader image{record.left, record.top, record.width, record.height, false};
        if (canvas.BeginFrame(record, image, &global_)) canvas(f.indices.data(), f.indices.size());
        return clock.Tick();
    }
    imaging::FrameRect FrameArea(std::uint32_t frame) const override { return frames_[frame].rect; }
    bool TakenAway(std::uint32_t frame) const override { return frames_[frame].previous; }

    imaging::GifCanvas Start() const {
        imaging::GifCanvas canvas;
        canvas.Init(width_, height_, global_);
        return canvas;
    }
    // Every frame composed in RGBA words, one after another, as the format
    // says: no canvas, palette or cache involved.
    std::vector<std::vector<imaging::Pixel>> Composed() const {
        std::vector<std::vector<imaging::Pixel>> out;
        std::vector<imaging::Pixel> screen(
            static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), 0);
        for (const Drawn& f : frames_) {
            const std::vector<imaging::Pixel> before = screen;
            std::size_t i = 0;
            for (int y = f.rect.top; y < f.rect.top + f.rect.height; ++y)
                for (int x = f.rect.left; x < f.rect.left + f.rect.width; ++x, ++i) {
                    const std::uint8_t index = f.indices[i];
                    if (index == f.transparent) continue;
                    const std::uint8_t* rgb = &global_.rgb[std::size_t{index} * 3];
                    screen[static_cast<std::size_t>(y * width_ + x)] =
                        imaging::MakePixel(rgb[0], rgb[1], rgb[2], 255);
                }
            out.push_back(screen);
            if (f.previous) screen = before;
        }
        return out;
    }
    int draws = 0;

private:
    struct Drawn {
        imaging::FrameRect rect;
        bool previous = false;
        int transparent = -1;
        std::vector<std::uint8_t> indices;
    };
    int width_;
    int height_;
    imaging::GifColourTable global_;
    std::vector<Drawn> frames_;
};

std::vector<imaging::Pixel> Words(const imaging::FramePicture& picture) {
    std::vector<imaging::Pixel> words(picture.PixelCount());
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = picture.indexed ? picture.colours[picture.indices[i]]
                                   : imaging::LoadPixel(picture.rgba.Data() + 4 * i);
    return words;
}

struct BudgetCase {
    const char* name;
    // The cache's budget from the checkpoints' bytes and a block's, as the
    // default budget holds them.
    std::size_t (*budget)(std::size_t checkpoints, std::size_t block);
    bool checkpointsSpill;
    bool framesSpill;
    bool evicts;
};

// 49 frames of a screen small enough that every frame is kept whole: seven
// blocks of seven frames of the same size, six checkpoints. Every walk gives
// the composed frames at budgets that keep part of it; memory stays within
// the budget (a spilled frame's record apart); blocks are given up and
// checkpoints and frames spilled exactly when the budget says so.
TEST(GifFrameCacheBudgetTest, KeepsWhatFitsAndSpillsOrComposesTheRest) {
    constexpr int kWidth = 60, kHeight = 50;
    constexpr std::uint32_t kFrames = 49, kBlocks = 7;
    NoiseDrawer drawer(kWidth, kHeight, kFrames);
    const std::vector<std::vector<imaging::Pixel>> reference = drawer.Composed();

    // Everything kept: what a checkpoint and a block take.
    std::size_t checkpoints = 0, block = 0;
    {
        imaging::GifFrameCache cache;
        cache.Reset(kFrames, drawer.Start());
        imaging::FramePicture picture;
        imaging::GifFrameCache::Presented presented;
        ASSERT_TRUE(cache.Present(kFrames - 1, drawer, {}, picture, presented));
        ASSERT_EQ(cache.BlockSize(), kBlocks);
        checkpoints = cache.CheckpointBytes();
        block = cache.KeptBytes() / kBlocks;
        ASSERT_GT(checkpoints, 6u * kWidth * kHeight);
        ASSERT_GT(block, 7u * kWidth * kHeight);
        EXPECT_EQ(cache.WorkDone().evictedBlocks, 0u);
    }
    // Blocks and checkpoints differ a little in size.
    constexpr std::size_t kSlack = 64;
    const BudgetCase cases[] = {
        // kept: twelve checkpoints' worth, one block and five frames
        {"checkpoints and one block", [](std::size_t c, std::size_t) { return 3 * (c + kSlack); }, false,
         false, true},
        // checkpoints: a block and a quarter's worth
        {"two blocks", [](std::size_t, std::size_t b) { return (b + kSlack) * 15 / 4; }, false, false, true},
        // checkpoints: four of six; kept: one block and a third
        {"some checkpoints and one block", [](std::size_t, std::size_t b) { return 2 * (b + kSlack); }, true,
         false, true},
        // checkpoints: two of six; kept: four frames of a block
        {"some checkpoints and part of a block",
         [](std::size_t, std::size_t b) { return (b + kSlack) * 9 / 10; }, true, true, false},
    };
    for (const BudgetCase& c : cases) {
        for (const Walk& walk :
             {Walk{"Descending", WalkDescending}, Walk{"Boomerang", WalkThereAndBack}, Walk{"Random", Random}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + walk.name);
            const std::size_t budget = c.budget(checkpoints, block);
            ASSERT_EQ(budget / 3 < checkpoints, c.checkpointsSpill) << budget;
            imaging::GifFrameCache cache;
            cache.SetBudget(budget);
            cache.Reset(kFrames, drawer.Start());
            imaging::FramePicture picture;
            imaging::GifFrameCache::Presented presented;
            for (const std::uint32_t i : walk.frames(kFrames)) {
                ASSERT_TRUE(cache.Present(i, drawer, {}, picture, presented));
                ASSERT_EQ(Words(picture), reference[i]) << "frame " << i;
                ASSERT_LE(cache.CheckpointBytes(), budget / 3);
                // A frame spilled keeps its record in memory.
                ASSERT_LE(cache.KeptBytes(), budget / 3 * 2 + kBlocks * 512);
            }
            const imaging::GifFrameCache::Work& work = cache.WorkDone();
            EXPECT_EQ(work.checkpointSpilledBytes > 0, c.checkpointsSpill);
            EXPECT_EQ(work.frameSpilledBytes > 0, c.framesSpill);
            EXPECT_EQ(work.evictedBlocks > 0, c.evicts);
        }
    }
}

// A spill file that cannot be made or written fails the request at once
// with the folder and the system's reason; nothing is kept in memory instead.
TEST(GifFrameCacheBudgetTest, FailsWhenASpillCannotBeWritten) {
    struct Case {
        const char* name;
        bool missingFolder;
        imaging::ErrorCode code;
        std::errc system;
    };
    NoiseDrawer drawer(60, 50, 49);
    for (const Case& c :
         {Case{"folder missing", true, imaging::ErrorCode::SpillCreate, std::errc::no_such_file_or_directory},
          Case{"file too large", false, imaging::ErrorCode::SpillWrite, std::errc::file_too_large}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::filesystem::path folder = c.missingFolder ? dir / "missing" : dir.Path();
        imaging::GifFrameCache cache(imaging::MemoryBudget::Process(), folder);
        cache.SetBudget(1);
        cache.Reset(49, drawer.Start());
        imaging::FramePicture picture;
        imaging::GifFrameCache::Presented presented;
        std::optional<imaging::Error> error;
        {
            // Files may not pass a few bytes while the checkpoints spill.
            std::optional<testsupport::FileSizeLimit> limit;
            if (!c.missingFolder) limit.emplace(100);
            error = testsupport::ErrorOf([&] { cache.Present(48, drawer, {}, picture, presented); });
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, c.code) << imaging::Describe(*error);
        EXPECT_EQ(error->path, folder);
        EXPECT_EQ(error->system, c.system);
        EXPECT_EQ(cache.CheckpointBytes() + cache.KeptBytes(), 0u);
    }
}

}  // namespace
