// zintaro-cli's limits on a file: its output's size, its time, and with
// --strict its damage; a file over one fails alone and leaves nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliFixture.h"
#include "reverse/EngineFixture.h"
#include "support/GifLayout.h"

namespace clitest {
namespace {

TEST_F(CliTest, FileOverTheOutputLimitFailsAloneAndLeavesNothing) {
    Write("busy.gif", BusyGif(4));
    Write("small.gif", NumberedGif(3));

    const ChildResult result = Run({"-q", "-j", "1", "--max-output", "1K", "busy.gif", "small.gif"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zintaro-cli: busy.gif: output larger than the limit (--max-output 1K)\n");
    EXPECT_TRUE(IsReversalOf(Files() / "small.gif", Files() / "Reverse-small.gif"));
    EXPECT_EQ(Leftovers(Files(), {"busy.gif", "small.gif", "Reverse-small.gif"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

TEST_F(CliTest, StandardInputOverTheOutputLimitWritesNothingToStandardOutput) {
    ChildOptions options = Options();
    options.input = Text(testsupport::BuildGif(BusyGif(3)));

    const ChildResult result = RunCli({"--max-output=2K", "-"}, options);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zintaro-cli: -: output larger than the limit (--max-output 2K)\n");
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

// Any reversal takes longer than a nanosecond; the time limit's own sums
// are tested with a clock the test moves (FileLimitsTest).
TEST_F(CliTest, EveryFileOverTheTimeLimitFailsWithTheReason) {
    Write("a.gif", NumberedGif(3));
    Write("b.gif", NumberedGif(2));

    const ChildResult result = Run({"-q", "-j", "1", "--max-time", "0.000000001", "a.gif", "b.gif"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "zintaro-cli: a.gif: took longer than the time limit (--max-time 0.000000001)\n"
              "zintaro-cli: b.gif: took longer than the time limit (--max-time 0.000000001)\n");
    EXPECT_EQ(Leftovers(Files(), {"a.gif", "b.gif"}), std::vector<std::string>{});
}

// A damaged source is reversed as a viewer shows it, and said so; --strict
// makes the damage a failure that leaves nothing.
TEST_F(CliTest, DamagedSourceIsSaidOutLoudAndFailsWithStrict) {
    Write("good.gif", NumberedGif(3));
    const std::vector<std::uint8_t> whole = testsupport::BuildGif(BusyGif(3));
    testsupport::WriteFile(Files() / "cut.gif", std::vector<std::uint8_t>(whole.begin(), whole.end() - 200));

    const ChildResult lenient = Run({"-j", "1", "cut.gif", "good.gif"});

    EXPECT_EQ(lenient.exitCode, 0) << lenient.err;
    EXPECT_TRUE(Contains(lenient.err,
                         "cut.gif -> Reverse-cut.gif (3 frames)\n"
                         "zintaro-cli: cut.gif: damaged (image 3 ends early); reversed what a viewer "
                         "shows\n"))
        << lenient.err;
    EXPECT_TRUE(IsReversalOf(Files() / "cut.gif", Files() / "Reverse-cut.gif"));
    fs::remove(Files() / "Reverse-cut.gif");
    fs::remove(Files() / "Reverse-good.gif");

    const ChildResult strict = Run({"-q", "-j", "1", "--strict", "cut.gif", "good.gif"});

    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_EQ(strict.err, "zintaro-cli: cut.gif: damaged (image 3 ends early)\n");
    EXPECT_FALSE(fs::exists(Files() / "Reverse-cut.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "good.gif", Files() / "Reverse-good.gif"));
    EXPECT_EQ(Leftovers(Files(), {"cut.gif", "good.gif", "Reverse-good.gif"}), std::vector<std::string>{});
}

// A cut between images, or inside the descriptor of one, loses frames a
// viewer cannot show either; it is damage all the same, said and refused.
TEST_F(CliTest, CutBetweenImagesIsDamageToo) {
    const std::vector<std::uint8_t> whole = testsupport::BuildGif(NumberedGif(3));
    const testsupport::GifLayout layout = testsupport::ReadGifLayout(whole);
    ASSERT_EQ(layout.records.size(), 3u);
    const testsupport::GifImageRecord& last = layout.records.back();
    // Trailer, data, local table and the last five bytes of the descriptor.
    const std::size_t lastImage = 1 + last.dataBytes + 3 * static_cast<std::size_t>(last.localTableEntries) + 5;
    testsupport::WriteFile(Files() / "descriptor.gif",
                           std::vector<std::uint8_t>(whole.begin(), whole.end() - static_cast<long>(lastImage)));
    testsupport::WriteFile(Files() / "trailer.gif", std::vector<std::uint8_t>(whole.begin(), whole.end() - 1));

    const ChildResult lenient = Run({"-j", "1", "descriptor.gif", "trailer.gif"});

    EXPECT_EQ(lenient.exitCode, 0) << lenient.err;
    EXPECT_TRUE(Contains(lenient.err,
                         "descriptor.gif -> Reverse-descriptor.gif (2 frames)\n"
                         "zintaro-cli: descriptor.gif: damaged (the file ends after image 2); reversed what a "
                         "viewer shows\n"))
        << lenient.err;
    EXPECT_TRUE(Contains(lenient.err,
                         "trailer.gif -> Reverse-trailer.gif (3 frames)\n"
                         "zintaro-cli: trailer.gif: damaged (the file ends after image 3); reversed what a "
                         "viewer shows\n"))
        << lenient.err;
    EXPECT_TRUE(IsReversalOf(Files() / "trailer.gif", Files() / "Reverse-trailer.gif"));

    const ChildResult strict = Run({"-q", "-j", "1", "--strict", "descriptor.gif", "trailer.gif"});

    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_EQ(strict.err,
              "zintaro-cli: descriptor.gif: damaged (the file ends after image 2)\n"
              "zintaro-cli: trailer.gif: damaged (the file ends after image 3)\n");
    EXPECT_EQ(Leftovers(Files(), {"descriptor.gif", "trailer.gif", "Reverse-descriptor.gif", "Reverse-trailer.gif"}),
              std::vector<std::string>{});
}

}  // namespace
}  // namespace clitest
