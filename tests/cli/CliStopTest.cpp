// zintaro-cli stopped by a signal: finished files kept, no partial output,
// what became of every file said, and the program ended by the same signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>

#include "CliFixture.h"
#include "reverse/EngineFixture.h"

namespace clitest {
namespace {

struct StopCase {
    const char* name;
    int signal;
    const char* jobs;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public CliTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, KeepsFinishedFilesLeavesNoPartialOneAndEndsByTheSignal) {
    const StopCase& c = GetParam();
    Write("small.gif", NumberedGif(3));
    Write("busy1.gif", BusyGif(400));
    Write("busy2.gif", BusyGif(400));
    Write("busy3.gif", BusyGif(400));
    Child child({"-j", c.jobs, "small.gif", "busy1.gif", "busy2.gif", "busy3.gif"}, Options());

    // Stopped once the first file is done and the others are in hand.
    ASSERT_TRUE(child.ReadErrorUntil([](const std::string& err) { return Contains(err, "small.gif -> "); }));
    child.Signal(c.signal);
    const ChildResult result = child.Wait();

    EXPECT_FALSE(result.exited) << "exit status " << result.exitCode << "\n" << result.err;
    EXPECT_EQ(result.signal, c.signal);
    // Without a terminal, the counts the bar would end with close the
    // messages, said once.
    const std::size_t summary = result.err.find("zintaro-cli: ");
    ASSERT_NE(summary, std::string::npos) << result.err;
    EXPECT_EQ(summary, result.err.rfind("zintaro-cli: ")) << result.err;
    EXPECT_EQ(result.err.substr(summary, 30), "zintaro-cli: 4 files: 1 done, ") << result.err;
    EXPECT_TRUE(Contains(result.err.substr(summary), " stopped")) << result.err;
    EXPECT_EQ(result.err.find('\n', summary), result.err.size() - 1) << result.err;
    EXPECT_TRUE(IsReversalOf(Files() / "small.gif", Files() / "Reverse-small.gif"));
    // No partial output under any name, and no private folder left behind.
    EXPECT_EQ(Leftovers(Files(), {"small.gif", "busy1.gif", "busy2.gif", "busy3.gif", "Reverse-small.gif"}),
              std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, StopTest,
                         ::testing::Values(StopCase{"CtrlCOneJob", SIGINT, "1"},
                                           StopCase{"CtrlCTwoJobs", SIGINT, "2"},
                                           StopCase{"TerminateTwoJobs", SIGTERM, "2"}),
                         [](const auto& info) { return std::string(info.param.name); });

bool HasPrivateFolder(const fs::path& folder) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind("zintaro-", 0) == 0) return true;
    return false;
}

TEST_F(CliTest, FileSwappedForANamedPipeFailsAloneAndCtrlCStillStopsTheRun) {
    // The first file takes long enough (a good part of a second) for the
    // next one to be swapped while it is reversed.
    Write("first.gif", BusyGif(600));
    Write("swapped.gif", NumberedGif(3));
    Write("busy.gif", BusyGif(400));
    Child child({"-j", "1", "first.gif", "swapped.gif", "busy.gif"}, Options());

    // The run is planned once the first file is in hand (its private folder
    // is made): only then is the planned file swapped for a pipe that nobody
    // ever writes.
    ASSERT_TRUE(
        ReadErrorUntilGuard(child, [&](const std::string&) { return HasPrivateFolder(TempFolder()); }));
    ASSERT_FALSE(fs::exists(Files() / "Reverse-first.gif"))
        << "the first file went too fast to swap the next";
    fs::remove(Files() / "swapped.gif");
    ASSERT_EQ(::mkfifo((Files() / "swapped.gif").c_str(), 0600), 0);
    const bool swappedFailed = ReadErrorUntilGuard(child, [](const std::string& err) {
        return Contains(err, "zintaro-cli: swapped.gif: not a regular file\n");
    });
    EXPECT_TRUE(swappedFailed) << "the worker waits on the pipe";
    child.Signal(SIGINT);
    const std::optional<ChildResult> result = child.WaitAtMost(kHangGuard);

    ASSERT_TRUE(result) << "Ctrl+C did not end the program";
    EXPECT_FALSE(result->exited) << "exit status " << result->exitCode << "\n" << result->err;
    EXPECT_EQ(result->signal, SIGINT);
    EXPECT_TRUE(IsReversalOf(Files() / "first.gif", Files() / "Reverse-first.gif"));
    EXPECT_EQ(Leftovers(Files(), {"first.gif", "swapped.gif", "busy.gif", "Reverse-first.gif"}),
              std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace clitest
