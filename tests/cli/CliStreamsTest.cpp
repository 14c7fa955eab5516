// zintaro-cli with pipes and standard streams: '-' read from standard input
// and written to standard output, junk refused by its first bytes, no GIF to
// a terminal, a closed reader, and pipes given as files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CliFixture.h"
#include "reverse/EngineFixture.h"

namespace clitest {
namespace {

class StandardStreamsTest : public CliTest, public ::testing::WithParamInterface<FrameOrder> {};

TEST_P(StandardStreamsTest, ReadsStandardInputAndWritesStandardOutput) {
    const FrameOrder order = GetParam();
    const fs::path source = Write("wave.gif", NumberedGif(9));
    const std::string orderOption = order == FrameOrder::Boomerang ? "--boomerang" : "-q";
    fs::create_directory(Files() / "out");
    ChildOptions options = Options();
    options.input = Text(ReadFile(source));

    const ChildResult piped = RunCli({orderOption, "-d", "out", "-"}, options);
    const ChildResult named = Run({orderOption, "wave.gif"});

    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(named.exitCode, 0) << named.err;
    // The same bytes as for the named file, on standard output only, even with -d.
    const fs::path namedOutput = Files() / reverse::OutputFileName("wave.gif", order);
    EXPECT_EQ(piped.out, Text(ReadFile(namedOutput)));
    testsupport::WriteFile(Files() / "piped.gif",
                           std::vector<std::uint8_t>(piped.out.begin(), piped.out.end()));
    EXPECT_TRUE(IsInFrameOrderOf(source, Files() / "piped.gif", order));
    EXPECT_EQ(Leftovers(Files() / "out", {}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Orders, StandardStreamsTest,
                         ::testing::Values(FrameOrder::Reversed, FrameOrder::Boomerang),
                         [](const auto& info) {
                             return info.param == FrameOrder::Boomerang ? "Boomerang" : "Reversed";
                         });

TEST_F(CliTest, StandardInputOfNoFormatReadFailsWithTheReasonAndWritesNothing) {
    ChildOptions options = Options();
    options.input = "not a gif at all";

    const ChildResult result = RunCli({"-"}, options);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zintaro-cli: -: not an animated picture: GIF, PNG or WebP\n");
}

struct JunkInputCase {
    const char* name;
    std::string input;
    bool keepInputOpen;  // the writer never closes the pipe: only the first bytes can tell
};
void PrintTo(const JunkInputCase& c, std::ostream* os) { *os << c.name; }

class JunkInputTest : public CliTest, public ::testing::WithParamInterface<JunkInputCase> {};

// Junk on standard input is refused by its first bytes, not after it is
// spooled whole: the program takes hardly more than a pipe's buffer of it.
TEST_P(JunkInputTest, IsRefusedByItsFirstBytes) {
    const JunkInputCase& c = GetParam();
    ChildOptions options = Options();
    options.input = c.input;
    options.keepInputOpen = c.keepInputOpen;
    Child child({"-"}, options);

    const std::optional<ChildResult> result = child.WaitAtMost(kHangGuard);

    ASSERT_TRUE(result) << "the program waits for the end of the input";
    EXPECT_EQ(result->exitCode, 1);
    EXPECT_EQ(result->out, "");
    EXPECT_EQ(result->err, "zintaro-cli: -: not an animated picture: GIF, PNG or WebP\n");
    constexpr std::size_t kPipeAndChunk = std::size_t{1} << 20;
    EXPECT_LT(result->inputTaken, kPipeAndChunk) << "of " << c.input.size() << " bytes";
    EXPECT_EQ(Leftovers(TempFolder(), {}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JunkInputTest,
    ::testing::Values(JunkInputCase{"ManyZeros", std::string(std::size_t{8} << 20, '\0'), false},
                      JunkInputCase{"NearlyASignature", "GIF88a" + std::string(std::size_t{8} << 20, 'x'),
                                    false},
                      JunkInputCase{"SixBytesThenAnOpenPipe", "GIF89b", true},
                      JunkInputCase{"OneByteThenAnOpenPipe", "\x7f", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, RefusesToWriteToATerminal) {
    ChildOptions options = Options();
    options.input = Text(testsupport::BuildGif(NumberedGif(2)));
    options.outputToTerminal = true;

    const ChildResult result = RunCli({"-"}, options);

    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(Contains(result.err, "will not write an animation to a terminal; redirect standard output"))
        << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(CliTest, ClosedStandardOutputEndsQuietly) {
    ChildOptions options = Options();
    options.input = Text(testsupport::BuildGif(NumberedGif(20)));
    options.closeOutputAtOnce = true;

    const ChildResult result = RunCli({"-"}, options);

    EXPECT_FALSE(result.exited) << "exit status " << result.exitCode;
    EXPECT_EQ(result.signal, SIGPIPE);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

// A FILE that is a pipe when the run is planned is read to its end first, as
// '-' is, and its output is named and placed as any FILE's, with the
// extension of the format its content is: a folder that cannot take it
// (/dev/fd) is said before any work, with what to do.
TEST_F(CliTest, PipeGivenAsAFileIsReadAndItsOutputNamedAfterIt) {
    if (!fs::exists("/bin/bash") || !fs::exists("/dev/fd")) GTEST_SKIP() << "no bash or /dev/fd";
    const fs::path source = Write("wave.gif", NumberedGif(6));
    fs::create_directory(Files() / "out");
    ChildOptions substituted = Options();
    substituted.wrapper = {"/bin/bash", "-c", "exec \"$0\" \"$@\" <(cat wave.gif)"};
    ChildOptions standardInput = Options();
    standardInput.input = Text(ReadFile(source));

    const ChildResult intoFolder = RunCli({"-q", "-d", "out"}, substituted);
    const ChildResult beside = RunCli({"-q"}, substituted);
    const ChildResult fromStandardInput = RunCli({"-q", "-d", "out", "/dev/stdin"}, standardInput);

    EXPECT_EQ(intoFolder.exitCode, 0) << intoFolder.err;
    EXPECT_EQ(fromStandardInput.exitCode, 0) << fromStandardInput.err;
    std::vector<std::string> outputs;
    for (const fs::directory_entry& entry : fs::directory_iterator(Files() / "out")) {
        outputs.push_back(entry.path().filename().string());
        EXPECT_TRUE(IsReversalOf(source, entry.path())) << entry.path();
    }
    std::sort(outputs.begin(), outputs.end());
    // Named after the pipe: "Reverse-63.gif" for bash's /dev/fd/63.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].rfind("Reverse-", 0), 0u);
    EXPECT_NE(outputs[0].find_first_of("0123456789"), std::string::npos);
    EXPECT_EQ(outputs[0].substr(outputs[0].size() - 4), ".gif");
    EXPECT_EQ(outputs[1], "Reverse-stdin.gif");
    EXPECT_EQ(beside.exitCode, 1);
    EXPECT_TRUE(Contains(beside.err, ": cannot write into its output folder: No such file or directory (give "
                                     "-d DIR for the output of a pipe)\n"))
        << beside.err;
    EXPECT_EQ(std::count(beside.err.begin(), beside.err.end(), '\n'), 1) << beside.err;
}

// A named pipe is opened without waiting for a writer, and read as it comes.
TEST_F(CliTest, NamedPipeIsReadWhenItsWriterComesAndCtrlCStopsTheWait) {
    const fs::path source = Write("wave.gif", NumberedGif(4));
    ASSERT_EQ(::mkfifo((Files() / "clip.gif").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((Files() / "idle.gif").c_str(), 0600), 0);

    // Written once the program holds it open: a writer's open that does not
    // wait fails until a reader has the pipe.
    const auto openWriter = [&](const fs::path& pipe) {
        const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
        int fd = -1;
        while (fd < 0 && std::chrono::steady_clock::now() < giveUp) {
            fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fd;
    };
    {
        Child child({"-q", "clip.gif"}, Options());
        const int writer = openWriter(Files() / "clip.gif");
        ASSERT_GE(writer, 0) << "the program never opened the pipe";
        const std::vector<std::uint8_t> bytes = ReadFile(source);
        ::fcntl(writer, F_SETFL, 0);
        EXPECT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(writer);
        const std::optional<ChildResult> result = child.WaitAtMost(kHangGuard);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exitCode, 0) << result->err;
        EXPECT_TRUE(IsReversalOf(source, Files() / "Reverse-clip.gif"));
    }
    {
        Child child({"-q", "idle.gif"}, Options());
        const int writer = openWriter(Files() / "idle.gif");
        ASSERT_GE(writer, 0) << "the program never opened the pipe";
        child.Signal(SIGINT);
        const std::optional<ChildResult> result = child.WaitAtMost(kHangGuard);
        ::close(writer);
        ASSERT_TRUE(result) << "Ctrl+C did not end the wait";
        EXPECT_EQ(result->signal, SIGINT);
        EXPECT_FALSE(fs::exists(Files() / "Reverse-idle.gif"));
    }
}

}  // namespace
}  // namespace clitest
