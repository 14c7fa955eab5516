// The progress bar's text: counts, time guesses, and fitting the terminal.
#include <gtest/gtest.h>

#include "cli/ProgressReport.h"

namespace clitest {
namespace {

struct BarCase {
    const char* name;
    std::size_t filesDone;
    std::size_t files;
    std::uint64_t framesDone;
    std::uint64_t framesTotal;
    double inHand;
    double elapsed;
    std::size_t width;
    const char* text;
};
void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }

class BarTextTest : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarTextTest, ShowsFilesFramesAndTimes) {
    const BarCase& c = GetParam();
    EXPECT_EQ(cli::ProgressReport::BarText(c.filesDone, c.files, c.framesDone, c.framesTotal, c.inHand,
                                           c.elapsed, c.width),
              c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BarTextTest,
    ::testing::Values(
        BarCase{"Start", 0, 4, 0, 0, 0, 0.2, 79,
                "[..............................] 0/4 files, 0:00 elapsed, --:-- left"},
        // One file of four done and half of another: three eighths, five of eight seconds to go;
        // the bar gives way to the longer counts.
        BarCase{"HalfwayThroughTheSecondFile", 1, 4, 50, 100, 0.5, 3, 79,
                "[##########.................] 1/4 files, frames 50/100, 0:03 elapsed, 0:05 left"},
        BarCase{"Finished", 4, 4, 0, 0, 0, 3725, 79,
                "[##############################] 4/4 files, 1:02:05 elapsed"},
        BarCase{"NarrowTerminalDropsTheBar", 1, 4, 0, 0, 0, 0.5, 40, "1/4 files, 0:01 elapsed, --:-- left"},
        BarCase{"VeryNarrowTerminalCutsTheCounts", 1, 4, 0, 0, 0, 0.5, 12, "1/4 files, 0"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clitest
