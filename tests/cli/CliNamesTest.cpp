// How zintaro-cli names files in its messages and fails one file alone: the
// system's reasons, names escaped one line each, and outputs two files would
// share.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CliFixture.h"
#include "imaging/gifread/GifDecoder.h"
#include "reverse/EngineFixture.h"

namespace clitest {
namespace {

TEST_F(CliTest, BadFileAmongGoodOnesFailsAloneWithItsReason) {
    Write("first.gif", NumberedGif(4));
    testsupport::WriteFile(Files() / "broken.gif", {'G', 'I', 'F', '8', '9', 'a'});
    Write("last.gif", NumberedGif(6));
    fs::create_directory(Files() / "folder.gif");
    const std::string brokenReason = imaging::GifDecoder(Files() / "broken.gif").ErrorReason();
    ASSERT_FALSE(brokenReason.empty());

    const ChildResult result =
        Run({"-j", "2", "-q", "first.gif", "broken.gif", "missing.gif", "folder.gif", "last.gif"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(SortedLines(result.err),
              (std::vector<std::string>{"zintaro-cli: broken.gif: " + brokenReason,
                                        "zintaro-cli: folder.gif: is a directory",
                                        "zintaro-cli: missing.gif: No such file or directory"}));
    EXPECT_TRUE(IsReversalOf(Files() / "first.gif", Files() / "Reverse-first.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "last.gif", Files() / "Reverse-last.gif"));
    EXPECT_EQ(Leftovers(Files(), {"first.gif", "broken.gif", "folder.gif", "last.gif", "Reverse-first.gif",
                                  "Reverse-last.gif"}),
              std::vector<std::string>{});
}

// A file that cannot be reached says what the system said, and a file given
// twice is reversed once.
TEST_F(CliTest, UnreachableFilesSayTheSystemsReasonAndAFileGivenTwiceIsDoneOnce) {
    Write("g.gif", NumberedGif(3));
    fs::create_symlink("loop.gif", Files() / "loop.gif");
    fs::create_directory(Files() / "locked");
    Write("locked/in.gif", NumberedGif(2));
    fs::permissions(Files() / "locked", fs::perms::none);
    const bool superuser = ::geteuid() == 0;

    const ChildResult result =
        Run({"-q", "-j", "1", "g.gif", "g.gif/", "loop.gif", "./g.gif", "locked/in.gif"});
    fs::permissions(Files() / "locked", fs::perms::owner_all);

    EXPECT_EQ(result.exitCode, 1);
    std::string expected =
        "zintaro-cli: g.gif/: Not a directory\n"
        "zintaro-cli: loop.gif: Too many levels of symbolic links\n"
        "zintaro-cli: ./g.gif: given twice\n";
    // Permission bits do not stop the superuser.
    if (!superuser) expected += "zintaro-cli: locked/in.gif: Permission denied\n";
    EXPECT_EQ(result.err, expected);
    EXPECT_TRUE(IsReversalOf(Files() / "g.gif", Files() / "Reverse-g.gif"));
}

// A name with control characters could set the terminal's title, clear its
// screen or forge a line of its own; it is shown escaped as ls shows it, one
// line per file.
TEST_F(CliTest, NamesWithControlCharactersArePrintedEscapedOnePerLine) {
    const std::string titled = "\x1b]0;owned\a\x1b[2J.gif";
    const std::string forged = "a.gif -> Reverse-a.gif (1 frame)\nb.gif";
    Write(titled, NumberedGif(3));
    Write(forged, NumberedGif(2));
    Write("plain.gif", NumberedGif(1));

    const ChildResult result = Run({"-j", "2", titled, forged, "plain.gif"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(
        SortedLines(result.err),
        (std::vector<std::string>{
            "''$'\\033'']0;owned'$'\\a\\033''[2J.gif' -> 'Reverse-'$'\\033'']0;owned'$'\\a\\033''[2J.gif' "
            "(3 frames)",
            "'a.gif -> Reverse-a.gif (1 frame)'$'\\n''b.gif' -> "
            "'Reverse-a.gif -> Reverse-a.gif (1 frame)'$'\\n''b.gif' (2 frames)",
            "plain.gif -> Reverse-plain.gif (1 frame)"}));
    EXPECT_TRUE(IsReversalOf(Files() / titled, Files() / ("Reverse-" + titled)));
    EXPECT_TRUE(IsReversalOf(Files() / forged, Files() / ("Reverse-" + forged)));
}

TEST_F(CliTest, QuietErrorsForNamesWithControlCharactersAreOneLineEach) {
    const std::string broken = "bad\n\x1b[2J.gif";
    testsupport::WriteFile(Files() / broken, {'G', 'I', 'F', '8', '9', 'a'});
    const std::string brokenReason = imaging::GifDecoder(Files() / broken).ErrorReason();
    ASSERT_FALSE(brokenReason.empty());

    const ChildResult result = Run({"-q", "-j", "1", broken, "gone\r.gif"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zintaro-cli: 'bad'$'\\n\\033''[2J.gif': " + brokenReason +
                              "\nzintaro-cli: 'gone'$'\\r''.gif': No such file or directory\n");
}

// The reason names the output it could not write: that path is shown as the
// file's own name is, inside the one line.
TEST_F(CliTest, PathInsideAReasonIsEscapedToo) {
    const std::string name = "noise\n.gif";
    Write(name, BusyGif(5));

    ChildResult result;
    {
        testsupport::FileSizeLimit limit(64 * 1024);
        result = Run({"-q", name});
    }

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(
        result.err,
        "zintaro-cli: 'noise'$'\\n''.gif': cannot write './Reverse-noise'$'\\n''.gif': File too large\n");
    EXPECT_FALSE(fs::exists(Files() / ("Reverse-" + name)));
}

class ClashTest : public CliTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClashTest, TwoFilesWithOneOutputLeaveItToTheFirst) {
    const fs::path first = Write("x/a.gif", NumberedGif(4));
    Write("y/a.gif", NumberedGif(7));
    fs::create_directory(Files() / "out");

    const ChildResult result =
        Run({"-j", GetParam(), "-q", "-d", "out", "x/a.gif", "y/a.gif", "x/../x/a.gif"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "zintaro-cli: y/a.gif: would overwrite the output of an earlier file\n"
              "zintaro-cli: x/../x/a.gif: given twice\n");
    EXPECT_TRUE(IsReversalOf(first, Files() / "out/Reverse-a.gif"));
}

TEST_P(ClashTest, OutputThatWouldReplaceAnotherFileFails) {
    Write("a.gif", NumberedGif(4));
    const fs::path reversed = Write("Reverse-a.gif", NumberedGif(5));
    const auto before = ReadFile(reversed);

    const ChildResult result = Run({"-j", GetParam(), "-q", "--force", "a.gif", "Reverse-a.gif"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zintaro-cli: a.gif: would overwrite a file selected for reversal\n");
    EXPECT_EQ(ReadFile(reversed), before);
    EXPECT_TRUE(IsReversalOf(reversed, Files() / "Reverse-Reverse-a.gif"));
}

// Running over *.gif a second time meets the first run's outputs: they are
// skipped with a note (no failure) and replaced by their sources' new
// outputs, so no Reverse-Reverse- file is made unless asked for.
TEST_P(ClashTest, ASecondRunSkipsTheFirstRunsOutputsUnlessForced) {
    Write("a.gif", NumberedGif(4));
    Write("b.gif", NumberedGif(5));
    ASSERT_EQ(Run({"-j", GetParam(), "-q", "a.gif", "b.gif"}).exitCode, 0);

    const ChildResult again = Run({"-j", GetParam(), "Reverse-a.gif", "Reverse-b.gif", "a.gif", "b.gif"});

    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_TRUE(Contains(again.err,
                         "zintaro-cli: Reverse-a.gif: skipped: already named like an output "
                         "(-f reverses it too)\n"))
        << again.err;
    EXPECT_TRUE(Contains(again.err, "zintaro-cli: Reverse-b.gif: skipped")) << again.err;
    EXPECT_TRUE(IsReversalOf(Files() / "a.gif", Files() / "Reverse-a.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "b.gif", Files() / "Reverse-b.gif"));
    EXPECT_EQ(Leftovers(Files(), {"a.gif", "b.gif", "Reverse-a.gif", "Reverse-b.gif"}),
              std::vector<std::string>{});
    // Quiet runs say nothing about a skip; -f reverses the outputs too.
    EXPECT_EQ(Run({"-q", "Reverse-a.gif"}).err, "");
    const ChildResult forced = Run({"-q", "-f", "Reverse-a.gif", "Boomerang-x.gif"});
    EXPECT_EQ(forced.exitCode, 1);
    EXPECT_EQ(forced.err, "zintaro-cli: Boomerang-x.gif: No such file or directory\n");
    EXPECT_TRUE(IsReversalOf(Files() / "Reverse-a.gif", Files() / "Reverse-Reverse-a.gif"));
}

INSTANTIATE_TEST_SUITE_P(Jobs, ClashTest, ::testing::Values("1", "2"),
                         [](const auto& info) { return std::string("Jobs") + info.param; });

}  // namespace
}  // namespace clitest
