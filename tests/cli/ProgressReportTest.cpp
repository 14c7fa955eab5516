// The progress bar's text: counts that add up, time guesses, and fitting the
// terminal by the columns the text takes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/ProgressReport.h"
#include "cli/ShownName.h"

namespace clitest {
namespace {

struct BarCase {
    const char* name;
    cli::BarState state;
    std::size_t width;
    std::string text;
};
void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }

// A state: files, done, failed, skipped, stopped, frames done and total,
// the fraction of the files in hand, elapsed seconds, name, final.
cli::BarState State(std::size_t files, std::size_t done, std::size_t failed, std::size_t skipped,
                    std::size_t stopped, std::uint64_t framesDone, std::uint64_t framesTotal, double inHand,
                    double elapsed, std::string name = {}, bool final = false) {
    return {files,       done,   failed,  skipped,         stopped, framesDone,
            framesTotal, inHand, elapsed, std::move(name), final};
}

class BarTextTest : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarTextTest, ShowsCountsAndTimesWithinTheWidth) {
    const BarCase& c = GetParam();
    const std::string text = cli::ProgressReport::BarText(c.state, c.width);
    EXPECT_EQ(text, c.text);
    EXPECT_LE(cli::DisplayWidth(text), c.width);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BarTextTest,
    ::testing::Values(
        BarCase{"Start", State(4, 0, 0, 0, 0, 0, 0, 0, 0.2), 79,
                "[..............................] 0/4 files, 0:00 elapsed, --:-- left"},
        // One file of four done and half of another: three eighths, five of eight seconds to go;
        // the bar gives way to the longer counts.
        BarCase{"HalfwayThroughTheSecondFile", State(4, 1, 0, 0, 0, 50, 100, 0.5, 3), 79,
                "[##########.................] 1/4 files, frames 50/100, 0:03 elapsed, 0:05 left"},
        // Failed files are drawn as x: a run with failures never shows a clean bar.
        BarCase{"FailuresAreCountedAsTheyHappen", State(21, 2, 1, 0, 0, 0, 0, 0, 1), 79,
                "[###x..........................] 3/21 files, 1 failed, 0:01 elapsed, 0:06 left"},
        BarCase{"FinishedEveryFileDone", State(4, 4, 0, 0, 0, 0, 0, 0, 3725, "", true), 79,
                "[##############################] 4 files done, 1:02:05 elapsed"},
        BarCase{"FinishedWithFailuresAndSkips", State(21, 18, 2, 1, 0, 0, 0, 0, 7, "", true), 79,
                "[######################xx] 21 files: 18 done, 2 failed, 1 skipped, 0:07 elapsed"},
        // Ctrl+C with two files in hand: they are neither done nor failed, and fill none of the bar.
        BarCase{"StoppedRunSaysWhatWasNotDone", State(200, 50, 0, 0, 2, 0, 0, 0, 37, "", true), 90,
                "[######.....................] 200 files: 50 done, 2 stopped, 148 not started, 0:37 elapsed"},
        BarCase{"NameOfTheFileInHandWhenItFits", State(1, 0, 0, 0, 0, 3, 12, 0.25, 0.5, "clip.gif"), 90,
                "[#######.......................] 0/1 file, frames 3/12, 0:01 elapsed, --:-- left  clip.gif"},
        // "日本.gif" takes 8 columns in 10 bytes: it fits at 78 columns, not at 77.
        BarCase{"WideNameMeasuredByColumns", State(4, 1, 0, 0, 0, 0, 0, 0, 0.5, "日本.gif"), 78,
                "[#######.......................] 1/4 files, 0:01 elapsed, --:-- left  日本.gif"},
        BarCase{"WideNameThatDoesNotFitGoes", State(4, 1, 0, 0, 0, 0, 0, 0, 0.5, "日本.gif"), 77,
                "[#######.......................] 1/4 files, 0:01 elapsed, --:-- left"},
        // Every frame of the files in hand done, their outputs being saved.
        BarCase{"EveryFrameDoneWhileRunning", State(2, 1, 0, 0, 0, 400, 400, 1, 2), 60,
                "[#######] 1/2 files, frames 400/400, 0:02 elapsed, 0:00 left"},
        // The bar shrinks to a few cells, and the texts it needs room from go first.
        BarCase{"NarrowTerminalKeepsASmallerBar", State(4, 1, 0, 0, 0, 0, 0, 0, 0.5), 40,
                "[####............] 1/4 files, --:-- left"},
        BarCase{"TheFramesGoBeforeTheBar", State(4, 1, 0, 0, 0, 5, 10, 0.5, 2), 39,
                "[######..........] 1/4 files, 0:03 left"},
        BarCase{"TheBarGoesBelowFiveCells", State(4, 1, 0, 0, 0, 5, 10, 0.5, 2), 25,
                "1/4 files, 0:03 left"},
        BarCase{"TwentyColumnsKeepTheCountsAndTimeLeft", State(4, 1, 0, 0, 0, 5, 10, 0.5, 2), 20,
                "1/4 files, 0:03 left"},
        // A wide terminal: the bar grows with it and leaves half the room to the name.
        BarCase{"WideTerminalGrowsTheBar", State(2, 1, 0, 0, 0, 5, 10, 0.5, 2, "clip.gif"), 200,
                "[" + std::string(56, '#') + std::string(19, '.') +
                    "] 1/2 files, frames 5/10, 0:02 elapsed, 0:01 left  clip.gif"},
        BarCase{"VeryNarrowTerminalCutsTheCounts", State(4, 1, 0, 0, 0, 0, 0, 0, 0.5), 12, "1/4 files, -"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StopCase {
    const char* name;
    cli::ReportStyle style;
    bool stopped;
    std::string text;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ReportEndTest : public ::testing::TestWithParam<StopCase> {};

// Without a terminal, a run stopped by a signal ends with the counts a
// terminal's bar ends with; a run that ended on its own says nothing more,
// nor does a quiet one. Notes follow their file's line.
TEST_P(ReportEndTest, SaysTheCountsOfAStoppedRun) {
    const StopCase& c = GetParam();
    std::vector<cli::BatchFile> files(3);
    files[0].name = "a.gif";
    files[0].output = "Reverse-a.gif";
    files[1].name = "b.gif";
    files[2].name = "c.gif";
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    cli::ProgressReport report(files, c.style, out);
    cli::FileOutcome done;
    done.status = cli::FileStatus::Done;
    done.frames = done.outputFrames = 2;
    done.notes = {"a note"};
    cli::FileOutcome stopped;
    stopped.status = cli::FileStatus::Stopped;

    report.FileStarted(0);
    report.FileFinished(0, done);
    report.FileStarted(1);
    report.FileFinished(1, stopped);
    report.Finish(c.stopped);

    std::rewind(out);
    std::string text;
    for (int ch = std::fgetc(out); ch != EOF; ch = std::fgetc(out)) text += static_cast<char>(ch);
    std::fclose(out);
    EXPECT_EQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportEndTest,
    ::testing::Values(
        StopCase{"StoppedLines", cli::ReportStyle::Lines, true,
                 "a.gif -> Reverse-a.gif (2 frames)\nzintaro-cli: a.gif: a note\n"
                 "zintaro-cli: 3 files: 1 done, 1 stopped, 1 not started\n"},
        StopCase{"LinesOfARunNotStopped", cli::ReportStyle::Lines, false,
                 "a.gif -> Reverse-a.gif (2 frames)\nzintaro-cli: a.gif: a note\n"},
        StopCase{"StoppedQuiet", cli::ReportStyle::Quiet, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayWidthTest, CountsColumnsNotBytes) {
    EXPECT_EQ(cli::DisplayWidth("clip.gif"), 8u);
    EXPECT_EQ(cli::DisplayWidth("日本.gif"), 8u);
    EXPECT_EQ(cli::DisplayWidth("e\u0301t\u00e9.gif"), 7u);  // a combining accent takes no column
    EXPECT_EQ(cli::FitWidth("日本.gif", 3), "日");
    EXPECT_EQ(cli::FitWidth("ab", 5), "ab");
}

}  // namespace
}  // namespace clitest
