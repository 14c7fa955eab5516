// What zintaro-cli shows on a terminal: the progress bar, redrawn in place
// and following the terminal's width, errors above it, and the last line.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "CliFixture.h"
#include "cli/ShownName.h"
#include "reverse/EngineFixture.h"

namespace clitest {
namespace {

TEST_F(CliTest, ProgressBarOnATerminalAndErrorsAboveIt) {
    Write("a.gif", NumberedGif(5));
    Write("b.gif", NumberedGif(8));
    ChildOptions options = Options();
    options.errorToTerminal = true;
    options.errorColumns = 120;

    const ChildResult result = RunCli({"-j", "1", "a.gif", "missing.gif", "b.gif"}, options);

    EXPECT_EQ(result.exitCode, 1);
    // Redrawn in place: a carriage return, the bar, the rest of the line cleared.
    EXPECT_TRUE(Contains(result.err, "\r[")) << result.err;
    // The last line says what became of every file.
    EXPECT_TRUE(Contains(result.err, "] 3 files: 2 done, 1 failed, ")) << result.err;
    EXPECT_TRUE(Contains(result.err, "elapsed")) << result.err;
    EXPECT_TRUE(Contains(result.err, "\x1b[K")) << result.err;
    EXPECT_TRUE(Contains(result.err, "zintaro-cli: missing.gif: No such file or directory\r\n"))
        << result.err;
    // No per-file lines on a terminal: the bar says it.
    EXPECT_FALSE(Contains(result.err, "a.gif -> ")) << result.err;
    EXPECT_TRUE(IsReversalOf(Files() / "b.gif", Files() / "Reverse-b.gif"));
}

// -v lists every output on a terminal too, above the bar, as gzip -v does;
// without a terminal the lines are there with or without it. The later of
// -q and -v wins.
TEST_F(CliTest, VerboseListsEachOutputAboveTheBar) {
    Write("a.gif", NumberedGif(5));
    Write("b.gif", NumberedGif(8));
    ChildOptions terminal = Options();
    terminal.errorToTerminal = true;
    terminal.errorColumns = 120;

    const ChildResult verbose = RunCli({"-v", "-j", "1", "a.gif", "b.gif"}, terminal);
    const ChildResult lines = Run({"--verbose", "-j", "1", "a.gif", "b.gif"});
    const ChildResult quietLast = Run({"-v", "-q", "a.gif", "b.gif"});
    const ChildResult verboseLast = RunCli({"-q", "-v", "-j", "1", "a.gif", "b.gif"}, terminal);

    EXPECT_EQ(verbose.exitCode, 0) << verbose.err;
    // Each line printed where the bar was, the bar drawn again below it.
    const std::size_t lastBar = verbose.err.find("] 2 files done");
    ASSERT_NE(lastBar, std::string::npos) << verbose.err;
    EXPECT_LT(verbose.err.find("a.gif -> Reverse-a.gif (5 frames)\r\n"), lastBar) << verbose.err;
    EXPECT_LT(verbose.err.find("\r\x1b[Kb.gif -> Reverse-b.gif (8 frames)\r\n"), lastBar) << verbose.err;
    EXPECT_EQ(lines.err, "a.gif -> Reverse-a.gif (5 frames)\nb.gif -> Reverse-b.gif (8 frames)\n");
    EXPECT_EQ(quietLast.err, "");
    EXPECT_TRUE(Contains(verboseLast.err, "b.gif -> Reverse-b.gif (8 frames)\r\n")) << verboseLast.err;
}

// The bar lines a terminal was sent: each text drawn between a carriage
// return and the clearing of the rest of the line, from offset on, with any
// cursor movement before it taken off.
std::vector<std::string> BarLines(const std::string& err, std::size_t offset = 0) {
    std::vector<std::string> lines;
    for (std::size_t at = err.find('\r', offset); at != std::string::npos; at = err.find('\r', at + 1)) {
        const std::size_t end = err.find("\x1b[K", at);
        const std::size_t next = err.find('\r', at + 1);
        if (end == std::string::npos || (next != std::string::npos && next < end)) continue;
        std::string line = err.substr(at + 1, end - at - 1);
        const std::size_t cleared = line.find("\x1b[J");
        if (cleared != std::string::npos) line.erase(0, cleared + 3);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The bar reads the width at every redraw: made narrower, it shrinks the bar
// and keeps the counts and the time left, never wider than the terminal,
// and clears the rows the terminal rewrapped the old bar into.
TEST_F(CliTest, ProgressBarFollowsTheTerminalsWidth) {
    // Long enough for several redraws after the resize however fast the
    // reversal gets.
    Write("busy1.gif", BusyGif(1000));
    Write("busy2.gif", BusyGif(1000));
    ChildOptions options = Options();
    options.errorToTerminal = true;
    options.errorColumns = 120;
    Child child({"-j", "1", "busy1.gif", "busy2.gif"}, options);

    ASSERT_TRUE(ReadErrorUntilGuard(child, [](const std::string& err) { return Contains(err, "frames "); }));
    std::size_t resizedAt = 0;
    ASSERT_TRUE(ReadErrorUntilGuard(child, [&](const std::string& err) {
        resizedAt = err.size();
        return true;
    }));
    child.ResizeErrorTerminal(40);
    // Two redraws later the child has surely read the new width.
    std::size_t settledAt = 0;
    ASSERT_TRUE(ReadErrorUntilGuard(child, [&](const std::string& err) {
        if (BarLines(err, resizedAt).size() < 3) return false;
        // The start of the last bar drawn: a terminal writes each newline as
        // "\r\n", and a run that ended already has one after its last bar.
        settledAt = err.rfind('\r');
        while (settledAt > 0 && (settledAt + 1 == err.size() || err[settledAt + 1] == '\n'))
            settledAt = err.rfind('\r', settledAt - 1);
        return true;
    })) << "no redraw after the resize";
    const std::optional<ChildResult> result = child.WaitAtMost(kHangGuard * 3);
    ASSERT_TRUE(result);

    EXPECT_EQ(result->exitCode, 0) << result->err;
    const std::vector<std::string> before = BarLines(result->err.substr(0, resizedAt));
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().front(), '[') << before.back();
    EXPECT_TRUE(Contains(result->err.substr(resizedAt), "A\x1b[J")) << "the rewrapped rows were not cleared";
    const std::vector<std::string> after = BarLines(result->err, settledAt);
    ASSERT_FALSE(after.empty()) << testing::PrintToString(result->err.substr(settledAt));
    for (const std::string& line : after) EXPECT_LE(cli::DisplayWidth(line), 39u) << line;
    // While the run goes on, the bar shrinks and keeps the counts and the
    // time left beside it.
    for (std::size_t i = 0; i + 1 < after.size(); ++i) {
        EXPECT_EQ(after[i].front(), '[') << after[i];
        EXPECT_TRUE(Contains(after[i], " left")) << after[i];
    }
    EXPECT_TRUE(Contains(after.back(), "2 files done, ")) << after.back();
}

// Ctrl+C on a terminal: the last line says how many files were done, stopped
// in hand and never started, and they add up.
TEST_F(CliTest, StoppedRunOnATerminalCountsWhatBecameOfEveryFile) {
    Write("small.gif", NumberedGif(3));
    Write("busy1.gif", BusyGif(400));
    Write("busy2.gif", BusyGif(400));
    Write("busy3.gif", BusyGif(400));
    ChildOptions options = Options();
    options.errorToTerminal = true;
    options.errorColumns = 120;
    Child child({"-j", "1", "small.gif", "busy1.gif", "busy2.gif", "busy3.gif"}, options);

    ASSERT_TRUE(
        ReadErrorUntilGuard(child, [](const std::string& err) { return Contains(err, "1/4 files"); }));
    child.Signal(SIGINT);
    const std::optional<ChildResult> result = child.WaitAtMost(kHangGuard);

    ASSERT_TRUE(result);
    EXPECT_EQ(result->signal, SIGINT);
    EXPECT_TRUE(Contains(result->err, "] 4 files: 1 done, 1 stopped, 2 not started, ")) << result->err;
    EXPECT_TRUE(IsReversalOf(Files() / "small.gif", Files() / "Reverse-small.gif"));
    EXPECT_EQ(Leftovers(Files(), {"small.gif", "busy1.gif", "busy2.gif", "busy3.gif", "Reverse-small.gif"}),
              std::vector<std::string>{});
}

// One file on a terminal: its line names the output, and no bar is left.
TEST_F(CliTest, OneFileOnATerminalNamesItsOutput) {
    Write("a.gif", NumberedGif(5));
    ChildOptions options = Options();
    options.errorToTerminal = true;

    const ChildResult result = RunCli({"a.gif"}, options);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(Contains(result.err, "a.gif -> Reverse-a.gif (5 frames)\r\n")) << result.err;
    const std::string cleared = "\r\x1b[K";
    ASSERT_GE(result.err.size(), cleared.size());
    EXPECT_EQ(result.err.substr(result.err.size() - cleared.size()), cleared) << result.err;
}

}  // namespace
}  // namespace clitest
