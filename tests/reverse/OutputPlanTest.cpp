// The rules both programs plan outputs by: where each goes and which files
// are refused before they are opened, decided on the files as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "reverse/OutputPlan.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using reverse::Refusal;

// What is in the folder before the plan: a name and what it is.
struct Made {
    const char* name;
    enum { File, Fifo, Folder, LinkTo } kind;
    const char* target = "";  // for LinkTo
};

struct PlanCase {
    const char* name;
    std::vector<Made> made;
    std::vector<const char*> sources;
    const char* outputFolder;  // "" for beside each source
    std::vector<std::optional<Refusal>> refusals;
    std::vector<const char*> outputs;  // relative to the test's folder
};
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanRunTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanRunTest, RefusesWhatWouldBlockOrDestroyAndKeepsTheRest) {
    const PlanCase& c = GetParam();
    testsupport::TempDir folder;
    for (const Made& made : c.made) {
        const fs::path path = folder / made.name;
        fs::create_directories(path.parent_path());
        switch (made.kind) {
            case Made::File:
                testsupport::WriteFile(path, {'G', 'I', 'F'});
                break;
            case Made::Fifo:
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                break;
            case Made::Folder:
                fs::create_directory(path);
                break;
            case Made::LinkTo:
                fs::create_symlink(made.target, path);
                break;
        }
    }
    std::vector<fs::path> sources;
    for (const char* source : c.sources) sources.push_back(folder / source);
    const std::optional<fs::path> outputFolder =
        *c.outputFolder ? std::optional<fs::path>(folder / c.outputFolder) : std::nullopt;

    const std::vector<reverse::PlannedFile> plan =
        reverse::PlanRun(sources, outputFolder, reverse::FrameOrder::Reversed);

    ASSERT_EQ(plan.size(), c.sources.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        SCOPED_TRACE(c.sources[i]);
        EXPECT_EQ(plan[i].source, sources[i]);
        EXPECT_EQ(plan[i].refusal, c.refusals[i]);
        EXPECT_EQ(plan[i].output, folder / c.outputs[i]);
    }
}

constexpr std::optional<Refusal> kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanRunTest,
    ::testing::Values(
        PlanCase{"BesideEachSource",
                 {{"a.gif", Made::File}, {"clips/b.gif", Made::File}},
                 {"a.gif", "clips/b.gif"},
                 "",
                 {kNone, kNone},
                 {"Reverse-a.gif", "clips/Reverse-b.gif"}},
        PlanCase{"MissingFifoAndFolderAreRefusedUnopened",
                 {{"pipe.gif", Made::Fifo}, {"dir.gif", Made::Folder}},
                 {"gone.gif", "pipe.gif", "dir.gif"},
                 "",
                 {Refusal::Missing, Refusal::NotRegularFile, Refusal::NotRegularFile},
                 {"Reverse-gone.gif", "Reverse-pipe.gif", "Reverse-dir.gif"}},
        PlanCase{"OutputThatIsAnotherSourceIsRefusedWhateverTheOrder",
                 {{"x.gif", Made::File}, {"Reverse-x.gif", Made::File}},
                 {"Reverse-x.gif", "x.gif"},
                 "",
                 {kNone, Refusal::WouldOverwriteSelected},
                 {"Reverse-Reverse-x.gif", "Reverse-x.gif"}},
        PlanCase{"TwoSourcesWithOneOutputLeaveItToTheFirst",
                 {{"a/x.gif", Made::File}, {"b/x.gif", Made::File}, {"out", Made::Folder}},
                 {"a/x.gif", "b/x.gif"},
                 "out",
                 {kNone, Refusal::WouldOverwriteSelected},
                 {"out/Reverse-x.gif", "out/Reverse-x.gif"}},
        // The output replaces a link of its name and never writes through it:
        // the source the link points to stays whole, so nothing is refused.
        PlanCase{"LinkNamedLikeTheOutputIsNoObstacle",
                 {{"x.gif", Made::File}, {"y.gif", Made::File}, {"Reverse-x.gif", Made::LinkTo, "y.gif"}},
                 {"x.gif", "y.gif"},
                 "",
                 {kNone, kNone},
                 {"Reverse-x.gif", "Reverse-y.gif"}},
        PlanCase{"OutputFolderSpelledTwoWaysIsOneFolder",
                 {{"x.gif", Made::File}, {"sub/x.gif", Made::File}, {"out", Made::Folder}},
                 {"x.gif", "sub/x.gif"},
                 "out/../out",
                 {kNone, Refusal::WouldOverwriteSelected},
                 {"out/../out/Reverse-x.gif", "out/../out/Reverse-x.gif"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
