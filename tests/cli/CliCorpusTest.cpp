// Both public corpora through zintaro-cli in one run per folder and order,
// with several files at once: every output checked with our decoder and the
// independent checker, every refused file reported with the decoder's reason.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "CliChild.h"
#include "imaging/GifDecoder.h"
#include "reverse/CorpusCheck.h"
#include "reverse/EngineFixture.h"
#include "support/TestSupport.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;
using reverse::FrameOrder;

// One run of the program over every file of one corpus folder.
struct FolderRun {
    fs::path outputs;
    ChildResult result;
};

// The runs are made once, the first time a case needs them, and shared.
class CorpusRuns {
public:
    const FolderRun& For(const fs::path& folder, FrameOrder order) {
        const std::string key = folder.string() + (order == FrameOrder::Boomerang ? "#b" : "#r");
        auto found = runs_.find(key);
        if (found != runs_.end()) return found->second;
        FolderRun run;
        run.outputs = root_.Path() / std::to_string(runs_.size());
        fs::create_directories(run.outputs / "tmp");
        std::vector<std::string> args{"-j", "2", "-d", run.outputs.string()};
        if (order == FrameOrder::Boomerang) args.push_back("--boomerang");
        for (const fs::path& file : enginetest::CorpusFiles())
            if (file.parent_path() == folder) args.push_back(file.string());
        ChildOptions options;
        options.env["TMPDIR"] = (run.outputs / "tmp").string();
        run.result = RunCli(args, options);
        return runs_.emplace(key, std::move(run)).first->second;
    }

private:
    testsupport::TempDir root_;
    std::map<std::string, FolderRun> runs_;
};

CorpusRuns& Runs() {
    static CorpusRuns runs;
    return runs;
}

struct CorpusCase {
    fs::path file;
    FrameOrder order;
};
void PrintTo(const CorpusCase& c, std::ostream* os) { *os << c.file; }

std::vector<CorpusCase> Cases() {
    std::vector<CorpusCase> cases;
    for (FrameOrder order : {FrameOrder::Reversed, FrameOrder::Boomerang})
        for (const fs::path& file : enginetest::CorpusFiles()) cases.push_back({file, order});
    return cases;
}

class CliCorpusTest : public ::testing::TestWithParam<CorpusCase> {};

TEST_P(CliCorpusTest, OutputIsExactOrTheFileIsReportedWithTheDecodersReason) {
    const CorpusCase& c = GetParam();
    if (c.file.empty()) GTEST_SKIP() << "no GIF corpus at " << testsupport::TestDataDir();
    const FolderRun& run = Runs().For(c.file.parent_path(), c.order);
    const fs::path output = run.outputs / reverse::OutputFileName(c.file, c.order);
    const std::string errorLine = "zintaro-cli: " + c.file.string() + ": ";
    const imaging::GifDecoder probe(c.file);
    if (!probe.HasImage()) {
        EXPECT_NE(run.result.err.find(errorLine + probe.ErrorReason() + "\n"), std::string::npos)
            << run.result.err;
        EXPECT_FALSE(fs::exists(output));
        EXPECT_EQ(run.result.exitCode, 1);
        return;
    }
    EXPECT_EQ(run.result.err.find(errorLine), std::string::npos) << run.result.err;
    EXPECT_NE(run.result.err.find(c.file.string() + " -> " + output.string()), std::string::npos);
    EXPECT_TRUE(enginetest::IsInFrameOrderOf(c.file, output, c.order, enginetest::kHighColourMeanError));
    EXPECT_TRUE(enginetest::CheckerAgrees(c.file, output, c.order));
}

INSTANTIATE_TEST_SUITE_P(Corpus, CliCorpusTest, ::testing::ValuesIn(Cases()), [](const auto& info) {
    return std::string(info.param.order == FrameOrder::Boomerang ? "Boomerang_" : "Reverse_") +
           enginetest::CorpusCaseName(info.param.file);
});

}  // namespace
}  // namespace clitest
