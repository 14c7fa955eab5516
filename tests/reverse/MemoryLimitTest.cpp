// Each file reserves the working memory its road needs from the engine's
// budget before its work starts: it fails at once, in words, when that can
// never fit, waits while another holds what it needs, and the wait is
// stopped by a cancel or a time limit. Budgets of a few MiB and canvases of
// a few hundred pixels stand for gigabytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineFixture.h"
#include "imaging/anim/FrameColours.h"
#include "imaging/apng/ApngWriter.h"
#include "imaging/base/MemoryBudget.h"
#include "imaging/files/StdioFile.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;
using imaging::ErrorCode;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Two 1024 x 1024 frames, canvases of 4 MiB: whatever number of canvases
// the APNG road counts (two to nine), its need is more than 4 MiB and less
// than 64 MiB.
void WriteApng(const fs::path& path) {
    imaging::FilePtr file = imaging::OpenFile(path, "wb");
    ASSERT_TRUE(file);
    std::vector<imaging::Bitmap> pictures(2, imaging::Bitmap(1024, 1024));
    for (int i = 0; i < 2; ++i)
        for (std::size_t k = 0; k < pictures[i].ByteSize(); ++k)
            pictures[i].Data()[k] = static_cast<std::uint8_t>((k >> 12) * (i + 3));
    imaging::FrameColourSurvey survey;
    for (const imaging::Bitmap& picture : pictures) survey.Add(picture);
    imaging::ApngWriter writer(file.get(), path, 1024, 1024, 2, survey.Result());
    for (const imaging::Bitmap& picture : pictures) writer.Add(picture, {1, 10});
    writer.Finish();
    ASSERT_TRUE(imaging::CloseFile(file));
}

// Two 1024 x 1024 images, the second with a colour table of its own: the
// screen shows more than 256 colours, so the writer reduces them and the
// GIF road reserves more than 32 MiB, where an ordinary GIF needs less.
testsupport::GifRecipe ManyColoursGif() {
    testsupport::GifRecipe gifRecipe = NumberedGif(2, 1024, 1024);
    for (std::uint32_t i = 0; i < 256; ++i) gifRecipe.frames[1].localPalette.push_back(0xFFFFFFu - i * 0x010101u);
    return gifRecipe;
}

enum class Format { Gif, GifManyColours, Apng };
enum class WhileWaiting { Nothing, OtherGivesBack, Cancel, TimeLimit };
enum class Outcome { Written, TooLarge, Cancelled, TimeLimit };

struct LimitCase {
    const char* name;
    Format format;  // GIF: 1024 x 1024, more than 2 MiB and less than 64 MiB of working memory
    std::size_t budgetMiB;
    std::size_t heldByOtherMiB;
    WhileWaiting whileWaiting;
    Outcome expected;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class MemoryLimitTest : public EngineTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(MemoryLimitTest, FileFitsWaitsOrFailsInWords) {
    const LimitCase& c = GetParam();
    const fs::path source = c.format == Format::Gif              ? Write("wave.gif", NumberedGif(2, 1024, 1024))
                            : c.format == Format::GifManyColours ? Write("many.gif", ManyColoursGif())
                                                                 : Files() / "clip.png";
    if (c.format == Format::Apng) WriteApng(source);
    const std::string name = source.filename().string();
    imaging::MemoryBudget budget(c.budgetMiB * kMiB);
    engine.SetMemoryBudget(budget);
    imaging::MemoryReservation other(budget);
    ASSERT_TRUE(other.TryGrow(c.heldByOtherMiB * kMiB));
    bool acted = false;
    if (c.whileWaiting == WhileWaiting::TimeLimit) {
        reverse::FileLimits limits;
        limits.maxTime = std::chrono::milliseconds(1);
        limits.maxTimeShownAs = "--max-time 0.001";
        engine.SetLimits(limits);
    }
    // The first messages after the frame count is told come while the file waits.
    host.WhenFrame(0, [&] {
        acted = true;
        if (c.whileWaiting == WhileWaiting::OtherGivesBack) other.Clear();
        if (c.whileWaiting == WhileWaiting::Cancel) engine.SetCancelled(true);
    });

    const reverse::ReverseResult result = engine.ReverseFile(host, source, Files());

    switch (c.expected) {
        case Outcome::Written:
            ASSERT_TRUE(result.Written()) << result.Reason();
            EXPECT_TRUE(fs::exists(Files() / ("Reverse-" + name)));
            break;
        case Outcome::TooLarge:
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->code, ErrorCode::MemoryLimitPassed);
            EXPECT_EQ(result.Reason(),
                      "too large for the memory limit (" + std::to_string(c.budgetMiB) + " MB)");
            // At once: not one message handled while waiting.
            EXPECT_FALSE(acted);
            break;
        case Outcome::Cancelled:
            EXPECT_TRUE(result.Cancelled());
            break;
        case Outcome::TimeLimit:
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->code, ErrorCode::TimeLimitPassed);
            break;
    }
    if (c.whileWaiting != WhileWaiting::Nothing) {
        EXPECT_TRUE(acted);
    }
    if (c.expected != Outcome::Written) {
        EXPECT_EQ(Leftovers(Files(), {name}), std::vector<std::string>{});
    }
    // The file gave back all it took.
    EXPECT_EQ(budget.Reserved(), other.Bytes());
}

INSTANTIATE_TEST_SUITE_P(
    Needs, MemoryLimitTest,
    ::testing::Values(
        LimitCase{"GifFitsTheLimit", Format::Gif, 64, 0, WhileWaiting::Nothing, Outcome::Written},
        LimitCase{"GifLargerThanTheLimit", Format::Gif, 2, 0, WhileWaiting::Nothing, Outcome::TooLarge},
        LimitCase{"GifFitsALimitThatManyColoursPass", Format::Gif, 32, 0, WhileWaiting::Nothing, Outcome::Written},
        LimitCase{"GifOfManyColoursLargerThanTheLimit", Format::GifManyColours, 32, 0, WhileWaiting::Nothing,
                  Outcome::TooLarge},
        LimitCase{"GifOfManyColoursFitsALargerLimit", Format::GifManyColours, 96, 0, WhileWaiting::Nothing,
                  Outcome::Written},
        LimitCase{"ApngFitsTheLimit", Format::Apng, 64, 0, WhileWaiting::Nothing, Outcome::Written},
        LimitCase{"ApngLargerThanTheLimit", Format::Apng, 4, 0, WhileWaiting::Nothing, Outcome::TooLarge},
        LimitCase{"ApngLargerThanTheLimitWhileAnotherHolds", Format::Apng, 4, 1, WhileWaiting::Nothing,
                  Outcome::TooLarge},
        LimitCase{"ApngWaitsUntilAnotherGivesBack", Format::Apng, 64, 60, WhileWaiting::OtherGivesBack,
                  Outcome::Written},
        LimitCase{"GifWaitsUntilAnotherGivesBack", Format::Gif, 64, 60, WhileWaiting::OtherGivesBack,
                  Outcome::Written},
        LimitCase{"CancelWhileWaiting", Format::Apng, 64, 60, WhileWaiting::Cancel, Outcome::Cancelled},
        LimitCase{"TimeLimitWhileWaiting", Format::Apng, 64, 60, WhileWaiting::TimeLimit,
                  Outcome::TimeLimit}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace enginetest
