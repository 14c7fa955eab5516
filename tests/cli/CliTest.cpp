// zintaro-cli run as a child process, the way a user or a script runs it:
// outputs, standard input and output, messages, exit status and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CliChild.h"
#include "cli/ShownName.h"
#include "reverse/CorpusCheck.h"
#include "reverse/EngineFixture.h"
#include "support/TestSupport.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;
using enginetest::IsInFrameOrderOf;
using enginetest::IsReversalOf;
using enginetest::Leftovers;
using enginetest::NumberedGif;
using reverse::FrameOrder;
using testsupport::ReadFile;

std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// How long a test waits for what should come at once before it takes the
// program for hung; never a measure of speed.
constexpr std::chrono::seconds kHangGuard{20};

// Two half-screen frames with 256 colours of their own each: the second
// composed frame has 512 colours and must be reduced.
testsupport::GifSpec HighColourGif() {
    testsupport::GifSpec gifSpec;
    gifSpec.width = 32;
    gifSpec.height = 16;
    for (int half = 0; half < 3; ++half) {
        testsupport::FrameSpec frame;
        frame.left = half == 1 ? 16 : 0;
        frame.width = 16;
        frame.height = 16;
        frame.delay = 5 + half;
        for (std::uint32_t i = 0; i < 256; ++i) {
            frame.indices.push_back(static_cast<std::uint8_t>(i));
            frame.localPalette.push_back((i * 7 + half * 101) % 256 << 16 | (i * 13 + half * 37) % 256 << 8 |
                                         (255 - i));
        }
        gifSpec.frames.push_back(frame);
    }
    return gifSpec;
}

// Frames that change every pixel in many colours: slow enough to be stopped part-way.
testsupport::GifSpec BusyGif(int frames) {
    testsupport::GifSpec gifSpec;
    gifSpec.width = 160;
    gifSpec.height = 160;
    for (std::uint32_t i = 0; i < 256; ++i) gifSpec.globalPalette.push_back(i * 0x010307u & 0xFFFFFFu);
    std::uint32_t seed = 12345;
    for (int f = 0; f < frames; ++f) {
        testsupport::FrameSpec frame = testsupport::SolidFrame(160, 160, 0, 4);
        for (std::uint8_t& index : frame.indices) {
            seed = seed * 1103515245u + 12345u;
            index = static_cast<std::uint8_t>(seed >> 24);
        }
        gifSpec.frames.push_back(std::move(frame));
    }
    return gifSpec;
}

class CliTest : public ::testing::Test {
protected:
    fs::path Write(const std::string& name, const testsupport::GifSpec& gifSpec) {
        const fs::path path = Files() / name;
        fs::create_directories(path.parent_path());
        testsupport::WriteFile(path, testsupport::BuildGif(gifSpec));
        return path;
    }
    const fs::path& Files() const { return files_.Path(); }
    const fs::path& TempFolder() const { return temp_.Path(); }

    // Started in the files' folder, with a temporary folder of its own.
    ChildOptions Options() const {
        ChildOptions options;
        options.env["TMPDIR"] = temp_.Path().string();
        options.folder = files_.Path();
        return options;
    }
    ChildResult Run(const std::vector<std::string>& args) const { return RunCli(args, Options()); }

    testsupport::TempDir temp_;
    testsupport::TempDir files_;
};

TEST_F(CliTest, ReversesEachFileBesideItsSource) {
    Write("wave.gif", NumberedGif(12));
    Write("clips/one.gif", NumberedGif(1));

    const ChildResult result = Run({"wave.gif", "clips/one.gif"});

    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(SortedLines(result.err),
              (std::vector<std::string>{"clips/one.gif -> clips/Reverse-one.gif (1 frame)",
                                        "wave.gif -> Reverse-wave.gif (12 frames)"}));
    EXPECT_TRUE(IsReversalOf(Files() / "wave.gif", Files() / "Reverse-wave.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "clips/one.gif", Files() / "clips/Reverse-one.gif"));
    EXPECT_EQ(Leftovers(Files(), {"wave.gif", "Reverse-wave.gif", "clips"}), std::vector<std::string>{});
    // Only the frame file of the last frame handled stays in the temporary folder.
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

TEST_F(CliTest, WritesIntoTheOutputFolderAndReplacesAnEarlierOutput) {
    Write("wave.gif", NumberedGif(5));
    fs::create_directory(Files() / "out");
    testsupport::WriteFile(Files() / "out/Reverse-wave.gif", {'o', 'l', 'd'});

    const ChildResult result = Run({"-q", "--output-dir", "out", "wave.gif"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(IsReversalOf(Files() / "wave.gif", Files() / "out/Reverse-wave.gif"));
    EXPECT_EQ(Leftovers(Files() / "out", {"Reverse-wave.gif"}), std::vector<std::string>{});
}

// A private source gives a private output, and a replaced output keeps its
// mode, whatever the umask the program starts with.
TEST_F(CliTest, OutputsTakeTheSourcesOrTheReplacedOutputsPermissions) {
    const mode_t oldMask = ::umask(022);
    Write("private.gif", NumberedGif(3));
    Write("shared.gif", NumberedGif(2));
    fs::permissions(Files() / "private.gif", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    testsupport::WriteFile(Files() / "Reverse-shared.gif", {'o', 'l', 'd'});
    fs::permissions(Files() / "Reverse-shared.gif", static_cast<fs::perms>(0640), fs::perm_options::replace);

    const ChildResult result = Run({"-q", "private.gif", "shared.gif"});
    ::umask(oldMask);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(IsReversalOf(Files() / "private.gif", Files() / "Reverse-private.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "shared.gif", Files() / "Reverse-shared.gif"));
    EXPECT_EQ(fs::status(Files() / "Reverse-private.gif").permissions(), static_cast<fs::perms>(0600));
    EXPECT_EQ(fs::status(Files() / "Reverse-shared.gif").permissions(), static_cast<fs::perms>(0640));
}

// Outputs survive a power cut whole: each file's data is flushed to the disk
// before its name appears (a new name and a replaced one alike), and the
// folder after, so the name holds the old file or the whole new one. Watched
// from outside with strace, which reports the calls as the kernel saw them.
TEST_F(CliTest, OutputsAreFlushedBeforeTheirNameAppearsAndTheFolderAfter) {
    const fs::path strace = "/usr/bin/strace";
    if (!fs::exists(strace) || std::system("/usr/bin/strace -o /dev/null true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here (not installed, or tracing is not allowed)";
    Write("new.gif", NumberedGif(3));
    Write("old.gif", NumberedGif(2));
    testsupport::WriteFile(Files() / "Reverse-old.gif", {'o', 'l', 'd'});
    const fs::path trace = TempFolder() / "trace.txt";
    ChildOptions options = Options();
    // LeakSanitizer cannot run under a tracer; the sanitizer builds look for
    // leaks in every other run of the program.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    options.wrapper = {strace.string(), "-f", "-y", "-o", trace.string(), "-e",
                       "trace=fsync,fdatasync,link,linkat,rename,renameat,renameat2"};

    const ChildResult result = RunCli({"-q", "new.gif", "old.gif"}, options);

    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(IsReversalOf(Files() / "new.gif", Files() / "Reverse-new.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "old.gif", Files() / "Reverse-old.gif"));
    const std::string text = Text(ReadFile(trace));
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    const std::string folderFd = "<" + fs::canonical(Files()).string() + ">";
    for (const std::string output : {"Reverse-new.gif", "Reverse-old.gif"}) {
        SCOPED_TRACE(output);
        // The call that gives the output its name, and the thread that made it.
        const auto named = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return (Contains(line, " link") || Contains(line, " rename")) && Contains(line, "/" + output + "\"");
        });
        ASSERT_NE(named, lines.end()) << text;
        const std::string thread = named->substr(0, named->find(' ') + 1);
        const auto ofThread = [&](const std::string& line) { return line.rfind(thread, 0) == 0; };
        const bool fileFlushedBefore = std::any_of(lines.begin(), named, [&](const std::string& line) {
            return ofThread(line) && Contains(line, " fsync(") && !Contains(line, folderFd);
        });
        const bool folderFlushedAfter = std::any_of(named + 1, lines.end(), [&](const std::string& line) {
            return ofThread(line) && Contains(line, " fsync(") && Contains(line, folderFd);
        });
        EXPECT_TRUE(fileFlushedBefore) << text;
        EXPECT_TRUE(folderFlushedAfter) << text;
    }
}

// A TMPDIR that names no usable folder is said once, and the run goes on in /tmp.
TEST_F(CliTest, UnusableTemporaryFolderIsSaidOnceAndTmpUsed) {
    Write("a.gif", NumberedGif(3));
    Write("b.gif", NumberedGif(2));
    ChildOptions options = Options();
    options.env["TMPDIR"] = (Files() / "missing").string();

    const ChildResult result = RunCli({"-q", "a.gif", "b.gif"}, options);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err,
              "zintaro-cli: warning: TMPDIR is not a usable folder (No such file or directory); using /tmp\n");
    EXPECT_TRUE(IsReversalOf(Files() / "a.gif", Files() / "Reverse-a.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "b.gif", Files() / "Reverse-b.gif"));
}

class BoomerangCliTest : public CliTest, public ::testing::WithParamInterface<int> {};

TEST_P(BoomerangCliTest, PlaysForwardsThenBack) {
    const int frames = GetParam();
    const fs::path source = Write("wave.gif", NumberedGif(frames));

    const ChildResult result = Run({"--boomerang", "-d", ".", "wave.gif"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Both counts: the source's frames and the output's.
    EXPECT_EQ(result.err, "wave.gif -> ./Boomerang-wave.gif (" + std::to_string(frames) +
                              (frames == 1 ? " frame -> " : " frames -> ") +
                              std::to_string(reverse::OutputFrameCount(static_cast<std::uint32_t>(frames),
                                                                       FrameOrder::Boomerang)) +
                              ")\n");
    const fs::path output = Files() / "Boomerang-wave.gif";
    EXPECT_TRUE(IsInFrameOrderOf(source, output, FrameOrder::Boomerang));
    EXPECT_TRUE(enginetest::CheckerAgrees(source, output, FrameOrder::Boomerang));
    EXPECT_FALSE(fs::exists(Files() / "Reverse-wave.gif"));
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Frames, BoomerangCliTest, ::testing::Values(1, 2, 3, 50),
                         [](const auto& info) { return std::to_string(info.param) + "Frames"; });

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

TEST_F(CliTest, StandardInputThatIsNoGifFailsWithTheReasonAndWritesNothing) {
    ChildOptions options = Options();
    options.input = "not a gif at all";

    const ChildResult result = RunCli({"-"}, options);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zintaro-cli: -: not a GIF file\n");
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
    EXPECT_EQ(result->err, "zintaro-cli: -: not a GIF file\n");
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

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class UsageErrorTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageErrorTest, ExitsWithTwoAndSaysWhy) {
    const UsageCase& c = GetParam();
    Write("wave.gif", NumberedGif(3));
    ChildOptions options = Options();
    options.input = Text(ReadFile(Files() / "wave.gif"));

    const ChildResult result = RunCli(c.args, options);

    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    // A message that ends in ": " is followed by the system's reason, which depends on who runs it.
    const std::string message = std::string("zintaro-cli: ") + c.message;
    const std::string tail = "\nTry 'zintaro-cli --help' for more information.\n";
    if (message.back() == ' ') {
        EXPECT_EQ(result.err.substr(0, message.size()), message) << result.err;
        ASSERT_GE(result.err.size(), tail.size());
        EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    } else {
        EXPECT_EQ(result.err, message + tail);
    }
    // Nothing was started.
    EXPECT_EQ(Leftovers(Files(), {"wave.gif"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrorTest,
    ::testing::Values(
        UsageCase{"NoFiles", {}, "no input files"},
        UsageCase{"OnlyOptions", {"-q", "--boomerang"}, "no input files"},
        UsageCase{"UnknownLongOption", {"--reverse", "wave.gif"}, "unrecognized option '--reverse'"},
        UsageCase{"UnknownShortOption", {"-x", "wave.gif"}, "invalid option -- 'x'"},
        UsageCase{"UnknownInABundle", {"-qx", "wave.gif"}, "invalid option -- 'x'"},
        UsageCase{"MissingFolder",
                  {"-d", "nowhere", "wave.gif"},
                  "output folder 'nowhere': No such file or directory"},
        UsageCase{"FolderIsAFile", {"--output-dir=wave.gif", "wave.gif"}, "output folder 'wave.gif': Not a directory"},
        // Found before any work: /proc takes no new file, not even the superuser's.
        UsageCase{"FolderThatTakesNoFile", {"--out=/proc/self", "wave.gif"}, "output folder '/proc/self': "},
        UsageCase{"FolderNameWithControlCharacters",
                  {"-d", "no\nwhere\x1b[2J", "wave.gif"},
                  "output folder 'no'$'\\n''where'$'\\033''[2J': No such file or directory"},
        UsageCase{"AmbiguousPrefix",
                  {"--max=5", "wave.gif"},
                  "option '--max' is ambiguous; possibilities: '--max-time' '--max-output'"},
        UsageCase{"PrefixOfAFlagWithAValue",
                  {"--boom=yes", "wave.gif"},
                  "option '--boomerang' doesn't allow an argument"},
        UsageCase{"OptionWithControlCharacters",
                  {"--\x1b]0;owned\a", "wave.gif"},
                  "unrecognized option '--'$'\\033'']0;owned'$'\\a'"},
        UsageCase{"NoFolderGiven", {"wave.gif", "-d"}, "option requires an argument -- 'd'"},
        UsageCase{"NoJobsGiven", {"wave.gif", "--jobs"}, "option '--jobs' requires an argument"},
        UsageCase{"ZeroJobs", {"-j", "0", "wave.gif"}, "invalid number of jobs '0' (1 to 256)"},
        UsageCase{"JobsNotANumber", {"-j2x", "wave.gif"}, "invalid number of jobs '2x' (1 to 256)"},
        UsageCase{"ZeroTimeLimit",
                  {"--max-time", "0", "wave.gif"},
                  "invalid time limit '0' (seconds, more than 0)"},
        UsageCase{"SizeLimitWithAnUnknownSuffix",
                  {"--max-output=5T", "wave.gif"},
                  "invalid output size limit '5T' (bytes, or a number with K, M or G)"},
        UsageCase{"ValueForAFlag",
                  {"--boomerang=yes", "wave.gif"},
                  "option '--boomerang' doesn't allow an argument"},
        UsageCase{
            "StandardInputTwice", {"-", "wave.gif", "-"}, "standard input ('-') can be read only once"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, RefusesToWriteToATerminal) {
    ChildOptions options = Options();
    options.input = Text(testsupport::BuildGif(NumberedGif(2)));
    options.outputToTerminal = true;

    const ChildResult result = RunCli({"-"}, options);

    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(Contains(result.err, "will not write a GIF to a terminal")) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST_F(CliTest, HelpAndVersionGoToStandardOutput) {
    const ChildResult help = Run({"--help", "--bogus-after-help-is-ignored"});
    const ChildResult version = Run({"--version"});

    EXPECT_EQ(help.exitCode, 2);  // a bad option is still a usage error
    const ChildResult plainHelp = Run({"-h"});
    EXPECT_EQ(plainHelp.exitCode, 0);
    EXPECT_TRUE(Contains(plainHelp.out, "Usage: zintaro-cli [OPTION]... [--] FILE...")) << plainHelp.out;
    EXPECT_TRUE(Contains(plainHelp.out, "--boomerang"));
    EXPECT_EQ(plainHelp.err, "");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')),
              std::string("zintaro-cli (Zintaro) ") + ZINTARO_VERSION);
    EXPECT_EQ(version.err, "");
}

TEST_F(CliTest, LongOptionsMayBeShortenedAsGetoptLongTakesThem) {
    Write("wave.gif", NumberedGif(3));
    fs::create_directory(Files() / "out");

    const ChildResult result = Run({"--boom", "--qui", "--out", "out", "--jo=1", "wave.gif"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(IsInFrameOrderOf(Files() / "wave.gif", Files() / "out/Boomerang-wave.gif", FrameOrder::Boomerang));
}

// As coreutils do: output that cannot be written fails with the system's reason.
TEST_F(CliTest, HelpOrVersionThatCannotBeWrittenSaysWhy) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ChildOptions options = Options();
    options.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full"};
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const ChildResult result = RunCli({option}, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "zintaro-cli: write error: No space left on device\n");
    }
}

TEST_F(CliTest, DoubleDashEndsTheOptions) {
    Write("-j.gif", NumberedGif(3));

    const ChildResult result = Run({"-q", "--", "-j.gif"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(IsReversalOf(Files() / "-j.gif", Files() / "Reverse--j.gif"));
}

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
                                        "zintaro-cli: folder.gif: not a regular file",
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

    const ChildResult result = Run({"-q", "-j", "1", "g.gif", "g.gif/", "loop.gif", "./g.gif", "locked/in.gif"});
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

TEST_F(CliTest, FileOverTheOutputLimitFailsAloneAndLeavesNothing) {
    Write("busy.gif", BusyGif(4));
    Write("small.gif", NumberedGif(3));

    const ChildResult result = Run({"-q", "-j", "1", "--max-output", "1K", "busy.gif", "small.gif"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "zintaro-cli: busy.gif: output larger than the limit (--max-output 1K)\n");
    EXPECT_TRUE(IsReversalOf(Files() / "small.gif", Files() / "Reverse-small.gif"));
    EXPECT_EQ(Leftovers(Files(), {"busy.gif", "small.gif", "Reverse-small.gif"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

TEST_F(CliTest, StandardInputOverTheOutputLimitWritesNothingToStandardOutput) {
    ChildOptions options = Options();
    options.input = Text(testsupport::BuildGif(BusyGif(3)));

    const ChildResult result = RunCli({"--max-output=2K", "-"}, options);

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "zintaro-cli: -: output larger than the limit (--max-output 2K)\n");
    EXPECT_EQ(Leftovers(TempFolder(), {"temp.png"}), std::vector<std::string>{});
}

// Any reversal takes longer than a nanosecond; the time limit's own sums
// are tested with a clock the test moves (FileLimitsTest).
TEST_F(CliTest, EveryFileOverTheTimeLimitFailsWithTheReason) {
    Write("a.gif", NumberedGif(3));
    Write("b.gif", NumberedGif(2));

    const ChildResult result = Run({"-q", "-j", "1", "--max-time", "0.000000001", "a.gif", "b.gif"});

    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "zintaro-cli: a.gif: took longer than the time limit (--max-time 0.000000001)\n"
              "zintaro-cli: b.gif: took longer than the time limit (--max-time 0.000000001)\n");
    EXPECT_EQ(Leftovers(Files(), {"a.gif", "b.gif"}), std::vector<std::string>{});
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
    EXPECT_TRUE(Contains(again.err, "zintaro-cli: Reverse-a.gif: skipped: already named like an output "
                                    "(-f reverses it too)\n"))
        << again.err;
    EXPECT_TRUE(Contains(again.err, "zintaro-cli: Reverse-b.gif: skipped")) << again.err;
    EXPECT_TRUE(IsReversalOf(Files() / "a.gif", Files() / "Reverse-a.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "b.gif", Files() / "Reverse-b.gif"));
    EXPECT_EQ(Leftovers(Files(), {"a.gif", "b.gif", "Reverse-a.gif", "Reverse-b.gif"}), std::vector<std::string>{});
    // Quiet runs say nothing about a skip; -f reverses the outputs too.
    EXPECT_EQ(Run({"-q", "Reverse-a.gif"}).err, "");
    const ChildResult forced = Run({"-q", "-f", "Reverse-a.gif", "Boomerang-x.gif"});
    EXPECT_EQ(forced.exitCode, 1);
    EXPECT_EQ(forced.err, "zintaro-cli: Boomerang-x.gif: No such file or directory\n");
    EXPECT_TRUE(IsReversalOf(Files() / "Reverse-a.gif", Files() / "Reverse-Reverse-a.gif"));
}

INSTANTIATE_TEST_SUITE_P(Jobs, ClashTest, ::testing::Values("1", "2"),
                         [](const auto& info) { return std::string("Jobs") + info.param; });

class JobsTest : public CliTest, public ::testing::WithParamInterface<FrameOrder> {};

TEST_P(JobsTest, OutputsAreByteIdenticalWhateverTheJobs) {
    const std::string order = GetParam() == FrameOrder::Boomerang ? "--boomerang" : "-q";
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
        names.push_back("numbered" + std::to_string(i) + ".gif");
        Write(names.back(), NumberedGif(1 + i * 7, 5 + i, 4 + i));
    }
    Write("colours.gif", HighColourGif());
    names.push_back("colours.gif");
    Write("busy.gif", BusyGif(6));
    names.push_back("busy.gif");
    for (const char* corpusFile : {"gif-feature-suite/gifs/transparent-disposal-previous.gif",
                                   "gif-decoder-suite/dispose-restore-previous.gif"}) {
        const fs::path path = testsupport::TestDataDir() / corpusFile;
        if (!fs::exists(path)) continue;
        fs::copy_file(path, Files() / path.filename());
        names.push_back(path.filename().string());
    }

    std::vector<std::vector<std::vector<std::uint8_t>>> runs;
    for (const char* jobs : {"1", "2", "2", "3"}) {
        const fs::path out = Files() / ("out" + std::to_string(runs.size()));
        fs::create_directory(out);
        std::vector<std::string> args{order, "-q", "-j", jobs, "-d", out.string()};
        args.insert(args.end(), names.begin(), names.end());
        const ChildResult result = Run(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::vector<std::uint8_t>> outputs;
        for (const std::string& name : names)
            outputs.push_back(ReadFile(out / reverse::OutputFileName(name, GetParam())));
        runs.push_back(std::move(outputs));
    }
    for (std::size_t run = 1; run < runs.size(); ++run)
        for (std::size_t file = 0; file < names.size(); ++file)
            EXPECT_TRUE(runs[run][file] == runs[0][file]) << names[file] << " differs in run " << run;
    EXPECT_TRUE(IsInFrameOrderOf(Files() / "colours.gif",
                                 Files() / "out0" / reverse::OutputFileName("colours.gif", GetParam()),
                                 GetParam(), enginetest::kHighColourMeanError));
}

INSTANTIATE_TEST_SUITE_P(Orders, JobsTest, ::testing::Values(FrameOrder::Reversed, FrameOrder::Boomerang),
                         [](const auto& info) {
                             return info.param == FrameOrder::Boomerang ? "Boomerang" : "Reversed";
                         });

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
    EXPECT_FALSE(Contains(result.err, "zintaro-cli:")) << result.err;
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

// Reads the child's messages until until(err) holds, asked every few
// milliseconds; false when the child ended or the guard passed first.
bool ReadErrorUntilGuard(Child& child, const std::function<bool(const std::string&)>& until) {
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    bool held = false;
    child.ReadErrorUntil(
        [&](const std::string& err) {
            held = until(err);
            return held || std::chrono::steady_clock::now() > giveUp;
        },
        5);
    return held;
}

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
    EXPECT_TRUE(Contains(result.err, "zintaro-cli: missing.gif: No such file or directory\r\n")) << result.err;
    // No per-file lines on a terminal: the bar says it.
    EXPECT_FALSE(Contains(result.err, "a.gif -> ")) << result.err;
    EXPECT_TRUE(IsReversalOf(Files() / "b.gif", Files() / "Reverse-b.gif"));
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

// The bar reads the width at every redraw: made narrower, it drops the bar
// and keeps the counts and the time left, never wider than the terminal,
// and clears the rows the terminal rewrapped the old bar into.
TEST_F(CliTest, ProgressBarFollowsTheTerminalsWidth) {
    Write("busy1.gif", BusyGif(400));
    Write("busy2.gif", BusyGif(400));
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
        settledAt = err.rfind('\r');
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
    ASSERT_FALSE(after.empty());
    for (const std::string& line : after) EXPECT_LE(cli::DisplayWidth(line), 39u) << line;
    // While the run goes on, the longer counts leave no room for the bar;
    // the last line, shorter, may have one.
    for (std::size_t i = 0; i + 1 < after.size(); ++i) {
        EXPECT_NE(after[i].front(), '[') << after[i];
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

    ASSERT_TRUE(ReadErrorUntilGuard(child, [](const std::string& err) { return Contains(err, "1/4 files"); }));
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

// A FILE that is a pipe when the run is planned is read to its end first, as
// '-' is, and its output is named and placed as any FILE's: a folder that
// cannot take it (/dev/fd) is said before any work.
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
    // Named after the pipe: "Reverse-63" for bash's /dev/fd/63.
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].rfind("Reverse-", 0), 0u);
    EXPECT_NE(outputs[0].find_first_of("0123456789"), std::string::npos);
    EXPECT_EQ(outputs[1], "Reverse-stdin");
    EXPECT_EQ(beside.exitCode, 1);
    EXPECT_TRUE(Contains(beside.err, ": cannot write into its output folder: ")) << beside.err;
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

// A damaged source is reversed as a viewer shows it, and said so; --strict
// makes the damage a failure that leaves nothing.
TEST_F(CliTest, DamagedSourceIsSaidOutLoudAndFailsWithStrict) {
    Write("good.gif", NumberedGif(3));
    const std::vector<std::uint8_t> whole = testsupport::BuildGif(BusyGif(3));
    testsupport::WriteFile(Files() / "cut.gif", std::vector<std::uint8_t>(whole.begin(), whole.end() - 200));

    const ChildResult lenient = Run({"-j", "1", "cut.gif", "good.gif"});

    EXPECT_EQ(lenient.exitCode, 0) << lenient.err;
    EXPECT_TRUE(Contains(lenient.err, "cut.gif -> Reverse-cut.gif (3 frames)\n"
                                      "zintaro-cli: cut.gif: damaged (image 3 ends early); reversed what a viewer "
                                      "shows\n"))
        << lenient.err;
    EXPECT_TRUE(IsReversalOf(Files() / "cut.gif", Files() / "Reverse-cut.gif"));
    fs::remove(Files() / "Reverse-cut.gif");
    fs::remove(Files() / "Reverse-good.gif");

    const ChildResult strict = Run({"-q", "-j", "1", "--strict", "cut.gif", "good.gif"});

    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_EQ(strict.err, "zintaro-cli: cut.gif: damaged (image 3 ends early)\n");
    EXPECT_FALSE(fs::exists(Files() / "Reverse-cut.gif"));
    EXPECT_TRUE(IsReversalOf(Files() / "good.gif", Files() / "Reverse-good.gif"));
    EXPECT_EQ(Leftovers(Files(), {"cut.gif", "good.gif", "Reverse-good.gif"}), std::vector<std::string>{});
}

// Pillow's frames of an animated PNG, one line each (see support/pil_anim.py);
// nothing when Pillow is not there.
std::optional<std::vector<std::string>> PillowFrames(const fs::path& file) {
    const fs::path script = fs::path(ZINTARO_PIL_ANIM);
    const std::string command = "/usr/bin/python3 '" + script.string() + "' frames '" + file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    if (::pclose(pipe) != 0) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// An animated PNG made by another program (Pillow, with every dispose and
// blend operation) is reversed, and played as a boomerang, into animated
// PNGs that Pillow composes into exactly the source's frames and durations.
TEST_F(CliTest, ReversesAnimatedPngIntoAnimatedPng) {
    const fs::path script = fs::path(ZINTARO_PIL_ANIM);
    const fs::path source = Files() / "clip.png";
    if (std::system(("/usr/bin/python3 '" + script.string() + "' make '" + source.string() + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "Pillow is not installed";
    const std::optional<std::vector<std::string>> frames = PillowFrames(source);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 7u);

    const ChildResult reversed = Run({"clip.png"});
    ASSERT_EQ(reversed.exitCode, 0) << reversed.err;
    EXPECT_EQ(reversed.err, "clip.png -> Reverse-clip.png (7 frames)\n");
    std::vector<std::string> backwards(frames->rbegin(), frames->rend());
    EXPECT_EQ(PillowFrames(Files() / "Reverse-clip.png"), backwards);

    const ChildResult boomerang = Run({"-q", "--boomerang", "clip.png"});
    ASSERT_EQ(boomerang.exitCode, 0) << boomerang.err;
    std::vector<std::string> there = *frames;
    there.insert(there.end(), frames->rbegin() + 1, frames->rend() - 1);
    EXPECT_EQ(PillowFrames(Files() / "Boomerang-clip.png"), there);

    // Through a pipe: standard input recognised by its first bytes.
    ChildOptions options = Options();
    options.input = [&] {
        const std::vector<std::uint8_t> bytes = testsupport::ReadFile(source);
        return std::string(bytes.begin(), bytes.end());
    }();
    const ChildResult piped = RunCli({"-"}, options);
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    testsupport::WriteFile(Files() / "piped.png", std::vector<std::uint8_t>(piped.out.begin(), piped.out.end()));
    EXPECT_EQ(PillowFrames(Files() / "piped.png"), backwards);
}

// Opaque animated PNGs of grey levels and of more than 256 colours (written
// by the tool as grey and as RGB) are reversed into exactly the source's
// frames as Pillow composes them.
TEST_F(CliTest, ReversesOpaqueAnimatedPngsOfEveryForm) {
    const fs::path script = fs::path(ZINTARO_PIL_ANIM);
    for (const std::string kind : {"grey", "colours"}) {
        SCOPED_TRACE(kind);
        const fs::path source = Files() / (kind + ".png");
        if (std::system(("/usr/bin/python3 '" + script.string() + "' make '" + source.string() + "' " + kind +
                         " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "Pillow is not installed";
        const std::optional<std::vector<std::string>> frames = PillowFrames(source);
        ASSERT_TRUE(frames);
        ASSERT_EQ(frames->size(), 6u);
        const ChildResult reversed = Run({"-q", kind + ".png"});
        ASSERT_EQ(reversed.exitCode, 0) << reversed.err;
        EXPECT_EQ(PillowFrames(Files() / ("Reverse-" + kind + ".png")),
                  std::vector<std::string>(frames->rbegin(), frames->rend()));
    }
}

// Animated WebP made by another program (Pillow through libwebp), lossless
// and lossy: the reversal is WebP again, and Pillow (libwebp's animation
// decoder) shows exactly the source's frames backwards, with their durations;
// a lossy source too, as its reversal is written lossless. --quality writes
// lossy (frames then only close), and a bad quality is a usage error.
TEST_F(CliTest, ReversesAnimatedWebPIntoAnimatedWebP) {
    const fs::path script = fs::path(ZINTARO_PIL_ANIM);
    for (const std::string kind : {"lossless", "lossy"}) {
        SCOPED_TRACE(kind);
        const fs::path source = Files() / (kind + ".webp");
        const std::string make = "/usr/bin/python3 '" + script.string() + "' make-webp '" + source.string() + "'" +
                                 (kind == "lossy" ? " lossy" : "") + " 2>/dev/null";
        if (std::system(make.c_str()) != 0) GTEST_SKIP() << "Pillow with WebP is not installed";
        const std::optional<std::vector<std::string>> frames = PillowFrames(source);
        ASSERT_TRUE(frames);
        ASSERT_EQ(frames->size(), 9u);
        const ChildResult reversed = Run({"-q", kind + ".webp"});
        ASSERT_EQ(reversed.exitCode, 0) << reversed.err;
        const std::vector<std::uint8_t> head = testsupport::ReadFile(Files() / ("Reverse-" + kind + ".webp"));
        ASSERT_GE(head.size(), 12u);
        EXPECT_EQ(std::string(head.begin() + 8, head.begin() + 12), "WEBP");
        EXPECT_EQ(PillowFrames(Files() / ("Reverse-" + kind + ".webp")),
                  std::vector<std::string>(frames->rbegin(), frames->rend()));
    }
    const ChildResult lossy = Run({"-q", "--quality=40", "-d", ".", "--force", "lossless.webp"});
    ASSERT_EQ(lossy.exitCode, 0) << lossy.err;
    EXPECT_EQ(PillowFrames(Files() / "Reverse-lossless.webp").value_or(std::vector<std::string>{}).size(), 9u);
    const ChildResult bad = Run({"--quality=101", "lossless.webp"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_TRUE(Contains(bad.err, "invalid quality '101' (0 to 100)")) << bad.err;
}

}  // namespace
}  // namespace clitest
