// zintaro-cli's command line: usage errors with exit status 2 and why, --help
// and --version, shortened long options and "--".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CliFixture.h"
#include "reverse/EngineFixture.h"

namespace clitest {
namespace {

// Each test runs the command-line program as a child process and checks its exit status, its two
// output streams and the files it leaves behind. Rejected command lines sit in a table whose rows
// all go through one parameterized test with the same input file and the same standard input, so
// rows differ only in their arguments. The other tests write their own inputs, run accepted or
// partly accepted command lines, and compare the produced GIF with its source where one is
// expected.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    // Text between the "zintaro-cli: " prefix and the closing hint. A trailing space marks it as
    // only the beginning of the message, so keep that space for reasons that vary.
    const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UsageCase; without it, a failing row would be printed as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// CliTest is already a test fixture, so only the parameter interface is added; TestWithParam would
// bring in a second ::testing::Test base.
class UsageErrorTest : public CliTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageErrorTest, ExitsWithTwoAndSaysWhy) {
    const UsageCase& c = GetParam();
    Write("wave.gif", NumberedGif(3));
    ChildOptions options = Options();
    // The row that names "-" twice has real GIF data to read, so empty input cannot be what makes
    // it fail.
    options.input = Text(ReadFile(Files() / "wave.gif"));

    const ChildResult result = RunCli(c.args, options);

    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    // A message that ends in ": " is followed by the system's reason, which depends on who runs it.
    const std::string message = std::string("zintaro-cli: ") + c.message;
    // The leading newline ends the message line, so the hint always stands on a line of its own.
    const std::string tail = "\nTry 'zintaro-cli --help' for more information.\n";
    if (message.back() == ' ') {
        EXPECT_EQ(result.err.substr(0, message.size()), message) << result.err;
        // This must be an ASSERT: with shorter output the subtraction below would wrap around and
        // substr would throw.
        ASSERT_GE(result.err.size(), tail.size());
        EXPECT_EQ(result.err.substr(result.err.size() - tail.size()), tail);
        // Both newlines belong to the tail, so the system's reason has to stay on the message's
        // line.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    } else {
        EXPECT_EQ(result.err, message + tail);
    }
    // Nothing was started.
    EXPECT_EQ(Leftovers(Files(), {"wave.gif"}), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(TempFolder(), {}), std::vector<std::string>{});
}

// The lambda turns each row's name into part of the test name, so names must be unique and made of
// letters, digits or underscores. Expected messages quote control characters in shell style: the
// newline in "no\nwhere" appears as '$'\n'', which keeps the message on one line.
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
        UsageCase{"FolderIsAFile",
                  {"--output-dir=wave.gif", "wave.gif"},
                  "output folder 'wave.gif': Not a directory"},
        // Found before any work: /proc takes no new file, not even the superuser's.
        UsageCase{"FolderThatTakesNoFile", {"--out=/proc/self", "wave.gif"}, "output folder '/proc/self': "},
        UsageCase{"FolderNameWithControlCharacters",
                  {"-d", "no\nwhere\x1b[2J", "wave.gif"},
                  "output folder 'no'$'\\n''where'$'\\033''[2J': No such file or directory"},
        UsageCase{"AmbiguousPrefix",
                  {"--max=5", "wave.gif"},
                  "option '--max' is ambiguous; possibilities: '--max-time' '--max-output' '--max-input' '--max-memory'"},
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
                  "invalid time limit '0' (seconds, or a number with s, m, h or d; more than 0)"},
        UsageCase{"SizeLimitWithAnUnknownSuffix",
                  {"--max-output=5T", "wave.gif"},
                  "invalid output size limit '5T' (bytes, or a number with K, M or G)"},
        UsageCase{"ValueForAFlag",
                  {"--boomerang=yes", "wave.gif"},
                  "option '--boomerang' doesn't allow an argument"},
        UsageCase{
            "StandardInputTwice", {"-", "wave.gif", "-"}, "standard input ('-') can be read only once"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, HelpAndVersionGoToStandardOutput) {
    // The unknown option after --help still decides the status, so help is not acted on before the
    // rest of the options are parsed.
    const ChildResult help = Run({"--help", "--bogus-after-help-is-ignored"});
    const ChildResult version = Run({"--version"});

    EXPECT_EQ(help.exitCode, 2);  // a bad option is still a usage error
    const ChildResult plainHelp = Run({"-h"});
    EXPECT_EQ(plainHelp.exitCode, 0);
    EXPECT_TRUE(Contains(plainHelp.out, "Usage: zintaro-cli [OPTION]... [--] FILE...")) << plainHelp.out;
    EXPECT_TRUE(Contains(plainHelp.out, "--boomerang"));
    EXPECT_EQ(plainHelp.err, "");
    EXPECT_EQ(version.exitCode, 0);
    // Only the first line is compared, leaving any further lines free to change.
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')),
              std::string("zintaro-cli (Zintaro) ") + ZINTARO_VERSION);
    EXPECT_EQ(version.err, "");
}

TEST_F(CliTest, LongOptionsMayBeShortenedAsGetoptLongTakesThem) {
    Write("wave.gif", NumberedGif(3));
    // The folder must exist before the run, since a missing output folder is itself a usage error.
    fs::create_directory(Files() / "out");

    // Each prefix matches a single option, unlike "--max" in the table above. Values are given
    // both ways, as a separate argument and after "=".
    const ChildResult result = Run({"--boom", "--qui", "--out", "out", "--jo=1", "wave.gif"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(
        IsInFrameOrderOf(Files() / "wave.gif", Files() / "out/Boomerang-wave.gif", FrameOrder::Boomerang));
}

// As coreutils do: output that cannot be written fails with the system's reason.
TEST_F(CliTest, HelpOrVersionThatCannotBeWrittenSaysWhy) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ChildOptions options = Options();
    // With sh -c, the first argument after the script becomes $0 and the rest "$@", so the script
    // runs the program with its own arguments. Only standard output is redirected, so the error
    // text can still be captured, and exec makes the exit status the program's own.
    options.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full"};
    for (const char* option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const ChildResult result = RunCli({option}, options);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "zintaro-cli: write error: No space left on device\n");
    }
}

TEST_F(CliTest, DoubleDashEndsTheOptions) {
    // Without "--" this name would be read as -j with the value ".gif".
    Write("-j.gif", NumberedGif(3));

    const ChildResult result = Run({"-q", "--", "-j.gif"});

    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The double dash in the output name is the "Reverse-" prefix followed by the input's own
    // leading dash.
    EXPECT_TRUE(IsReversalOf(Files() / "-j.gif", Files() / "Reverse--j.gif"));
}

}  // namespace
}  // namespace clitest
