// Frames of an animation walked in any order from checkpoints, within a
// memory budget and the process's (what does not fit goes to scratch files,
// and a scratch file that cannot be written fails with the system's reason),
// and the survey of what their colours have in common.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "imaging/anim/AnimationFrames.h"
#include "imaging/anim/FrameColours.h"
#include "imaging/base/Error.h"
#include "imaging/base/MemoryBudget.h"
#include "support/TestSupport.h"

namespace {

using imaging::Bitmap;

// Frames held in memory, composed by handing out the next one. Its state
// between frames is the next frame's number and the canvas, as a real
// source's holds its canvas.
class HeldFrames final : public imaging::AnimationSource {
public:
    explicit HeldFrames(std::vector<Bitmap> frames) : frames_(std::move(frames)), canvas_(frames_.front()) {}
    imaging::AnimationFormat Format() const override { return imaging::AnimationFormat::Apng; }
    int Width() const override { return canvas_.Width(); }
    int Height() const override { return canvas_.Height(); }
    std::uint32_t FrameCount() const override { return static_cast<std::uint32_t>(frames_.size()); }
    imaging::FrameDuration Duration(std::uint32_t) const override { return {}; }
    void Rewind() override { next_ = 0; }
    void ComposeNext() override {
        canvas_ = frames_.at(next_++);
        ++composed;
    }
    const Bitmap& Canvas() const override { return canvas_; }
    std::uint32_t NextFrame() const override { return next_; }
    void SaveState(std::vector<std::uint8_t>& out) const override {
        out.resize(sizeof next_ + canvas_.ByteSize());
        std::memcpy(out.data(), &next_, sizeof next_);
        std::memcpy(out.data() + sizeof next_, canvas_.Data(), canvas_.ByteSize());
    }
    void RestoreState(const std::vector<std::uint8_t>& state) override {
        ASSERT_EQ(state.size(), sizeof next_ + canvas_.ByteSize());
        std::memcpy(&next_, state.data(), sizeof next_);
        std::memcpy(canvas_.Data(), state.data() + sizeof next_, canvas_.ByteSize());
    }
    int composed = 0;

private:
    std::vector<Bitmap> frames_;
    Bitmap canvas_;
    std::uint32_t next_ = 0;
};

// Frames of noise, which LZ4 cannot pack.
std::vector<Bitmap> Noise(int count, int w, int h) {
    std::mt19937 random(11);
    std::vector<Bitmap> frames;
    for (int i = 0; i < count; ++i) {
        Bitmap b(w, h);
        for (std::size_t k = 0; k < b.ByteSize(); ++k) b.Data()[k] = static_cast<std::uint8_t>(random());
        frames.push_back(std::move(b));
    }
    return frames;
}

// Backwards and in a random order, every frame comes out exactly; within a
// small budget memory never holds more than the budget and one frame, the
// rest going to scratch files, and the work is the same.
TEST(AnimationFramesTest, HandsOutEveryFrameWithinItsBudget) {
    struct Case {
        const char* name;
        int frames;
        std::size_t budget;
        bool spills;
    };
    const int w = 32, h = 24;
    const std::size_t frameBytes = static_cast<std::size_t>(w) * h * 4;
    for (const Case& c : {Case{"default budget", 50, imaging::AnimationFrames::kDefaultBudget, false},
                          Case{"three frames of budget", 50, 3 * frameBytes, true},
                          Case{"no budget", 30, 0, true}, Case{"one frame", 1, 0, true}}) {
        SCOPED_TRACE(c.name);
        const std::vector<Bitmap> frames = Noise(c.frames, w, h);
        HeldFrames source(frames);
        imaging::AnimationFrames walk(source, {}, c.budget);
        const auto withinBudget = [&] {
            // A packed frame of noise is a little larger than the frame.
            EXPECT_LE(walk.HeldBytes(), c.budget + frameBytes + frameBytes / 8) << walk.SpilledBytes();
        };
        withinBudget();
        for (int i = c.frames - 1; i >= 0; --i) {
            walk.Present(static_cast<std::uint32_t>(i));
            ASSERT_EQ(walk.Frame(), frames[static_cast<std::size_t>(i)]) << "frame " << i;
            withinBudget();
        }
        EXPECT_LE(walk.Compositions(), static_cast<std::uint64_t>(2 * c.frames + 1));
        EXPECT_EQ(walk.SpilledBytes() > 0, c.spills);
        std::mt19937 random(5);
        for (int k = 0; k < 20; ++k) {
            const auto i = static_cast<std::uint32_t>(random() % static_cast<std::uint32_t>(c.frames));
            walk.Present(i);
            ASSERT_EQ(walk.Frame(), frames[i]) << "frame " << i;
            withinBudget();
        }
    }
}

std::vector<std::uint32_t> Jumps(std::uint32_t n) {
    std::vector<std::uint32_t> walk;
    std::mt19937 random(9);
    for (std::uint32_t k = 0; k < n; ++k) walk.push_back(static_cast<std::uint32_t>(random() % n));
    return walk;
}

// 50 frames: seven blocks of eight, seven checkpoints, all of about one
// frame's size. Budgets between the extremes above keep what fits of each
// part and spill exactly the rest, whatever the walk.
TEST(AnimationFramesTest, SpillsWhatEachPartCannotHold) {
    struct Case {
        const char* name;
        std::size_t frames;  // of budget, each a packed frame and a little
        bool checkpointsSpill;
        bool framesSpill;
    };
    struct Walk {
        const char* name;
        std::vector<std::uint32_t> (*frames)(std::uint32_t n);
        std::uint64_t compositions;  // at most
    };
    const int w = 32, h = 24;
    const std::size_t frameBytes = static_cast<std::size_t>(w) * h * 4;
    const std::vector<Bitmap> frames = Noise(50, w, h);
    for (const Case& c : {Case{"every checkpoint and a block", 21, false, false},
                          Case{"four checkpoints and a block", 13, true, false},
                          Case{"two checkpoints and half a block", 6, true, true}}) {
        // A jump composes a block, at most.
        for (const Walk& walk : {Walk{"backwards", testsupport::WalkDescending, 2 * 50 + 1},
                                 Walk{"there and back", testsupport::WalkThereAndBack, 3 * 50},
                                 Walk{"jumps", Jumps, 50 + 50 * 8}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + walk.name);
            const std::size_t budget = c.frames * (frameBytes + 64);
            HeldFrames source(frames);
            imaging::AnimationFrames store(source, {}, budget);
            for (const std::uint32_t i : walk.frames(static_cast<std::uint32_t>(frames.size()))) {
                store.Present(i);
                ASSERT_EQ(store.Frame(), frames[i]) << "frame " << i;
                ASSERT_LE(store.HeldBytes(), budget);
            }
            EXPECT_EQ(store.SpilledCheckpointBytes() > 0, c.checkpointsSpill);
            EXPECT_EQ(store.SpilledFrameBytes() > 0, c.framesSpill);
            EXPECT_LE(store.Compositions(), walk.compositions);
        }
    }
}

// Two stores reserve from one budget: what the first holds, the second
// cannot have and spills, however large its own budget; memory comes back
// when a store goes.
TEST(AnimationFramesTest, StoresShareOneBudget) {
    const int w = 32, h = 24;
    const std::size_t frameBytes = static_cast<std::size_t>(w) * h * 4;
    const std::vector<Bitmap> frames = Noise(50, w, h);
    imaging::MemoryBudget shared(10 * (frameBytes + 64));
    HeldFrames firstSource(frames), secondSource(frames);
    {
        imaging::AnimationFrames first(firstSource, {}, imaging::AnimationFrames::kDefaultBudget, shared);
        // Its checkpoints fit, its block only in part.
        first.Present(0);
        EXPECT_EQ(first.SpilledCheckpointBytes(), 0u);
        EXPECT_GT(first.SpilledFrameBytes(), 0u);
        EXPECT_GE(shared.Reserved(), 9 * frameBytes);
        imaging::AnimationFrames second(secondSource, {}, imaging::AnimationFrames::kDefaultBudget, shared);
        EXPECT_GT(second.SpilledCheckpointBytes(), 6 * frameBytes);
        for (std::uint32_t i = 50; i-- > 0;) {
            second.Present(i);
            ASSERT_EQ(second.Frame(), frames[i]) << "frame " << i;
        }
        EXPECT_GT(second.SpilledFrameBytes(), 0u);
        EXPECT_LE(shared.Reserved(), shared.Total());
    }
    EXPECT_EQ(shared.Reserved(), 0u);
    imaging::AnimationFrames third(secondSource, {}, imaging::AnimationFrames::kDefaultBudget, shared);
    EXPECT_EQ(third.SpilledCheckpointBytes(), 0u);
}

// A scratch file that cannot be made or written fails the walk at once with
// the folder and the system's reason; nothing is kept in memory instead.
TEST(AnimationFramesTest, FailsWhenASpillCannotBeWritten) {
    struct Case {
        const char* name;
        bool missingFolder;
        imaging::ErrorCode code;
        std::errc system;
    };
    const std::vector<Bitmap> frames = Noise(9, 32, 24);
    for (const Case& c :
         {Case{"folder missing", true, imaging::ErrorCode::SpillCreate, std::errc::no_such_file_or_directory},
          Case{"file too large", false, imaging::ErrorCode::SpillWrite, std::errc::file_too_large}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const std::filesystem::path folder = c.missingFolder ? dir / "missing" : dir.Path();
        HeldFrames source(frames);
        std::optional<imaging::Error> error;
        {
            // Files may not pass a few bytes while the first pass spills.
            std::optional<testsupport::FileSizeLimit> limit;
            if (!c.missingFolder) limit.emplace(100);
            error = testsupport::ErrorOf([&] {
                imaging::AnimationFrames store(source, {}, 0, imaging::MemoryBudget::Process(), folder);
            });
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, c.code) << imaging::Describe(*error);
        EXPECT_EQ(error->path, folder);
        EXPECT_EQ(error->system, c.system);
    }
}

// What the scratch files will need (every checkpoint and the block that
// packs worst) is known before the walk backwards and holds during it; a
// folder with less free fails the file as soon as the checkpoints packed
// show it, in words, before the walk.
TEST(AnimationFramesTest, ScratchNeedIsKnownBeforeTheWalkAndRefusedWhenTheFolderIsShort) {
    struct Case {
        const char* name;
        std::optional<double> freeCanvases;  // nullopt: the system cannot say
        bool refused;
    };
    const int w = 128, h = 128;
    const double canvas = 4.0 * w * h;
    const std::vector<Bitmap> frames = Noise(16, w, h);  // four blocks of four, nothing packs
    for (const Case& c : {Case{"room enough", 100.0, false}, Case{"free space unknown", std::nullopt, false},
                          Case{"short", 6.0, true}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        HeldFrames source(frames);
        const auto freeSpace = [&c, canvas]() -> std::optional<std::uint64_t> {
            if (!c.freeCanvases) return std::nullopt;
            return static_cast<std::uint64_t>(*c.freeCanvases * canvas);
        };
        std::optional<imaging::AnimationFrames> store;
        const auto error = testsupport::ErrorOf(
            [&] { store.emplace(source, imaging::AnimationFrames::ProgressCallback{}, 0, imaging::MemoryBudget::Process(), dir.Path(), freeSpace); });
        if (c.refused) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, imaging::ErrorCode::TempFolderTooSmall);
            EXPECT_EQ(imaging::Describe(*error), "needs about 1 MB in the temporary folder, which has 0 MB free");
            // At the second checkpoint, long before the first pass ends.
            EXPECT_EQ(source.composed, 4);
            continue;
        }
        ASSERT_FALSE(error) << imaging::Describe(*error);
        // Four states and a block of four frames.
        EXPECT_GT(static_cast<double>(store->ScratchNeed()), 7.9 * canvas);
        EXPECT_LT(static_cast<double>(store->ScratchNeed()), 8.2 * canvas);
        std::uint64_t most = 0;
        for (std::uint32_t i = 16; i-- > 0;) {
            store->Present(i);
            ASSERT_EQ(store->Frame(), frames[i]) << i;
            most = std::max(most, store->SpilledBytes());
        }
        EXPECT_GT(most, 0u);
        EXPECT_LE(most, store->ScratchNeed() + 64);
    }
}

// A small block of kept frames is held as it is when the kept part has the
// room (no packing to pay for), packed when it has not, and either way the
// frames come back exactly and nothing spills.
TEST(AnimationFramesTest, KeepsASmallBlockAsItIsWhenThereIsRoom) {
    const int w = 64, h = 64;
    const std::size_t frameBytes = static_cast<std::size_t>(w) * h * 4;
    std::vector<Bitmap> frames;
    for (int i = 0; i < 16; ++i) {  // blocks of 4 flat frames, which LZ4 packs to almost nothing
        Bitmap b(w, h);
        std::fill(b.Data(), b.Data() + b.ByteSize(), static_cast<std::uint8_t>(i * 9 + 1));
        frames.push_back(std::move(b));
    }
    struct Case {
        const char* name;
        std::size_t budget;
        bool asIs;
    };
    for (const Case& c : {Case{"room for the raw block", imaging::AnimationFrames::kDefaultBudget, true},
                          Case{"room for two raw frames", 3 * frameBytes, false}}) {
        SCOPED_TRACE(c.name);
        HeldFrames source(frames);
        imaging::AnimationFrames walk(source, {}, c.budget);
        const std::size_t checkpoints = walk.HeldBytes();
        // The last frame is the one the first pass ended on; the one before
        // needs its block.
        walk.Present(15);
        ASSERT_EQ(walk.Frame(), frames[15]);
        walk.Present(14);
        ASSERT_EQ(walk.Frame(), frames[14]);
        const std::size_t kept = walk.HeldBytes() - checkpoints;
        if (c.asIs) {
            EXPECT_GE(kept, 4 * frameBytes);
            EXPECT_LT(kept, 4 * frameBytes + frameBytes / 8);
        } else {
            EXPECT_LT(kept, frameBytes / 4);
        }
        for (int i = 13; i >= 0; --i) {
            walk.Present(static_cast<std::uint32_t>(i));
            ASSERT_EQ(walk.Frame(), frames[static_cast<std::size_t>(i)]) << "frame " << i;
        }
        EXPECT_EQ(walk.SpilledBytes(), 0u);
    }
}

TEST(FrameColourSurveyTest, LearnsWhatAllFramesHaveInCommon) {
    struct Case {
        const char* name;
        std::vector<imaging::Pixel> pixels;  // one frame each
        bool anyTransparent;
        bool allGrey;
        std::size_t colours;  // 0: more than 256
    };
    std::vector<imaging::Pixel> many;
    for (std::uint32_t i = 0; i < 257; ++i)
        many.push_back(imaging::MakePixel(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 2, 255));
    std::vector<imaging::Pixel> fits(many.begin(), many.end() - 1);
    std::vector<imaging::Pixel> greys;
    for (std::uint32_t i = 1; i < 256; ++i) {
        const auto v = static_cast<std::uint8_t>(i);
        greys.push_back(imaging::MakePixel(v, v, v, 255));
    }
    greys.push_back(imaging::MakePixel(0, 0, 0, 0));
    const Case cases[] = {
        {"one opaque grey", {imaging::MakePixel(9, 9, 9, 255)}, false, true, 1},
        {"clear", {imaging::MakePixel(0, 0, 0, 0)}, true, true, 1},
        {"partly transparent colour", {imaging::MakePixel(1, 2, 3, 4), imaging::MakePixel(1, 2, 3, 4)}, true, false, 1},
        {"256 colours", fits, false, false, 256},
        {"257 colours", many, false, false, 0},
        {"grey levels and clear", greys, true, true, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imaging::FrameColourSurvey survey;
        for (const imaging::Pixel pixel : c.pixels) {
            Bitmap frame(2, 1);
            imaging::StorePixel(frame.Data(), pixel);
            imaging::StorePixel(frame.Data() + 4, pixel);
            survey.Add(frame);
        }
        const imaging::FrameColours result = survey.Result();
        EXPECT_EQ(result.anyTransparent, c.anyTransparent);
        EXPECT_EQ(result.allGrey, c.allGrey);
        EXPECT_EQ(result.colours.size(), c.colours);
    }
}

// Past 256 colours the survey only asks the rest of the pixels about
// transparency and grey; what it finds there, in the frame that went past
// 256 or in later ones, near their start or far in, still counts.
TEST(FrameColourSurveyTest, PastTooManyColoursStillSeesTransparencyAndColour) {
    using imaging::MakePixel;
    using imaging::Pixel;
    // 300 distinct opaque colours, then filler of the first.
    const auto colourful = [](std::size_t size) {
        std::vector<Pixel> pixels;
        for (std::uint32_t i = 0; i < 300; ++i)
            pixels.push_back(MakePixel(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 7, 255));
        pixels.resize(size, pixels.front());
        return pixels;
    };
    // 300 distinct grey colours (grey levels at two alphas).
    const auto greyish = [](std::size_t size) {
        std::vector<Pixel> pixels;
        for (std::uint32_t i = 0; i < 300; ++i) {
            const auto v = static_cast<std::uint8_t>(i);
            pixels.push_back(MakePixel(v, v, v, i < 256 ? 255 : 128));
        }
        pixels.resize(size, pixels.front());
        return pixels;
    };
    const auto with = [](std::vector<Pixel> pixels, std::size_t at, Pixel pixel) {
        pixels[at] = pixel;
        return pixels;
    };
    const std::vector<Pixel> opaqueGreys(9000, MakePixel(40, 40, 40, 255));
    struct Case {
        const char* name;
        std::vector<std::vector<Pixel>> frames;
        bool anyTransparent;
        bool allGrey;
    };
    const Case cases[] = {
        {"opaque colours throughout", {colourful(9000), colourful(9000)}, false, false},
        {"one clear pixel right after", {with(colourful(9000), 300, MakePixel(0, 0, 0, 0))}, true, false},
        {"one translucent pixel far into the frame", {with(colourful(9000), 8999, MakePixel(7, 7, 7, 254))}, true, false},
        {"one clear pixel in a later frame", {colourful(500), with(colourful(9000), 6000, MakePixel(0, 0, 0, 0))}, true, false},
        {"greys at two alphas throughout", {greyish(9000), opaqueGreys}, true, true},
        {"red apart from green later", {greyish(500), with(opaqueGreys, 5000, MakePixel(41, 40, 40, 255))}, true, false},
        {"blue apart from green later", {greyish(500), with(opaqueGreys, 8000, MakePixel(40, 40, 39, 255))}, true, false},
        {"green apart far into the frame", {with(greyish(9000), 8191, MakePixel(9, 8, 9, 255))}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        imaging::FrameColourSurvey survey;
        for (const std::vector<Pixel>& pixels : c.frames) {
            Bitmap frame(static_cast<int>(pixels.size()), 1);
            for (std::size_t i = 0; i < pixels.size(); ++i) imaging::StorePixel(frame.Data() + i * 4, pixels[i]);
            survey.Add(frame);
        }
        const imaging::FrameColours result = survey.Result();
        EXPECT_EQ(result.anyTransparent, c.anyTransparent);
        EXPECT_EQ(result.allGrey, c.allGrey);
        EXPECT_TRUE(result.colours.empty());
    }
}

// The colours come out in the order first met, whatever order and runs the
// frames show them in, and a colour new in a later frame, even as its first
// pixel, is met: checked against a plain search through every pixel.
TEST(FrameColourSurveyTest, ColoursInTheOrderFirstMet) {
    std::mt19937 random(7);
    std::vector<imaging::Pixel> palette;
    for (std::uint32_t i = 0; i < 250; ++i)
        palette.push_back(imaging::MakePixel(static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i),
                                             static_cast<std::uint8_t>(i * 11), i % 50 == 49 ? 0 : 255));
    imaging::FrameColourSurvey survey;
    std::vector<imaging::Pixel> want;
    bool transparent = false;
    for (int f = 0; f < 4; ++f) {
        // Each frame shows more of the palette, in runs of random length.
        const std::uint32_t shown = 60u * static_cast<std::uint32_t>(f + 1);
        Bitmap frame(40, 30);
        for (std::size_t i = 0; i < 40 * 30;) {
            const imaging::Pixel pixel = palette[random() % std::min<std::uint32_t>(shown, 250)];
            for (std::size_t n = random() % 6 + 1; n > 0 && i < 40 * 30; --n, ++i) {
                imaging::StorePixel(frame.Data() + i * 4, pixel);
                if (std::find(want.begin(), want.end(), pixel) == want.end()) want.push_back(pixel);
                transparent = transparent || imaging::Channels(pixel).a != 255;
            }
        }
        survey.Add(frame);
    }
    const imaging::FrameColours result = survey.Result();
    EXPECT_EQ(result.colours, want);
    EXPECT_GT(want.size(), 200u);
    EXPECT_EQ(result.anyTransparent, transparent);
    EXPECT_FALSE(result.allGrey);
}

}  // namespace
