// The command line read into options: the per-file limits' values, good and bad.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/CliOptions.h"

namespace cli {
namespace {

using std::chrono::nanoseconds;

// Feeds argument lists straight to ParseCommandLine, with no program started and no file needed on
// disk, and compares either the parsed options or the exact error text. The size and time limits
// run from a table: a LimitCase row goes through the parameterised test, which puts a file name in
// front of the row's arguments and checks the values only when the row expects no error. Frame
// spans and the memory limit loop over their own small tables in the same way. The tests share the
// kMiB unit and the two message endings, so a reworded usage error is changed in one place.
// Nothing is carried from one parse to the next.
struct LimitCase {
    const char* name;
    std::vector<std::string> args;
    // A nullopt here or in maxOutput means the option stays unset. In a row with an error neither
    // is compared, so nullopt there is only a filler.
    std::optional<nanoseconds> maxTime;
    std::optional<std::uint64_t> maxOutput;
    std::string error;  // empty when the line is usable
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in LimitCase's namespace.
// Without it a failing case would be printed as the struct's raw bytes instead of its name.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

// Its instantiated tests belong to the suite "Values/LimitOptionTest", which is why the plain
// TESTs further down can use the bare name LimitOptionTest without GoogleTest complaining about
// mixed fixtures.
class LimitOptionTest : public ::testing::TestWithParam<LimitCase> {};

// The file name goes first so that a row's option can be the last word on the line. NoTimeGiven
// becomes {"a.gif", "--max-time"} and lacks its argument; with the file at the end, "a.gif" would
// be taken as the time. The order also pins that options are still read after a file name.
TEST_P(LimitOptionTest, ReadsTheValueOrSaysWhyNot) {
    const LimitCase& c = GetParam();
    std::vector<std::string> args{"a.gif"};
    args.insert(args.end(), c.args.begin(), c.args.end());

    const ParsedCommandLine parsed = ParseCommandLine(args);

    // Compared in every row, so a usable line must leave the error empty. A refused line ends
    // here: what the options hold after an error is not pinned down.
    EXPECT_EQ(parsed.error, c.error);
    if (!c.error.empty()) return;
    EXPECT_EQ(parsed.options.limits.maxTime, c.maxTime);
    EXPECT_EQ(parsed.options.limits.maxOutputBytes, c.maxOutput);
    // Shows that an option's value, such as the 20 in "--max-time 20", was consumed and not left
    // over as a second file.
    EXPECT_EQ(parsed.options.files, std::vector<std::string>{"a.gif"});
}

// 1,048,576 bytes. The 64-bit type matters: 2048 * kMiB is 2,147,483,648, one more than a 32-bit
// int can hold.
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Starts with the quote that closes the echoed value: "invalid time limit '0" + kBadTime. Rows
// whose value is shown escaped bring their own closing quote and use substr(1) to drop this one.
// Among the times, digits past the ninth decimal are cut, not rounded (1.0000000019 gives
// 1,000,000,001 ns), and .1h is 360 s. 20000d is 1.728e18 ns, which a signed 64-bit count could
// hold, yet it is refused, so the ceiling lies below the type's own.
const std::string kBadTime = "' (seconds, or a number with s, m, h or d; more than 0)";
// Opens with the closing quote as kBadTime does. Suffixes count in 1024s and the result is cut to
// whole bytes: 1.3k is 1331.2 and gives 1331, while 0.0001K is about 0.1 byte, comes to nothing
// and is refused. A fraction without a suffix is refused too. 17179869184G is 2^34 times 2^30, or
// 2^64, one more than the 64-bit count can hold.
const std::string kBadSize = "' (bytes, or a number with K, M or G)";

// Each row's name ends its test's name, as in
// Values/LimitOptionTest.ReadsTheValueOrSaysWhyNot/WholeSeconds, so names must be unique and made
// of letters and digits. The prefix rows depend on the full set of long options: another one
// starting with "--max-" changes the list in AmbiguousPrefix, and one starting with "--max-t" or
// "--max-o" would make UnambiguousPrefixes ambiguous.
INSTANTIATE_TEST_SUITE_P(
    Values, LimitOptionTest,
    ::testing::Values(
        LimitCase{"NoLimitByDefault", {}, std::nullopt, std::nullopt, ""},
        LimitCase{"WholeSeconds", {"--max-time", "20"}, nanoseconds(20'000'000'000), std::nullopt, ""},
        LimitCase{"FractionOfASecond", {"--max-time=0.25"}, nanoseconds(250'000'000), std::nullopt, ""},
        LimitCase{
            "NanosecondsAtMost", {"--max-time=1.0000000019"}, nanoseconds(1'000'000'001), std::nullopt, ""},
        LimitCase{"LeadingPoint", {"--max-time", ".5"}, nanoseconds(500'000'000), std::nullopt, ""},
        LimitCase{"PlainBytes", {"--max-output", "1000"}, std::nullopt, 1000, ""},
        LimitCase{"Kibibytes", {"--max-output=4K"}, std::nullopt, 4096, ""},
        LimitCase{"Mebibytes", {"--max-output", "50M"}, std::nullopt, 50 * kMiB, ""},
        LimitCase{"Gibibytes", {"--max-output", "2G"}, std::nullopt, 2048 * kMiB, ""},
        LimitCase{"Both", {"--max-time", "3", "--max-output", "1M"}, nanoseconds(3'000'000'000), kMiB, ""},
        LimitCase{"UnambiguousPrefixes", {"--max-t=3", "--max-o", "1M"}, nanoseconds(3'000'000'000), kMiB, ""},
        LimitCase{"AmbiguousPrefix",
                  {"--max-=3"},
                  std::nullopt,
                  std::nullopt,
                  "option '--max-' is ambiguous; possibilities: '--max-time' '--max-output' '--max-input' '--max-memory'"},
        LimitCase{
            "ZeroTime", {"--max-time", "0"}, std::nullopt, std::nullopt, "invalid time limit '0" + kBadTime},
        LimitCase{"ZeroPointZero",
                  {"--max-time=0.0"},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit '0.0" + kBadTime},
        LimitCase{"NegativeTime",
                  {"--max-time", "-1"},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit '-1" + kBadTime},
        // timeout's units.
        LimitCase{"Seconds", {"--max-time", "2s"}, nanoseconds(2'000'000'000), std::nullopt, ""},
        LimitCase{"Minutes", {"--max-time", "10m"}, nanoseconds(600'000'000'000), std::nullopt, ""},
        LimitCase{"AnHour", {"--max-time", "1h"}, nanoseconds(3'600'000'000'000), std::nullopt, ""},
        LimitCase{"ADay", {"--max-time=1d"}, nanoseconds(86'400'000'000'000), std::nullopt, ""},
        LimitCase{"HalfAMinute", {"--max-time", "0.5m"}, nanoseconds(30'000'000'000), std::nullopt, ""},
        LimitCase{"TenthOfAnHour", {"--max-time", ".1h"}, nanoseconds(360'000'000'000), std::nullopt, ""},
        LimitCase{"UpperCaseUnit",
                  {"--max-time", "2S"},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit '2S" + kBadTime},
        LimitCase{"TwoUnits",
                  {"--max-time", "1h30m"},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit '1h30m" + kBadTime},
        LimitCase{"OnlyAUnit", {"--max-time", "h"}, std::nullopt, std::nullopt, "invalid time limit 'h" + kBadTime},
        LimitCase{"ZeroWithAUnit",
                  {"--max-time", "0d"},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit '0d" + kBadTime},
        LimitCase{"TooManyDays",
                  {"--max-time", "20000d"},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit '20000d" + kBadTime},
        LimitCase{"Exponent",
                  {"--max-time", "1e3"},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit '1e3" + kBadTime},
        LimitCase{"Infinity",
                  {"--max-time", "inf"},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit 'inf" + kBadTime},
        LimitCase{"OnlyAPoint",
                  {"--max-time", "."},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit '." + kBadTime},
        LimitCase{
            "EmptyTime", {"--max-time="}, std::nullopt, std::nullopt, "invalid time limit '" + kBadTime},
        LimitCase{"TooManySeconds",
                  {"--max-time", "99999999999"},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit '99999999999" + kBadTime},
        // A value the terminal would act on is shown escaped, never echoed raw.
        LimitCase{"TimeWithControlCharacters",
                  {"--max-time", "2\x1b]0;x\a"},
                  std::nullopt,
                  std::nullopt,
                  "invalid time limit '2'$'\\033'']0;x'$'\\a'" + kBadTime.substr(1)},
        LimitCase{"SizeWithANewline",
                  {"--max-output", "1M\n"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '1M'$'\\n'" + kBadSize.substr(1)},
        LimitCase{"NoTimeGiven",
                  {"--max-time"},
                  std::nullopt,
                  std::nullopt,
                  "option '--max-time' requires an argument"},
        LimitCase{"ZeroSize",
                  {"--max-output", "0"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '0" + kBadSize},
        LimitCase{"UnknownSuffix",
                  {"--max-output", "10X"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '10X" + kBadSize},
        LimitCase{"TwoSuffixes",
                  {"--max-output", "10MK"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '10MK" + kBadSize},
        LimitCase{"OnlyASuffix",
                  {"--max-output", "M"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit 'M" + kBadSize},
        // Sizes as people write them: either case, decimals, KiB.
        LimitCase{"LowerCaseKibibytes", {"--max-output", "100k"}, std::nullopt, 102'400, ""},
        LimitCase{"LowerCaseMebibytes", {"--max-output", "3m"}, std::nullopt, 3 * kMiB, ""},
        LimitCase{"LowerCaseGibibytes", {"--max-output", "1g"}, std::nullopt, 1024 * kMiB, ""},
        LimitCase{"FractionalSize", {"--max-output", "1.5M"}, std::nullopt, 3 * kMiB / 2, ""},
        LimitCase{"FractionBelowAByteDropped", {"--max-output", "1.3k"}, std::nullopt, 1331, ""},
        LimitCase{"LeadingPointSize", {"--max-output", ".5K"}, std::nullopt, 512, ""},
        LimitCase{"BinaryPrefix", {"--max-output", "2MiB"}, std::nullopt, 2 * kMiB, ""},
        LimitCase{"PartOfAByte",
                  {"--max-output", "1.5"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '1.5" + kBadSize},
        LimitCase{"DecimalKilobytesAreNotGuessed",
                  {"--max-output", "10KB"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '10KB" + kBadSize},
        LimitCase{"FractionRoundsToNothing",
                  {"--max-output", "0.0001K"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '0.0001K" + kBadSize},
        LimitCase{"PointAndSuffixOnly",
                  {"--max-output", ".K"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '.K" + kBadSize},
        LimitCase{"SizeOverflows",
                  {"--max-output", "17179869184G"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '17179869184G" + kBadSize},
        LimitCase{"DigitsOverflow",
                  {"--max-output", "99999999999999999999"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '99999999999999999999" + kBadSize},
        // The limits' own letters are not options; the byte is shown escaped.
        LimitCase{"NoShortForms", {"-q\x01"}, std::nullopt, std::nullopt, "invalid option -- ''$'\\001'"},
        LimitCase{"NegativeSize",
                  {"--max-output=-5"},
                  std::nullopt,
                  std::nullopt,
                  "invalid output size limit '-5" + kBadSize}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the same suffix rules through a different field: 1.5m is 1,572,864 bytes. The shown form
// keeps the text as typed, lower-case m included, and not the byte count. Without the option the
// limit tests as false, and an explicit 0 is an error, so 0 is no way to ask for "no limit".
TEST(LimitOptionTest, InputLimitReadsSizesAsTheOthersDo) {
    const ParsedCommandLine parsed = ParseCommandLine({"--max-input", "1.5m", "a.gif"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.input.maxBytes, 3 * kMiB / 2);
    EXPECT_EQ(parsed.options.input.maxBytesShownAs, "--max-input 1.5m");
    EXPECT_FALSE(ParseCommandLine({"a.gif"}).options.input.maxBytes);
    EXPECT_EQ(ParseCommandLine({"--max-input=0", "a.gif"}).error,
              "invalid input size limit '0" + kBadSize);
}

// The shown form joins option and value with a space even when they were given with an equals
// sign: "--max-time=2" becomes "--max-time 2".
TEST(LimitOptionTest, LimitsNameThemselvesAsGiven) {
    const ParsedCommandLine parsed = ParseCommandLine({"--max-time=2", "--max-output", "10M", "a.gif"});
    // Stops the test here, since the fields below mean nothing if the line was refused.
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.limits.maxTimeShownAs, "--max-time 2");
    EXPECT_EQ(parsed.options.limits.maxOutputShownAs, "--max-output 10M");
}

// One value for --frames and the span it should give.
struct SpanCase {
    const char* value;
    std::optional<reverse::FrameSpan> span;  // nullopt: a usage error
};

// Both ends are frame numbers counted from 0, and equal ends are allowed, so 0-0 is accepted. A
// missing end stays nullopt instead of becoming some last frame, because the parser has not seen
// the file. 4294967295 is the largest 32-bit number and is accepted; 4294967296 is one too many.
TEST(FrameSpanOptionTest, ReadsASpanOrRefusesIt) {
    const std::vector<SpanCase> cases = {
        {"10-20", reverse::FrameSpan{10, 20}},
        {"0-0", reverse::FrameSpan{0, 0}},
        {"10-", reverse::FrameSpan{10, std::nullopt}},
        {"0-4294967295", reverse::FrameSpan{0, 4294967295u}},
        {"5-4", std::nullopt},  // reversed
        {"", std::nullopt},     // empty
        {"-", std::nullopt},
        {"-5", std::nullopt},
        {"5", std::nullopt},
        {"a-b", std::nullopt},
        {"1-2-3", std::nullopt},
        {"1 - 2", std::nullopt},
        {"0-4294967296", std::nullopt},
    };
    for (const SpanCase& c : cases) {
        // The cases share the same source lines, so this adds the value at fault to a failure's
        // message.
        SCOPED_TRACE(std::string("--frames '") + c.value + "'");
        // The value is a word of its own, so "-5" has to be read as the span and refused as one,
        // not taken for an option, and "" has to survive as an empty value.
        const ParsedCommandLine parsed = ParseCommandLine({"--frames", c.value, "a.gif"});
        if (!c.span) {
            // The value is pasted in unescaped, which works because the refused values in the
            // table hold only printable characters. A case with a control character would need its
            // escaped form here.
            EXPECT_EQ(parsed.error, std::string("invalid frame span '") + c.value +
                                        "' (A-B or A-: frames counted from 0, B not before A)");
            continue;
        }
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.options.span, c.span);
        // Kept as typed, so an open span is shown as "--frames 10-" with no end filled in.
        EXPECT_EQ(parsed.options.spanShownAs, std::string("--frames ") + c.value);
    }
    // The value may follow an equals sign; without the option, no span.
    EXPECT_EQ(ParseCommandLine({"--frames=1-2", "a.gif"}).options.span, (reverse::FrameSpan{1, 2}));
    // Unset is distinct from a span over the whole file such as 0-, which would hold a value.
    EXPECT_EQ(ParseCommandLine({"a.gif"}).options.span, std::nullopt);
}

// --max-memory takes what --max-output takes; none means the default budget.
TEST(MemoryOptionTest, ReadsTheSizeOrSaysWhyNot) {
    // The expected maxMemory counts only when error is empty.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::uint64_t> maxMemory;
        std::string error;
    };
    // 1500M is 1,572,864,000 bytes. The messages end in kBadSize as those for the output limit do;
    // only the words before the value differ.
    for (const Case& c : {Case{{}, std::nullopt, ""}, Case{{"--max-memory", "1500M"}, 1500 * kMiB, ""},
                          Case{{"--max-memory=2G"}, 2048 * kMiB, ""},
                          Case{{"--max-memory", "0"}, std::nullopt, "invalid memory limit '0" + kBadSize},
                          Case{{"--max-memory"}, std::nullopt, "option '--max-memory' requires an argument"}}) {
        // The file comes first here too, so that a bare "--max-memory" is the last word and has no
        // argument to take.
        std::vector<std::string> args{"a.gif"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ParsedCommandLine parsed = ParseCommandLine(args);
        EXPECT_EQ(parsed.error, c.error);
        // After an error the memory field is left unchecked, as in the limit table.
        if (c.error.empty()) {
            EXPECT_EQ(parsed.options.maxMemory, c.maxMemory);
        }
    }
}

}  // namespace
}  // namespace cli
