// Both public corpora through zintaro-cli: each file on its own, checked with
// our decoder and the independent checker; and each corpus folder as one
// batch of files reversed two at a time.
#include <gtest/gtest.h>

#include <set>

#include "CliChild.h"
#include "imaging/gifread/GifDecoder.h"
#include "reverse/CorpusCheck.h"
#include "reverse/EngineFixture.h"
#include "support/TestSupport.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;
using reverse::FrameOrder;

// One corpus file in one frame order; the test runs the program once for each such pair. The
// checker field travels with the file, so the last check can compare against what is expected of
// that file.
struct CorpusCase {
    fs::path file;
    FrameOrder order;
    enginetest::CheckerView checker;
};
// GoogleTest finds this by the type's own namespace, so it must stay beside CorpusCase; failures
// then show the path, not the struct's raw bytes.
void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.file; }

std::vector<CorpusCase> Cases() {
    std::vector<CorpusCase> cases;
    for (FrameOrder order : {FrameOrder::Reversed, FrameOrder::Boomerang})
        for (const enginetest::CorpusFile& file : enginetest::CorpusFiles())
            cases.push_back({file.path, order, file.checker});
    return cases;
}

// Reversed gets -j1 rather than an empty string, so there is exactly one argument in either order.
// The batch test counts on that for the position of its first file.
std::string OrderOption(FrameOrder order) { return order == FrameOrder::Boomerang ? "--boomerang" : "-j1"; }

class CliCorpusTest : public ::testing::TestWithParam<CorpusCase> {
protected:
    ChildOptions Options() const {
        ChildOptions options;
        options.env["TMPDIR"] = temp_.Path().string();
        return options;
    }
    testsupport::TempDir temp_;
    testsupport::TempDir out_;
};

// The decoder run here decides which outcome is right: a file it finds no image in must fail with
// that same reason and leave no output, and any other must succeed silently.
TEST_P(CliCorpusTest, OutputIsExactOrTheFileIsReportedWithTheDecodersReason) {
    const CorpusCase& c = GetParam();
    // An empty path stands for a corpus that is not there, so the case is skipped, not failed.
    if (c.file.empty()) GTEST_SKIP() << "no GIF corpus at " << testsupport::TestDataDir();

    const ChildResult result =
        RunCli({OrderOption(c.order), "-q", "-d", out_.Path().string(), c.file.string()}, Options());

    const fs::path output = out_.Path() / reverse::OutputFileName(c.file, c.order);
    const imaging::GifDecoder probe(c.file);
    if (!probe.HasImage()) {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "zintaro-cli: " + c.file.string() + ": " + probe.ErrorReason() + "\n");
        EXPECT_FALSE(fs::exists(output));
        return;
    }
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(enginetest::IsInFrameOrderOf(c.file, output, c.order, enginetest::kHighColourMeanError));
    EXPECT_EQ(enginetest::Leftovers(temp_.Path(), {"temp.png"}), std::vector<std::string>{});
    EXPECT_CHECKER_AGREES(c.file, output, c.order, c.checker);
}

// Each file occurs once per order, and GoogleTest needs unique names, hence the prefix.
INSTANTIATE_TEST_SUITE_P(Corpus, CliCorpusTest, ::testing::ValuesIn(Cases()), [](const auto& info) {
    return std::string(info.param.order == FrameOrder::Boomerang ? "Boomerang_" : "Reverse_") +
           enginetest::CorpusCaseName(info.param.file);
});

class CliCorpusBatchTest : public ::testing::TestWithParam<FrameOrder> {};

TEST_P(CliCorpusBatchTest, EachFolderInOneRunTwoFilesAtATime) {
    std::vector<fs::path> files;
    for (const enginetest::CorpusFile& file : enginetest::CorpusFiles()) files.push_back(file.path);
    if (files.front().empty()) GTEST_SKIP() << "no GIF corpus at " << testsupport::TestDataDir();
    // The set holds each parent folder once, however many files it has, so there is one run per
    // folder.
    std::set<fs::path> folders;
    for (const fs::path& file : files) folders.insert(file.parent_path());
    for (const fs::path& folder : folders) {
        SCOPED_TRACE(folder);
        // Fresh folders for each run keep files of the same name in two corpus folders from
        // meeting in one output folder.
        testsupport::TempDir temp;
        testsupport::TempDir out;
        std::vector<std::string> args{OrderOption(GetParam()), "-j", "2", "-q", "-d", out.Path().string()};
        for (const fs::path& file : files)
            if (file.parent_path() == folder) args.push_back(file.string());
        ChildOptions options;
        options.env["TMPDIR"] = temp.Path().string();

        const ChildResult result = RunCli(args, options);

        // Exactly the files our decoder refuses are reported, each with its reason; the others are done.
        std::string refused;
        // Six arguments come before the first file: the order option, -j, 2, -q, -d and the output
        // folder. An option added above must move this start too.
        for (std::size_t i = 6; i < args.size(); ++i) {
            const imaging::GifDecoder probe(args[i]);
            const fs::path output = out.Path() / reverse::OutputFileName(args[i], GetParam());
            if (!probe.HasImage()) {
                refused += "zintaro-cli: " + args[i] + ": " + probe.ErrorReason() + "\n";
                EXPECT_FALSE(fs::exists(output)) << output;
            } else {
                EXPECT_TRUE(enginetest::IsInFrameOrderOf(args[i], output, GetParam(),
                                                         enginetest::kHighColourMeanError));
            }
        }
        // With two jobs the messages may come in either order, so both sides are sorted before
        // comparing.
        EXPECT_EQ(SortedLines(result.err), SortedLines(refused));
        // One refused file makes the whole run exit with 1, even though the others are written.
        EXPECT_EQ(result.exitCode, refused.empty() ? 0 : 1);
        EXPECT_EQ(enginetest::Leftovers(temp.Path(), {"temp.png"}), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, CliCorpusBatchTest,
                         ::testing::Values(FrameOrder::Reversed, FrameOrder::Boomerang),
                         [](const auto& info) {
                             return info.param == FrameOrder::Boomerang ? "Boomerang" : "Reversed";
                         });

}  // namespace
}  // namespace clitest
