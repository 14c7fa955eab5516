// The rules both programs plan outputs by: where each goes and which files
// are refused before they are opened, decided on the files as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <system_error>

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
    reverse::PlanSettings settings = {};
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
#ifdef _WIN32
                GTEST_SKIP() << "no named pipes in a Windows folder";
#else
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
#endif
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
        reverse::PlanRun(sources, outputFolder, reverse::FrameOrder::Reversed, c.settings);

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
                 {"Reverse-Reverse-x.gif", "Reverse-x.gif"},
                 {false, true}},  // forced: a file named like an output is a source too
        PlanCase{"TwoSourcesWithOneOutputLeaveItToTheFirst",
                 {{"a/x.gif", Made::File}, {"b/x.gif", Made::File}, {"out", Made::Folder}},
                 {"a/x.gif", "b/x.gif"},
                 "out",
                 {kNone, Refusal::SameOutputAsEarlier},
                 {"out/Reverse-x.gif", "out/Reverse-x.gif"}},
        PlanCase{"OneFileGivenTwiceHoweverSpelledIsReversedOnce",
                 {{"a/x.gif", Made::File}, {"y.gif", Made::LinkTo, "a/x.gif"}},
                 {"a/x.gif", "a/../a/x.gif", "y.gif"},
                 "",
                 {kNone, Refusal::GivenTwice, Refusal::GivenTwice},
                 {"a/Reverse-x.gif", "a/../a/Reverse-x.gif", "Reverse-y.gif"}},
        // Running over *.gif again meets the first run's outputs: they are
        // skipped, and their sources' outputs replace them.
        PlanCase{"NamedLikeAnOutputBesideItIsSkippedAndMayBeReplaced",
                 {{"x.gif", Made::File}, {"Reverse-x.gif", Made::File}, {"Boomerang-y.gif", Made::File}},
                 {"x.gif", "Reverse-x.gif", "Boomerang-y.gif"},
                 "",
                 {kNone, Refusal::NamedLikeAnOutput, Refusal::NamedLikeAnOutput},
                 {"Reverse-x.gif", "Reverse-Reverse-x.gif", "Reverse-Boomerang-y.gif"}},
        PlanCase{"NamedLikeAnOutputGoingElsewhereIsReversed",
                 {{"Reverse-x.gif", Made::File}, {"out", Made::Folder}},
                 {"Reverse-x.gif"},
                 "out",
                 {kNone},
                 {"out/Reverse-Reverse-x.gif"}},
        PlanCase{"NamedPipeIsReadWhenAsked",
                 {{"pipe.gif", Made::Fifo}},
                 {"pipe.gif"},
                 "",
                 {kNone},
                 {"Reverse-pipe.gif"},
                 {true, false}},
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
                 {kNone, Refusal::SameOutputAsEarlier},
                 {"out/../out/Reverse-x.gif", "out/../out/Reverse-x.gif"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReasonCase {
    const char* name;
    const char* source;         // in a folder holding a.gif and a link loop "loop.gif"
    const char* outputFolder;   // "" for beside the source
    Refusal refusal;
    int error;
};
void PrintTo(const ReasonCase& c, std::ostream* os) { *os << c.name; }

class PlanReasonTest : public ::testing::TestWithParam<ReasonCase> {};

// The command line says what the system said about a file or folder it
// cannot use; the window keeps its own words for a missing file.
TEST_P(PlanReasonTest, CarriesTheSystemsReason) {
    const ReasonCase& c = GetParam();
    testsupport::TempDir folder;
    testsupport::WriteFile(folder / "a.gif", {'G', 'I', 'F'});
    fs::create_symlink("loop.gif", folder / "loop.gif");
    const std::optional<fs::path> outputFolder =
        *c.outputFolder ? std::optional<fs::path>(folder / c.outputFolder) : std::nullopt;

    const std::vector<reverse::PlannedFile> plan =
        reverse::PlanRun({folder / c.source}, outputFolder, reverse::FrameOrder::Reversed);

    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].refusal, c.refusal);
    EXPECT_EQ(plan[0].systemError, std::error_code(c.error, std::generic_category()));
    const std::string reason = std::error_code(c.error, std::generic_category()).message();
    EXPECT_NE(plan[0].RefusalReason().find(reason), std::string::npos) << plan[0].RefusalReason();
    EXPECT_EQ(reverse::RefusalText(Refusal::Missing), "does not exist");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanReasonTest,
    ::testing::Values(ReasonCase{"Missing", "gone.gif", "", Refusal::Missing, ENOENT},
                      ReasonCase{"FileTakenForAFolder", "a.gif/", "", Refusal::Missing, ENOTDIR},
                      ReasonCase{"LinkLoop", "loop.gif", "", Refusal::Missing, ELOOP},
                      ReasonCase{"OutputFolderIsAFile", "a.gif", "a.gif", Refusal::OutputFolderUnusable, ENOTDIR},
                      ReasonCase{"OutputFolderMissing", "a.gif", "nowhere", Refusal::OutputFolderUnusable,
                                 ENOENT}),
    [](const auto& info) { return std::string(info.param.name); });

// The probe leaves nothing in a folder that takes files, and a folder
// without write permission is refused (unless the test runs as the
// superuser, whom permission bits do not stop).
TEST(FolderRefusesNewFilesTest, ProbesWithoutLeavingAnything) {
    testsupport::TempDir folder;
    EXPECT_FALSE(reverse::FolderRefusesNewFiles(folder.Path()));
    EXPECT_TRUE(fs::is_empty(folder.Path()));
    // /proc takes no new file from anyone.
    if (fs::is_directory("/proc/self")) {
        EXPECT_TRUE(reverse::FolderRefusesNewFiles("/proc/self"));
    }
}

#ifndef _WIN32
// POSIX only: permission bits on a folder.
TEST(FolderRefusesNewFilesTest, FolderWithoutWritePermissionSaysSo) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into any folder";
    testsupport::TempDir folder;
    fs::permissions(folder.Path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(reverse::FolderRefusesNewFiles(folder.Path()), std::error_code(EACCES, std::generic_category()));
    fs::permissions(folder.Path(), fs::perms::owner_all);
}
#endif

TEST(OutputClaimsTest, DifferentFilesMayNotShareAnOutputButOneFileMayRepeatIt) {
    testsupport::TempDir folder;
    fs::create_directories(folder / "x");
    fs::create_directories(folder / "y");
    fs::create_directories(folder / "out");
    testsupport::WriteFile(folder / "x/a.gif", {'G'});
    testsupport::WriteFile(folder / "y/a.gif", {'G'});
    reverse::OutputClaims claims;

    EXPECT_EQ(claims.Claim(folder / "x/a.gif", folder / "out/Reverse-a.gif"), std::nullopt);
    EXPECT_EQ(claims.Claim(folder / "y/a.gif", folder / "out/../out/Reverse-a.gif"), Refusal::SameOutputAsEarlier);
    EXPECT_EQ(claims.Claim(folder / "x/../x/a.gif", folder / "out/Reverse-a.gif"), std::nullopt);
    EXPECT_EQ(claims.Claim(folder / "y/a.gif", folder / "y/Reverse-a.gif"), std::nullopt);
}

}  // namespace
