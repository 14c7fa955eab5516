// zintaro-cli's limits on a file: its output's size, its time, and with
// --strict its damage; a file over one fails alone and leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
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

// A source larger than --max-input fails before it is read; one of exactly
// the limit is reversed.
TEST_F(CliTest, FileOverTheInputLimitFailsBeforeItIsRead) {
    const fs::path big = Write("big.gif", BusyGif(2));
    Write("small.gif", NumberedGif(3));
    const std::string limit = std::to_string(fs::file_size(big) - 1);

    const ChildResult result = Run({"-q", "-j", "1", "--max-input", limit, "big.gif", "small.gif"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zintaro-cli: big.gif: input larger than the limit (--max-input " + limit + ")\n");
    EXPECT_TRUE(IsReversalOf(Files() / "small.gif", Files() / "Reverse-small.gif"));
    EXPECT_FALSE(fs::exists(Files() / "Reverse-big.gif"));

    const ChildResult exact = Run({"-q", "--max-input", std::to_string(fs::file_size(big)), "big.gif"});

    EXPECT_EQ(exact.exitCode, 0) << exact.err;
    EXPECT_TRUE(IsReversalOf(big, Files() / "Reverse-big.gif"));
}

// Input that never ends, with the first bytes of a file the program reads:
// the input limit and the time limit count from its first byte, so it fails
// within them, leaving nothing in the temporary folder, whether it comes on
// standard input or as a pipe given as FILE.
struct EndlessCase {
    const char* name;
    bool asFile;             // <(...) rather than standard input
    const char* head;        // printf's text: the first bytes
    bool trickle;            // a byte every 20 ms after them, else as fast as the pipe takes
    std::vector<std::string> limit;
    std::string reason;
};
void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class EndlessInputTest : public CliTest, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessInputTest, FailsWithinTheLimitAndLeavesNothing) {
    if (!fs::exists("/bin/bash") || !fs::exists("/dev/fd")) GTEST_SKIP() << "no bash or /dev/fd";
    const EndlessCase& c = GetParam();
    const std::string writer = std::string("{ printf '") + c.head + "'; " +
                               (c.trickle ? "while printf x; do sleep 0.02; done; }" : "exec cat /dev/zero; }");
    ChildOptions options = Options();
    if (c.asFile)
        options.wrapper = {"/bin/bash", "-c", "exec \"$0\" \"$@\" <(" + writer + ")"};
    else
        options.wrapper = {"/bin/bash", "-c", writer + " | exec \"$0\" \"$@\""};
    fs::create_directory(Files() / "out");
    std::vector<std::string> args = c.limit;
    args.insert(args.end(), {"-d", "out"});
    if (!c.asFile) args.push_back("-");
    Child child(args, options);

    const std::optional<ChildResult> result = child.WaitAtMost(kHangGuard);

    ASSERT_TRUE(result) << "the program reads the endless input on";
    EXPECT_EQ(result->exitCode, 1) << result->err;
    EXPECT_EQ(result->out, "");
    EXPECT_TRUE(Contains(result->err, ": " + c.reason + "\n")) << result->err;
    EXPECT_EQ(std::count(result->err.begin(), result->err.end(), '\n'), 1) << result->err;
    EXPECT_EQ(Leftovers(Files() / "out", {}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndlessInputTest,
    ::testing::Values(
        EndlessCase{"GifOnStandardInputPastTheInputLimit", false, "GIF89a", false, {"--max-input", "1M"},
                    "input larger than the limit (--max-input 1M)"},
        EndlessCase{"PngAsAFilePastTheInputLimit", true, "\\x89PNG\\r\\n\\x1a\\n", false, {"--max-input=100k"},
                    "input larger than the limit (--max-input 100k)"},
        // The RIFF size says the file goes on for 4 GiB: only the time limit ends it.
        EndlessCase{"WebPOnStandardInputPastTheTimeLimit", false, "RIFF\\xf0\\xff\\xff\\xffWEBPVP8X", true,
                    {"--max-time", "0.3"}, "took longer than the time limit (--max-time 0.3)"},
        EndlessCase{"GifAsAFilePastTheTimeLimit", true, "GIF89a", true, {"--max-time", "0.3s"},
                    "took longer than the time limit (--max-time 0.3s)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A WebP says in its RIFF size where it ends: what follows on a pipe that
// never ends is not read, and the file is reversed as if the pipe had ended there.
TEST_F(CliTest, WebPOnAnEndlessPipeIsReadToItsRiffSize) {
    if (!fs::exists("/bin/bash")) GTEST_SKIP() << "no bash";
    const fs::path script = fs::path(ZINTARO_PIL_ANIM);
    const fs::path source = Files() / "clip.webp";
    if (std::system(("/usr/bin/python3 '" + script.string() + "' make-webp '" + source.string() + "' 2>/dev/null")
                        .c_str()) != 0)
        GTEST_SKIP() << "Pillow with WebP is not installed";
    ASSERT_EQ(Run({"-q", "clip.webp"}).exitCode, 0);
    ChildOptions options = Options();
    options.wrapper = {"/bin/bash", "-c", "{ cat clip.webp; exec cat /dev/zero; } | exec \"$0\" \"$@\""};
    Child child({"-q", "-"}, options);

    const std::optional<ChildResult> result = child.WaitAtMost(kHangGuard);

    ASSERT_TRUE(result) << "the program reads past the RIFF size";
    EXPECT_EQ(result->exitCode, 0) << result->err;
    EXPECT_EQ(result->out, Text(ReadFile(Files() / "Reverse-clip.webp")));
    EXPECT_EQ(Leftovers(TempFolder(), {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace clitest

namespace clitest {
namespace {

// A 512 x 512 GIF needs 3 MiB of working memory (12 bytes a pixel): it can
// never fit in 1 MiB, and two of them at once do not fit in 4 MiB, so with
// -j 2 one waits for the other instead of failing.
TEST_F(CliTest, MemoryLimitFailsWhatCannotFitAndSharesTheRestBetweenWorkers) {
    Write("a.gif", NumberedGif(3, 512, 512));
    Write("b.gif", NumberedGif(2, 512, 512));

    const ChildResult tooSmall = Run({"-q", "--max-memory", "1M", "a.gif"});
    EXPECT_EQ(tooSmall.exitCode, 1);
    EXPECT_EQ(tooSmall.err, "zintaro-cli: a.gif: too large for the memory limit (1 MB); see --max-memory\n");
    EXPECT_EQ(Leftovers(Files(), {"a.gif", "b.gif"}), std::vector<std::string>{});

    const ChildResult shared = Run({"-q", "-j", "2", "--max-memory=4M", "a.gif", "b.gif"});
    EXPECT_EQ(shared.exitCode, 0) << shared.err;
    EXPECT_EQ(shared.err, "");
    EXPECT_TRUE(IsReversalOf(Files() / "a.gif", Files() / "Reverse-a.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "b.gif", Files() / "Reverse-b.gif"));

    const ChildResult refused = Run({"--max-memory", "lots", "a.gif"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("invalid memory limit 'lots'"), std::string::npos) << refused.err;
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
